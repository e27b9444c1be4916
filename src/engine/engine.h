// Engine: every running engine instance of the client, from StartEngine to
// TeardownEngine. An instance relays the visitors of one started mapping between
// the node's data endpoint and the local service (TCP and HTTP through a pair of
// connections per visitor, UDP through one local UDP client per visitor), with the
// payload transforms, the bandwidth limiter, the PROXY header, the per-instance
// record and counters in the KeyedStore and the connection-log lines.
// The lifecycle owns one Engine per client. Every method may be called from any
// thread except the instance's own socket handlers; visitor bytes are relayed on
// the socket kit's worker threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/protocol.h"
#include "common/crypto.h"
#include "common/keyed_store.h"
#include "common/thread_annotations.h"
#include "mapping/relay_figures.h"

namespace portlyn::net {
class IoPool;
}

namespace portlyn::engine {

class BandwidthLimiter;
class EngineInstance;
class MemoryTrim;

// (kind "TCP"/"UDP"/"HTTP", source = mapping name, text): one connection-log line,
// the arguments of the shell's WriteLogLine. Called from socket threads.
using ConnectionLogSink =
    std::function<void(std::string_view kind, std::string_view source, std::string_view text)>;
// Sends one message text on a node link (the lifecycle encrypts it); the result of
// the send.
using NodeSendFn = std::function<bool(std::uint64_t node_link_id, std::string_view text)>;

struct EngineOptions {
  common::KeyedStore* store = nullptr;  // required; outlives the engine
  std::string node_public_key;          // PEM; seals each visitor's "wid"
  // The outer round constant of the payload cipher (the service's setting).
  std::uint32_t round_constant = common::kOuterRoundConstant;
  const std::atomic<bool>* shutdown = nullptr;  // the client's ShutdownFlag, may be null
  ConnectionLogSink connection_log;
  NodeSendFn node_send;  // refusals of visitor announcements
  // Back-pressure: a connection whose queued send bytes pass high_water stops its
  // partner's reading until they are down to low_water. A few reads' worth: the
  // kernel's socket buffers hold the rest, and a deep queue of our own only copies
  // every byte once more through memory beyond the cache.
  std::size_t high_water = 256u << 10;
  std::size_t low_water = 64u << 10;
  // A UDP visitor's datagrams are dropped while its link towards the node holds
  // more than this.
  std::size_t datagram_backlog = 4u << 20;
  // Bytes an instance may have queued towards its local service across all its
  // visitors; past it every visitor that adds to it stops reading from the node
  // until the queues are down to half of it.
  std::size_t queued_budget = 32u << 20;
  // Visitors one instance may hold at once, whatever the node allows ("jd_con");
  // 0: DefaultVisitorCap of the descriptor limit.
  std::size_t max_visitors = 0;
  // Descriptors the visitors of every instance may hold together; 0: the descriptor
  // limit less the reserve (VisitorDescriptors). A visitor announced beyond it is
  // refused, so the control channel, the node links and the log files always find one.
  std::size_t visitor_descriptors = 0;
  // Threads of the engine's one I/O pool, on which every instance's connections and
  // local UDP clients wait and relay; 0: one per core (at least 2, at most 16).
  int io_threads = 0;
};

// The highest speed (Mbit/s) and burst window (seconds) a node may set; larger
// values are cut to these, so no conversion overflows.
inline constexpr std::int64_t kMaxRateMbit = 1000000;
inline constexpr std::int64_t kMaxBurstSeconds = 3600;
// The cipher takes keys of at least this many bytes.
inline constexpr std::size_t kMinPayloadKeyBytes = 16;

// What StartEngine reads of the mapping's row. The reply's own members win; these
// fill in what the reply lacks. The local address is the exception: with one in the
// row, a reply must name the same ("n_ip" exactly, "n_port" as a number) or it
// starts nothing.
struct MappingRow {
  std::string mapping_id;  // empty: "list_nnid" + the reply's "sid", else its "nnid"
  std::string name;
  app::Protocol protocol = app::Protocol::kTcp;
  std::string local_ip;
  std::uint16_t local_port = 0;
  std::string option_text;  // "-pp=1" / "-pp=2" ask for a PROXY header
};

// The members of "WSjoin_TCP" / "WSjoin_UDP" / "WSjoin_HTTP" the client reads.
struct VisitorAnnouncement {
  std::string type;
  std::string token, ip, port, location, time, wsocket, wid, status, jd_buffer;
  // From the message's JSON text (UTF-8); nullopt when it does not parse.
  static std::optional<VisitorAnnouncement> Parse(std::string_view json);
};

using mapping::CardStats;
using mapping::SpeedSample;
using mapping::VisitorRow;

class Engine {
 public:
  explicit Engine(EngineOptions options);
  ~Engine();  // TeardownAll, then joins the engine's threads
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Creates the instance from the node's start reply (JSON text, UTF-8, with "sid"
  // added): its agents, its EngineRecord, "list_nattoken" of the mapping and its
  // limiter bucket sets. Returns the MappingToken; empty when the reply has none.
  // A token that already has an instance is torn down first. A reply the engine
  // cannot run (an "encrypt" key the cipher refuses, a local address other than the
  // row's, a "protocol" other than "TCP", "UDP" and "HTTP") starts nothing: empty,
  // and *refusal (when given) says why for the mapping's log.
  std::string StartEngine(std::string_view reply_json, const MappingRow& row,
                          std::string* refusal = nullptr);

  // A visitor announced on node link node_link_id: counts it, refuses or turns it
  // away, or stashes its "wid" and connects its VisitorLink.
  void OnVisitorAnnounced(std::uint64_t node_link_id, const VisitorAnnouncement& a);
  void OnVisitorAnnounced(std::uint64_t node_link_id, std::string_view json);
  // "back change_nat_info": the plan's new limits reach both bucket sets.
  void ApplyChangeNatInfo(std::string_view json);

  // Removes the instance's record and buckets and stops its agents (which ends
  // every visitor). Unknown tokens are ignored.
  void TeardownEngine(std::string_view token);
  // TeardownEngine for every token of the EngineList, in creation order.
  void TeardownAll();

  bool HasInstance(std::string_view token) const;
  // Every token an instance was created for, in creation order.
  std::vector<std::string> EngineList() const;

  // The connection table: visitors of the instance that have a record, by id.
  std::vector<VisitorRow> Visitors(std::string_view token) const;
  // Drops the address fields of a visitor whose connection is gone.
  void ForgetVisitor(std::string_view token, std::uint64_t visitor_id);
  // Forcefully ends one visitor; the kit's result.
  bool DisconnectVisitor(std::string_view token, std::uint64_t visitor_id);
  // Stops and restarts the instance's NodeAgent; false when it has none.
  bool DisconnectAll(std::string_view token);
  // The card numbers; the speed is measured against *previous (the reader's own
  // sample, updated here), or since the instance started when it is null.
  CardStats Stats(std::string_view token, SpeedSample* previous = nullptr);

  // Bytes queued for sending on a visitor's two connections (to the node, to the
  // local service); for diagnostics and tests.
  std::pair<std::size_t, std::size_t> QueuedBytes(std::string_view token,
                                                  std::uint64_t visitor_id) const;

  // The I/O lanes of a visitor's two connections (to the node, to the local
  // service); -1 where the connection runs on its agent's own threads or is gone.
  std::pair<int, int> VisitorLanes(std::string_view token, std::uint64_t visitor_id) const;

  BandwidthLimiter& limiter() { return *limiter_; }
  common::KeyedStore& store() { return store_; }

 private:
  std::shared_ptr<EngineInstance> Find(std::string_view token) const;
  // Descriptors the visitors of every instance hold now.
  std::size_t VisitorDescriptorsInUse() const;
  // Visitors every instance holds now.
  std::size_t VisitorCount() const;
  std::size_t max_visitors_ = 0;
  std::size_t visitor_descriptors_ = 0;

  EngineOptions options_;
  const common::PublicKeySealer node_sealer_;  // of options_.node_public_key
  common::KeyedStore& store_;
  std::unique_ptr<BandwidthLimiter> limiter_;
  // Outlives every instance: the destructor tears them down first.
  std::unique_ptr<net::IoPool> io_pool_;
  std::unique_ptr<MemoryTrim> trim_;  // its timer on the pool, gone before it
  std::atomic<std::uint64_t> next_handle_{1};
  common::Mutex start_mu_;  // the EngineStartLock: one start or teardown at a time
  mutable common::Mutex instances_mu_;
  std::unordered_map<std::string, std::shared_ptr<EngineInstance>> instances_
      GUARDED_BY(instances_mu_);
  std::vector<std::string> engine_list_ GUARDED_BY(instances_mu_);
};

}  // namespace portlyn::engine
