// VisitorTunnel: one visitor of a running mapping (a TCP or HTTP connection on
// the public side, or a UDP peer) paired with the client's visitor link that
// carries it. It holds what the visitor sends before the link is paired, relays
// in both directions with the mapping's transforms and back-pressure, and counts
// what is queued towards the visitor against the account's budget.
// The identity fields are written before the tunnel is visible to other threads
// and read-only afterwards; the methods may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/net/tcp_agent.h"
#include "common/thread_annotations.h"
#include "server/node_instance.h"
#include "server/read_holds.h"

namespace portlyn::server {

// What every tunnel of a node shares: the visitor links' agent, the read holds, the
// budget per account and the node's counters.
struct TunnelShared {
  std::shared_ptr<net::TcpAgent> data_agent;
  ReadHolds* holds = nullptr;
  std::int64_t account_queue_budget = 0;
  std::atomic<std::uint64_t> bytes_to_clients{0};
  std::atomic<std::uint64_t> bytes_to_visitors{0};
  std::atomic<std::int64_t> queued_total{0};  // sum of every account's budget use
};

class VisitorTunnel : public std::enable_shared_from_this<VisitorTunnel> {
 public:
  enum class Kind { kTcp, kUdp, kHttp };
  VisitorTunnel(Kind kind, NodeInstancePtr instance, TunnelShared& shared);
  VisitorTunnel(const VisitorTunnel&) = delete;
  VisitorTunnel& operator=(const VisitorTunnel&) = delete;

  // Identity.
  const Kind kind;
  const NodeInstancePtr instance;
  std::shared_ptr<net::TcpAgent> front_agent;  // TCP and HTTP
  net::ConnId front_id = 0;
  std::uint64_t handle = 0;  // "wsocket"
  std::string ip;            // as announced and checked
  std::uint16_t port = 0;
  std::string real_ip;  // where UDP replies go
  std::uint16_t real_port = 0;
  std::string udp_key;
  std::string wid;
  std::int64_t deadline_ms = 0;

  std::atomic<net::ConnId> data_id{0};
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> last_active_ms{0};

  // Bytes from the visitor towards the client: held until the link is paired.
  void ToClient(const std::uint8_t* data, std::size_t len);
  // A UDP visitor's datagrams, one pack each, in one write to the client (held
  // until the link is paired).
  void DatagramsToClient(const std::string_view* datagrams, std::size_t count);
  // Bytes the visitor sent before its head was read (HTTP); before Pair.
  void HoldFirst(std::string bytes);
  // The client's visitor link named this visitor: sends what was held, then relays
  // directly and lets the visitor's side be read.
  void Pair(net::ConnId link_id);
  // One pack from the visitor link towards the visitor; false when it does not
  // decode with the mapping's transforms.
  bool ToVisitor(std::string_view pack);

  // Counts what is queued towards the visitor against its account's budget;
  // returns the account's total.
  std::int64_t Charge();
  std::int64_t charged() const { return charged_.load(); }
  // Takes back what the visitor had charged (on close).
  void ReleaseCharge();
  // Admitted: counted among the mapping's active visitors.
  void MarkCounted();
  bool counted();
  // Ends both connections, the front after what is queued.
  void Disconnect();

 private:
  void SendDatagrams(net::ConnId link_id, const std::string_view* datagrams, std::size_t count);

  TunnelShared& shared_;
  std::atomic<bool> ready_{false};
  std::atomic<std::int64_t> charged_{0};  // bytes counted against the account's budget
  common::Mutex mutex_;                   // guards what is held before pairing, and counted_
  std::string held_ GUARDED_BY(mutex_);
  std::deque<std::string> held_datagrams_ GUARDED_BY(mutex_);
  std::size_t held_datagram_bytes_ GUARDED_BY(mutex_) = 0;
  bool counted_ GUARDED_BY(mutex_) = false;
};

}  // namespace portlyn::server
