// EngineInstance: one running engine instance (one started mapping): its NodeAgent
// with one VisitorLink per visitor, for TCP and HTTP its LocalAgent with one
// LocalLink per visitor, for UDP one local UDP client per identified visitor, and
// the handlers that relay between them. Internal to the engine: created and torn
// down by Engine (always held by a shared_ptr); every handler runs on the engine's
// I/O pool, a visitor's two connections, its limiter waits and its UDP client on
// one lane.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/protocol.h"
#include "common/keyed_store.h"
#include "common/net/io_pool.h"
#include "common/net/tcp_agent.h"
#include "common/net/udp_client.h"
#include "common/thread_annotations.h"
#include "engine/engine.h"
#include "engine/transforms.h"

namespace portlyn::engine {

class BandwidthLimiter;
class MemoryTrim;

// Everything an instance is started with.
struct InstanceConfig {
  std::string token;
  std::string mapping_id;
  std::string name;
  app::Protocol family = app::Protocol::kTcp;
  std::string local_ip;
  std::uint16_t local_port = 0;
  std::string node_ip;  // the node's data endpoint
  std::uint16_t node_port = 0;
  TransformSettings transforms;
  int proxy_version = 0;   // 0, 1 or 2
  bool unlimited = false;  // "fm=" reads 1
  int threads = 2;         // "thread": read, but every instance relays on the engine's pool
  std::size_t max_connections = 10000;
  std::uint64_t node_handle = 0;   // "aid="
  std::uint64_t local_handle = 0;  // "aid2=", 0 for UDP
};

// What the instance shares with the engine; all outlive the instance.
struct EngineShared {
  common::KeyedStore& store;
  BandwidthLimiter& limiter;
  net::IoPool& io_pool;  // the agents' and the local UDP clients' sockets and handlers
  MemoryTrim& trim;      // told of every visitor that comes and goes
  const EngineOptions& options;
  const common::PublicKeySealer& node_sealer;  // seals each visitor's "wid"
  std::atomic<std::uint64_t>& next_handle;
};

// The tag on a VisitorLink's extra value while it holds the WidStash number: the
// extra value is the number until the link is connected, then the LocalLink id.
inline constexpr std::uint64_t kStashTag = 1ull << 62;

// "con_ip" + a + "_" + c and its siblings.
std::string RecordKey(std::string_view field, std::uint64_t a, std::uint64_t c);

class EngineInstance : public std::enable_shared_from_this<EngineInstance> {
 public:
  EngineInstance(EngineShared shared, InstanceConfig config);
  ~EngineInstance();  // Shutdown
  EngineInstance(const EngineInstance&) = delete;
  EngineInstance& operator=(const EngineInstance&) = delete;

  // Creates and starts the agents (results ignored, as the start does).
  void Start();
  // The instance no longer exists for its handlers: they stop relaying and logging.
  void MarkGone() { alive_.store(false, std::memory_order_release); }
  // Stops the agents (ending every visitor), then releases every UDP client.
  void Shutdown();

  // An admitted visitor: stash its "wid", connect its VisitorLink, write its record.
  void Announce(const VisitorAnnouncement& a);

  const InstanceConfig& config() const { return config_; }
  net::TcpAgent* node_agent() { return node_agent_.get(); }
  net::TcpAgent* local_agent() { return local_agent_.get(); }
  // Stops and starts the NodeAgent again.
  bool RestartNodeAgent();
  std::pair<std::size_t, std::size_t> QueuedBytes(net::ConnId visitor) const;
  // The lanes of the visitor's two connections (-1: on their agent's own threads).
  std::pair<int, int> VisitorLanes(net::ConnId visitor) const;
  // The visitors the instance holds (its VisitorLinks) and the descriptors they take.
  std::size_t VisitorCount() const;
  std::size_t DescriptorsInUse() const;
  // What one more visitor of the instance takes.
  std::size_t DescriptorsPerVisitor() const;

 private:
  struct UdpVisitor;
  struct ReleaseQueue;
  struct LocalPieces;

  bool alive() const { return alive_.load(std::memory_order_acquire); }
  void Log(std::string_view text) const;
  void LogId(net::ConnId c, std::string_view text) const;
  // The identification: takes "wspack" + n and sends the sealed "wid" as the
  // first pack; the "wid" (empty when missing).
  std::string Identify(net::ConnId c, std::uint64_t extra);
  // The visitor's PROXY header towards the local service at dest_ip:dest_port.
  std::string ProxyHeader(net::ConnId c, std::string_view dest_ip, std::uint16_t dest_port) const;
  // Waits until every announcement in progress has written its record.
  void AnnounceBarrier() { common::MutexLock lk(announce_mu_); }

  // TCP and HTTP.
  void OnVisitorConnected(net::ConnId c);
  void OnNodeChunk(net::ConnId c, const std::uint8_t* data, std::size_t len);
  // The packs of one read at once, when they are only encrypted: decrypted side by
  // side, then relayed one by one.
  void OnNodePacks(net::ConnId c, const net::PackView* packs, std::size_t n);
  // One pack from the node towards the local service; plain and counts, when given,
  // are the pack already transformed.
  void RelayNodePack(net::ConnId c, std::string_view pack, std::string* plain,
                     const TransformCounts* counts);
  void OnVisitorClosed(net::ConnId c, net::Op op, int error);
  void OnLocalConnected(net::ConnId l);
  void OnLocalChunk(net::ConnId l, const std::uint8_t* data, std::size_t len);
  // Sends the pieces from p.next on, each charged first on a limited instance;
  // false when a charge waits for its tokens (p.next is its piece, not yet sent).
  bool SendPieces(LocalPieces& p);
  // A waiting charge of LocalLink l settled (on its lane): the rest of its pieces.
  void OnLocalCharged(net::ConnId l);
  // Keeps what is left of a chunk whose charge waits; LocalLink p.l stops reading.
  void HoldPieces(LocalPieces&& p);
  // After a chunk of l went out: l stops reading while VisitorLink c holds too
  // much, else reads again when it was held.
  void AfterLocalChunk(net::ConnId l, net::ConnId c, bool held);
  bool Charging(net::ConnId l) const;
  void OnLocalClosed(net::ConnId l, net::Op op, int error);
  // Whether LocalLink l, or the instance's queues towards the local service as a
  // whole, hold more than they may; HoldVisitor pauses VisitorLink c until they
  // drained (the kit's drain events of l, then of the whole local queue).
  bool Congested(net::ConnId l) const;
  void HoldVisitor(net::ConnId l, net::ConnId c);
  // The end of a pair on the local side: error lines, exit line, records, and the
  // VisitorLink let go.
  void EndPair(net::ConnId c, int error);
  // Counts one of the two ends of a pair; true for the second. Chunks of one side
  // may still be counted after the other side closed, so the end that comes second
  // removes the whole record.
  bool EndHalf(net::ConnId c);
  void RemoveRecord(net::ConnId c);

  // UDP.
  void OnUdpVisitorConnected(net::ConnId c);
  // The packs one read brought: one datagram each, sent to the local service together.
  void OnUdpPacks(net::ConnId c, const net::PackView* packs, std::size_t n);
  void OnUdpVisitorClosed(net::ConnId c, net::Op op, int error);
  // The datagrams one receive call took from the local service: one pack each, in
  // one write to the node.
  void OnUdpDatagrams(UdpVisitor& v, const net::UdpClient::Datagram* batch, std::size_t count);
  void OnUdpError(UdpVisitor& v, int error);
  std::shared_ptr<UdpVisitor> FindUdp(net::ConnId c) const;
  void Bind(const std::shared_ptr<UdpVisitor>& v);
  std::shared_ptr<UdpVisitor> Unbind(net::ConnId c);
  // Stops and destroys the client 500 ms later, on the engine's pool.
  void Release(std::shared_ptr<UdpVisitor> v);
  // The release timer's handler: finishes the clients that are due, re-arms.
  static void ReleaseDue(const std::shared_ptr<ReleaseQueue>& q);
  // Creates the release queue (Start, UDP).
  void OpenReleases();
  // Ends the releases: none runs when it returns; finishes what still waits.
  void CloseReleases();
  void Finish(std::shared_ptr<UdpVisitor> v);

  void LogNodeClose(net::ConnId c, int error) const;
  // A pack from the node that would inflate past the cap: the visitor goes.
  void DropOversized(net::ConnId c);
  void WriteExitLine(net::ConnId c) const;

  EngineShared shared_;
  const InstanceConfig config_;
  const std::string label_;
  // Counter keys of the EngineRecord, built once.
  const std::string upflow_key_, downflow_key_, compressflow_key_, encryptflow_key_;
  std::atomic<bool> alive_{true};
  std::unique_ptr<net::TcpAgent> node_agent_;
  std::unique_ptr<net::TcpAgent> local_agent_;
  common::Mutex announce_mu_;
  common::Mutex pair_mu_;
  std::unordered_map<net::ConnId, int> pair_ends_ GUARDED_BY(pair_mu_);
  // LocalLinks whose chunk waits for the limiter's tokens, with what is left of it.
  mutable common::Mutex charging_mu_;
  std::unordered_map<net::ConnId, std::shared_ptr<LocalPieces>> charging_ GUARDED_BY(charging_mu_);

  // UDP: the local service's address, looked up once when the instance starts, so
  // that no visitor waits for a name look-up on a worker thread.
  std::string udp_local_ip_;
  mutable common::Mutex udp_mu_;
  std::unordered_map<net::ConnId, std::shared_ptr<UdpVisitor>> udp_by_link_ GUARDED_BY(udp_mu_);
  // Clients waiting for their release, oldest first, and the timer on the engine's
  // pool that releases them. Shared with the timer's handlers, which may run after
  // the instance is gone and then find the queue closed. Created by Start for UDP.
  std::shared_ptr<ReleaseQueue> release_q_;
};

}  // namespace portlyn::engine
