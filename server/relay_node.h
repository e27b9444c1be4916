// RelayNode: the relay node role. Accepts node links from clients (sealed-key
// handshake, heartbeats, start_nat, access lists, limit updates), opens each
// started mapping's public side (a TCP listener, a UDP socket, or a route on the
// shared HTTP port), announces visitors on the mapping's node link, accepts the
// client's visitor links on the data endpoint and relays between the two with
// the instance's transforms and back-pressure.
// Threads: the socket components' workers relay; one job thread handles node-link
// messages and instance set-up and teardown; one housekeeping thread enforces
// time-outs. Public methods: any thread (Start/Stop from the owner's).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/net/tcp_agent.h"
#include "server/config.h"
#include "server/handshake_gate.h"
#include "server/job_thread.h"
#include "server/log.h"
#include "server/read_holds.h"
#include "server/seal_opener.h"
#include "server/storage.h"

namespace portlyn::server {

class RelayNode {
 public:
  struct Ports {
    std::uint16_t link = 0;
    std::uint16_t data = 0;
    std::uint16_t http = 0;
  };

  RelayNode(const ServerConfig& config, const NodeConfig& node, Storage& storage, Logger& log,
            std::string node_private_pem);
  ~RelayNode();
  RelayNode(const RelayNode&) = delete;
  RelayNode& operator=(const RelayNode&) = delete;

  // Listens for node links, visitor links and HTTP visitors; false on failure.
  bool Start(Ports* ports);
  void Stop();

  // Ends the running instance of a mapping and its node link (mapping removed or
  // stopped by the operator).
  void CloseMapping(std::int64_t mapping_id);
  // The owner's control session reported the start with this token: the
  // provisional start opens its public side (when it is still waiting).
  // done runs (on the node's job thread) once that is settled either way.
  void ConfirmStart(const std::string& token, std::function<void()> done = {});
  // Starts waiting for their owner's report.
  std::size_t ProvisionalCount() const;
  // Test hook: the next visitor of the mapping is checked and announced as coming
  // from ip:port instead of its real address.
  void OverrideNextVisitorAddress(std::int64_t mapping_id, std::string ip, std::uint16_t port);
  std::size_t InstanceCount() const;
  // Private-key openings of link keys and visitor ids so far.
  std::uint64_t SealedKeysOpened() const;
  // Connections whose reading is paused because their peer is backed up.
  std::size_t PausedCount() const { return holds_.count(); }
  // Bytes queued now towards every TCP and HTTP visitor (read afresh).
  std::size_t QueuedTowardsVisitors() const;
  // Bytes relayed in each direction since start (visitor side payload).
  std::uint64_t BytesToClients() const { return bytes_to_clients_; }
  std::uint64_t BytesToVisitors() const { return bytes_to_visitors_; }

  struct Link;
  struct Instance;
  struct Visitor;
  // Bytes queued towards the visitors of one account's mappings on this node.
  struct AccountBudget {
    std::atomic<std::int64_t> queued{0};
  };
  using LinkPtr = std::shared_ptr<Link>;
  using InstancePtr = std::shared_ptr<Instance>;
  using VisitorPtr = std::shared_ptr<Visitor>;

 private:
  struct DataLink {
    std::int64_t connected_ms = 0;
    VisitorPtr visitor;   // null until the sealed wid was presented
    std::string address;  // while counted by the data gate
  };
  struct HttpConn {
    std::int64_t since_ms = 0;
    std::string head;
    VisitorPtr visitor;
  };

  // Node links.
  void OnLinkConnected(net::ConnId id);
  void OnLinkReceive(net::ConnId id, const std::uint8_t* data, std::size_t len);
  void OnLinkClose(net::ConnId id);
  void FinishLinkAuth(const LinkPtr& link, const std::string& key);  // opener thread
  LinkPtr FindLink(net::ConnId id);
  void DropLink(const LinkPtr& link, std::string_view why);
  void SendOnLink(const LinkPtr& link, const std::string& utf8_json);
  void HandleLinkMessage(const LinkPtr& link, const std::string& text);  // job thread
  void StartInstance(const LinkPtr& link, const std::string& text);      // job thread
  // Job thread: the confirmed start opens its public side; an unconfirmed one ends.
  void Activate(const std::string& token);
  void ExpireProvisional(const std::string& token);
  InstancePtr TakeProvisional(const std::string& token);
  std::shared_ptr<AccountBudget> BudgetOf(std::int64_t account_id);
  void HandleList(const LinkPtr& link, const std::string& text, bool set);
  void HandleChangeInfo(const LinkPtr& link, const std::string& text);
  void Teardown(const InstancePtr& instance, std::string_view why);

  // Visitors.
  bool TakeOverride(std::int64_t mapping_id, std::string* ip, std::uint16_t* port);
  // Sets the announced address (the real one unless a test chose one) and the
  // activity time; before the visitor becomes visible to other threads.
  void PrepareVisitor(const InstancePtr& instance, const VisitorPtr& visitor);
  std::string Admission(const InstancePtr& instance, const std::string& ip);
  void Announce(const InstancePtr& instance, const VisitorPtr& visitor, const std::string& status);
  void AdmitVisitor(const InstancePtr& instance, const VisitorPtr& visitor);
  void ForwardToClient(const VisitorPtr& visitor, const std::uint8_t* data, std::size_t len);
  void CloseVisitor(const VisitorPtr& visitor, std::string_view why);
  // Counts what is queued towards the visitor against its account's budget;
  // returns the account's total. Any thread.
  std::int64_t Charge(const VisitorPtr& visitor);
  void OnFrontConnected(const std::weak_ptr<Instance>& weak, net::ConnId id);
  void OnFrontReceive(const std::weak_ptr<Instance>& weak, net::ConnId id, const std::uint8_t* data,
                      std::size_t len);
  void OnFrontClose(const std::weak_ptr<Instance>& weak, net::ConnId id);
  void OnUdpDatagram(const std::weak_ptr<Instance>& weak, const std::string& ip, std::uint16_t port,
                     const std::uint8_t* data, std::size_t len);

  // Visitor links (data endpoint).
  void OnDataConnected(net::ConnId id);
  void OnDataReceive(net::ConnId id, const std::uint8_t* data, std::size_t len);
  void OnDataClose(net::ConnId id);
  void Pair(net::ConnId data_id, const VisitorPtr& visitor);
  void NameVisitorLink(net::ConnId data_id, const std::string& wid);  // opener thread
  void LeaveDataGate(net::ConnId data_id);

  // Shared HTTP port.
  void OnHttpConnected(net::ConnId id);
  void OnHttpReceive(net::ConnId id, const std::uint8_t* data, std::size_t len);
  void OnHttpClose(net::ConnId id);

  void Housekeeping();

  const ServerConfig config_;
  const NodeConfig node_;
  Storage& storage_;
  Logger& log_;
  const std::string private_pem_;

  std::shared_ptr<net::TcpAgent> link_agent_;
  std::shared_ptr<net::TcpAgent> data_agent_;
  std::shared_ptr<net::TcpAgent> http_agent_;
  ReadHolds holds_;
  JobThread jobs_;
  std::unique_ptr<SealOpener> opener_;
  HandshakeGate link_gate_;  // node links before their key
  HandshakeGate data_gate_;  // visitor links before their visitor id

  std::mutex links_mutex_;
  std::unordered_map<net::ConnId, LinkPtr> links_;

  mutable std::mutex instances_mutex_;
  std::unordered_map<std::string, InstancePtr> instances_;           // by token
  std::unordered_map<std::int64_t, InstancePtr> by_mapping_;         // by mapping id
  std::unordered_map<std::string, std::weak_ptr<Instance>> routes_;  // HTTP domain
  std::unordered_map<std::string, InstancePtr> provisional_;         // by token

  std::mutex budgets_mutex_;
  std::unordered_map<std::int64_t, std::weak_ptr<AccountBudget>> budgets_;

  std::mutex pending_mutex_;
  std::unordered_map<std::string, VisitorPtr> pending_;  // wid -> visitor awaiting its link

  std::mutex data_mutex_;
  std::unordered_map<net::ConnId, DataLink> data_links_;

  std::mutex http_mutex_;
  std::unordered_map<net::ConnId, HttpConn> http_conns_;

  std::mutex override_mutex_;
  std::map<std::int64_t, std::deque<std::pair<std::string, std::uint16_t>>> overrides_;

  bool started_ = false;
  std::uint16_t data_port_ = 0;  // announced data endpoint port
  std::uint16_t http_port_ = 0;
  std::atomic<std::uint64_t> next_udp_handle_{1};
  std::atomic<std::uint64_t> bytes_to_clients_{0};
  std::atomic<std::uint64_t> bytes_to_visitors_{0};
  std::atomic<std::int64_t> queued_total_{0};  // sum of every account's budget use
  std::int64_t queued_peak_ = 0;               // housekeeping thread only

  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace portlyn::server
