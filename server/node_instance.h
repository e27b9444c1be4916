// The records of a relay node's running mappings: the node link a client opened
// (NodeLink), a started mapping with its public side and its visitors
// (NodeInstance), and the bytes the visitors of one account may have queued
// (AccountBudget). Each field says which thread may touch it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/net/tcp_agent.h"
#include "common/thread_annotations.h"
#include "server/access_list.h"
#include "server/payload_codec.h"
#include "server/sealed_link_server.h"
#include "server/storage.h"
#include "server/udp_socket.h"

namespace portlyn::server {

struct NodeInstance;
class VisitorTunnel;
using NodeInstancePtr = std::shared_ptr<NodeInstance>;
using VisitorPtr = std::shared_ptr<VisitorTunnel>;

// Bytes queued towards the visitors of one account's mappings on this node.
struct AccountBudget {
  std::atomic<std::int64_t> queued{0};
};

struct NodeLink : SealedLink {
  NodeInstancePtr instance;     // job thread only
  NodeInstancePtr provisional;  // job thread only: a start waiting for its owner's report
};
using NodeLinkPtr = std::shared_ptr<NodeLink>;

struct NodeInstance {
  std::string token;
  Mapping mapping;
  std::string account_name;
  std::string protocol;
  std::string line_name;
  PayloadCodec codec;
  std::weak_ptr<NodeLink> link;
  std::int64_t confirm_deadline_ms = 0;  // while provisional
  std::atomic<bool> checking{false};     // a check of the confirmation is queued
  bool unlimited = false;                // "fm": the line's unlimited offer is taken
  std::shared_ptr<AccountBudget> budget;
  std::shared_ptr<net::TcpAgent> front;  // TCP mappings
  std::shared_ptr<UdpSocket> udp;        // UDP mappings
  std::atomic<bool> closed{false};
  // The start (epoch seconds) and what the traffic history row holds, both the job
  // thread's; the history counts the bytes relayed both ways (RelayedBytes).
  std::int64_t started = 0;
  std::int64_t recorded_bytes = 0;
  // Bytes relayed by direction (from the visitors, to them), for the traffic history
  // and the stored traffic figures; and what of them was stored already (job thread
  // only).
  std::atomic<std::int64_t> bytes_in{0};
  std::atomic<std::int64_t> bytes_out{0};
  std::int64_t RelayedBytes() const { return bytes_in.load() + bytes_out.load(); }
  std::int64_t stored_in = 0;
  std::int64_t stored_out = 0;
  int published_visitors = -1;  // job thread only

  common::Mutex mutex;  // guards everything below
  Plan plan GUARDED_BY(mutex);
  AccessRules rules GUARDED_BY(mutex);
  bool announcing GUARDED_BY(mutex) = false;  // false until the start reply has gone out
  std::vector<std::pair<VisitorPtr, std::string>> early GUARDED_BY(mutex);
  std::unordered_map<net::ConnId, VisitorPtr> front_visitors GUARDED_BY(mutex);  // TCP and HTTP
  std::unordered_map<std::string, VisitorPtr> udp_visitors GUARDED_BY(mutex);    // by "ip|port"
  std::unordered_map<std::string, std::int64_t> udp_refused GUARDED_BY(mutex);
  // New UDP sources turned away: the first after a quiet interval is announced and
  // logged at once; the ones after it are counted here and summed up in one
  // announcement and one log line per interval.
  struct UdpRefusals {
    std::int64_t quiet_until_ms = 0;
    std::uint64_t held = 0;
    std::string ip;  // the last one held
    std::uint16_t port = 0;
    std::uint64_t handle = 0;
    std::string status;
  };
  UdpRefusals udp_refusals GUARDED_BY(mutex);
  int active GUARDED_BY(mutex) = 0;
};

}  // namespace portlyn::server
