// RelayNode::Impl: the relay node's rooms behind its public face. The node-link
// protocol (node_link_protocol.cc), the start of an instance (instance_start.cc),
// the visitors and their visitor links (visitor_links.cc), the shared HTTP port
// (http_front.cc) and the node's life and time-outs (relay_node.cc) share this
// state; one visitor's relaying is its VisitorTunnel.
// Threads: the socket components' workers relay; the job thread handles node-link
// messages and instance set-up and teardown; the housekeeping turn enforces
// time-outs. Each member says who may touch it.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/json_doc.h"
#include "common/net/io_pool.h"
#include "common/net/tcp_agent.h"
#include "common/thread_annotations.h"
#include "server/config.h"
#include "server/descriptor_budget.h"
#include "server/handshake_gate.h"
#include "server/job_thread.h"
#include "server/keyed_rate.h"
#include "server/log.h"
#include "server/node_instance.h"
#include "server/periodic_timer.h"
#include "server/relay_node.h"
#include "server/sealed_link_server.h"
#include "server/storage.h"
#include "server/throttled_log.h"
#include "server/udp_socket.h"
#include "server/visitor_tunnel.h"

namespace portlyn::server {

inline constexpr std::string_view kNodeArea = "node";

class RelayNode::Impl {
 public:
  using Link = NodeLink;
  using LinkPtr = NodeLinkPtr;
  using Instance = NodeInstance;
  using InstancePtr = NodeInstancePtr;
  using Visitor = VisitorTunnel;

  Impl(const ServerConfig& config, const NodeConfig& node, Storage& storage, Logger& log,
       net::IoPool& pool, std::string node_private_pem,
       std::shared_ptr<DescriptorBudget> descriptors);
  ~Impl();

  bool Start(Ports* ports);
  void Stop();
  void CloseMapping(std::int64_t mapping_id);
  // Job thread posts: one mapping's access lists (0: every running mapping's)
  // read again from the tables.
  void RereadAccessLists(std::int64_t mapping_id);
  void ConfirmStart(const std::string& token, std::function<void()> done);
  std::size_t ProvisionalCount() const;
  void OverrideNextVisitorAddress(std::int64_t mapping_id, std::string ip, std::uint16_t port);
  std::size_t InstanceCount() const;
  std::uint64_t SealedKeysOpened() const;
  std::size_t PausedCount() const { return holds_.count(); }
  std::uint64_t LinksBesideTheirVisitors() const { return links_beside_visitors_.load(); }
  std::size_t QueuedTowardsVisitors() const;
  std::size_t QueuedTowardsClients() const { return shared_.data_agent->TotalPendingSendBytes(); }
  std::size_t QueuedTowardsNodeLinks() const { return links_->agent().TotalPendingSendBytes(); }
  std::uint64_t BytesToClients() const { return shared_.bytes_to_clients; }
  std::uint64_t BytesToVisitors() const { return shared_.bytes_to_visitors; }
  std::uint64_t UdpSourcesRefused() const { return udp_sources_refused_; }

 private:
  struct DataLink {
    std::int64_t connected_ms = 0;
    VisitorPtr visitor;    // null until the sealed wid was presented
    std::string address;   // while counted by the data gate
    bool counted = false;  // against the descriptor budget
  };
  // A visitor link the node expects from a client: the lane of its visitor's public
  // side, until the visitor's id expires.
  struct ExpectedLink {
    int lane = -1;
    std::int64_t deadline_ms = 0;
  };
  struct HttpConn {
    std::int64_t since_ms = 0;
    std::string head;
    VisitorPtr visitor;
  };
  // What a start may use once its request passed the checks.
  struct StartGrant {
    Mapping mapping;
    Account account;
    Plan plan;
    const LineConfig* line = nullptr;
  };

  // Node links (node_link_protocol.cc).
  static LinkPtr AsLink(const SealedLinkPtr& link);
  void OnLinkClose(const LinkPtr& link);
  void DropLink(const LinkPtr& link, std::string_view why);
  void SendOnLink(const LinkPtr& link, const std::string& utf8_json);
  void HandleLinkMessage(const LinkPtr& link, const std::string& text);  // job thread
  void HandleList(const LinkPtr& link, const std::string& text, bool set);
  void HandleChangeInfo(const LinkPtr& link, const std::string& text);
  void Teardown(const InstancePtr& instance, std::string_view why);

  // Instance start (instance_start.cc), job thread.
  void StartInstance(const LinkPtr& link, const std::string& text);
  // The checks of a start request: the refusal text, empty when it may start.
  // Fills in the grant as far as the checks got (the mapping once it is known).
  std::string CheckStart(const LinkPtr& link, const common::JsonDoc& doc, StartGrant* grant);
  // The provisional instance, stored; null when storage failed.
  InstancePtr MakeInstance(const LinkPtr& link, const StartGrant& grant);
  // The start reply: before the owner confirmed, only what the owner reports
  // back (the token); once confirmed, everything the client runs the mapping with.
  common::JsonDoc StartReply(Instance& instance, bool confirmed);
  // The confirmed start opens its public side; an unconfirmed one ends.
  void Activate(const std::string& token);
  // A listener, a UDP socket or an HTTP route; the refusal text, empty when open.
  std::string OpenPublicSide(const InstancePtr& instance);
  void ExpireProvisional(const std::string& token);
  InstancePtr TakeProvisional(const std::string& token);
  std::shared_ptr<AccountBudget> BudgetOf(std::int64_t account_id);

  // Visitors (visitor_links.cc).
  bool TakeOverride(std::int64_t mapping_id, std::string* ip, std::uint16_t* port);
  // Sets the announced address (the real one unless a test chose one) and the
  // activity time; before the visitor becomes visible to other threads.
  void PrepareVisitor(const InstancePtr& instance, const VisitorPtr& visitor);
  std::string Admission(const InstancePtr& instance, const std::string& ip);
  void Announce(const InstancePtr& instance, const VisitorPtr& visitor, const std::string& status);
  // One "WSjoin_" message on the instance's link.
  void SendJoin(const InstancePtr& instance, const std::string& ip, std::uint16_t port,
                std::uint64_t handle, const std::string& wid, const std::string& status);
  // Counts a refused new UDP source; true when it is to be announced and logged
  // now, false when the next summary names it.
  bool HoldUdpRefusal(const InstancePtr& instance, const VisitorPtr& visitor,
                      const std::string& status, std::int64_t now);
  // Announces and logs the refusals held past their interval (housekeeping).
  void SummariseUdpRefusals(const InstancePtr& instance, std::int64_t now);
  void AdmitVisitor(const InstancePtr& instance, const VisitorPtr& visitor);
  void CloseVisitor(const VisitorPtr& visitor, std::string_view why);
  void OnFrontConnected(const std::weak_ptr<Instance>& weak, net::ConnId id);
  VisitorPtr FrontVisitor(const std::weak_ptr<Instance>& weak, net::ConnId id);
  void OnFrontReceive(const std::weak_ptr<Instance>& weak, net::ConnId id, const std::uint8_t* data,
                      std::size_t len);
  void OnFrontClose(const std::weak_ptr<Instance>& weak, net::ConnId id);
  // A batch read from a UDP mapping's socket: the datagrams of one sender that come
  // one after another go to its visitor together.
  void OnUdpBatch(const std::weak_ptr<Instance>& weak, const UdpDatagram* batch, std::size_t count);
  // The sender's visitor, a new one when none is known; null when it is refused.
  VisitorPtr UdpVisitorOf(const InstancePtr& instance, const asio::ip::udp::endpoint& from);

  // Visitor links on the data endpoint (visitor_links.cc).
  void OnDataConnected(net::ConnId id);
  void OnDataReceive(net::ConnId id, const std::uint8_t* data, std::size_t len);
  void OnDataClose(net::ConnId id);
  void NameVisitorLink(net::ConnId data_id, const std::string& wid);  // opener thread
  // A visitor link most likely belongs to the visitor announced longest ago on its
  // client's address and not yet claimed by a link: it is accepted on that visitor's
  // lane, so that relaying between the two wakes one thread, not two. A wrong guess
  // costs only that. ExpectLink runs with pending_mutex_ held.
  void ExpectLink(const InstancePtr& instance, const VisitorPtr& visitor) REQUIRES(pending_mutex_);
  int ExpectedLinkLane(const std::string& address);  // the listener's thread
  void LeaveDataGate(net::ConnId data_id);

  // Shared HTTP port (http_front.cc).
  void OnHttpConnected(net::ConnId id);
  void OnHttpReceive(net::ConnId id, const std::uint8_t* data, std::size_t len);
  void OnHttpClose(net::ConnId id);

  // One turn of the time-outs (I/O pool), in parts.
  void Housekeeping();
  void SweepProvisional(std::int64_t now);
  void SweepVisitorLinks(std::int64_t now);
  void SweepHttpHeads(std::int64_t now);  // http_front.cc
  void SweepInstances(std::int64_t now);
  // Writes the figures of running mappings into their traffic history rows, so a
  // crash of the service loses at most one period of them; on the job thread.
  void RecordRunningFlows();

  // The stored figures (node_figures.cc), job thread: each running mapping's new
  // traffic, its visitors when they changed and the visitors refused by access
  // lists; StoreFinal adds the rest of a stopping mapping.
  void StoreFigures();
  void StoreFinal(const InstancePtr& instance);

  const ServerConfig config_;
  const NodeConfig node_;
  Storage& storage_;
  Logger& log_;
  net::IoPool& pool_;                              // the service's I/O pool: every socket and timer
  std::shared_ptr<DescriptorBudget> descriptors_;  // visitor links count too

  std::shared_ptr<net::TcpAgent> http_agent_;
  ReadHolds holds_;
  TunnelShared shared_;  // the visitor links' agent and the node's counters
  JobThread jobs_;       // before links_, which stops it
  std::unique_ptr<SealedLinkServer> links_;
  HandshakeGate data_gate_;     // visitor links before their visitor id
  KeyedRate visitor_openings_;  // sealed visitor ids per address
  ThrottledLog refusals_;       // refused visitor links and UDP sources

  mutable common::Mutex instances_mutex_;
  std::unordered_map<std::string, InstancePtr> instances_ GUARDED_BY(instances_mutex_);  // by token
  std::unordered_map<std::int64_t, InstancePtr> by_mapping_
      GUARDED_BY(instances_mutex_);  // by mapping id
  std::unordered_map<std::string, std::weak_ptr<Instance>> routes_
      GUARDED_BY(instances_mutex_);  // HTTP domain
  std::unordered_map<std::string, InstancePtr> provisional_
      GUARDED_BY(instances_mutex_);  // by token

  common::Mutex budgets_mutex_;
  std::unordered_map<std::int64_t, std::weak_ptr<AccountBudget>> budgets_
      GUARDED_BY(budgets_mutex_);

  common::Mutex pending_mutex_;
  std::unordered_map<std::string, VisitorPtr> pending_
      GUARDED_BY(pending_mutex_);  // wid -> visitor awaiting its link
  // By client address, oldest first; at most kMaxExpectedLinks per address.
  std::unordered_map<std::string, std::deque<ExpectedLink>> expected_links_
      GUARDED_BY(pending_mutex_);

  common::Mutex data_mutex_;
  std::unordered_map<net::ConnId, DataLink> data_links_ GUARDED_BY(data_mutex_);

  common::Mutex http_mutex_;
  std::unordered_map<net::ConnId, HttpConn> http_conns_ GUARDED_BY(http_mutex_);

  common::Mutex override_mutex_;
  std::map<std::int64_t, std::deque<std::pair<std::string, std::uint16_t>>> overrides_
      GUARDED_BY(override_mutex_);

  bool started_ = false;
  std::uint16_t data_port_ = 0;  // announced data endpoint port
  std::uint16_t http_port_ = 0;
  std::atomic<std::uint64_t> next_udp_handle_{1};
  std::atomic<std::uint64_t> links_beside_visitors_{0};
  std::atomic<std::uint64_t> udp_sources_refused_{0};
  std::int64_t queued_peak_ = 0;                  // housekeeping only
  std::int64_t next_alive_ms_ = 0;                // housekeeping only (after Start)
  int announced_link_port_ = 0;                   // set in Start, before the housekeeping turns
  std::atomic<std::uint64_t> access_refused_{0};  // visitors an access list turned away
  std::uint64_t access_refused_stored_ = 0;       // job thread only
  std::int64_t next_store_ms_ = 0;                // housekeeping only
  std::atomic<bool> storing_{false};              // a StoreFigures is queued
  std::int64_t next_flow_record_ms_ = 0;          // housekeeping only

  common::Mutex stop_mutex_;
  bool stopping_ GUARDED_BY(stop_mutex_) = false;
  std::unique_ptr<PeriodicTimer> timer_;
};

}  // namespace portlyn::server
