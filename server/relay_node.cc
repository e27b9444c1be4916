/*
 * Runs a relay node: builds its link server and its visitor and HTTP agents, starts and stops them
 * in order, and sweeps up what ran out of time. RelayNode forwards to Impl. A timer drives
 * Housekeeping, which calls the sweeps and posts its own storage work to the job thread so that a
 * turn does not wait for the database. The maps have mutexes of their own; the code here copies
 * what it needs under one and acts on the copies after releasing it.
 */
#include <malloc.h>

#include <algorithm>
#include <vector>

#include "common/text_codec.h"
#include "server/change_notice.h"
#include "server/http_head.h"
#include "server/panel_store.h"
#include "server/relay_node_impl.h"
#include "server/text_util.h"

namespace portlyn::server {

using common::JsonDoc;

namespace {

// Queued bytes after which the node gives freed memory back once they drained.
constexpr std::int64_t kTrimAfterBytes = 16 << 20;
// Link keys the node takes.
constexpr std::size_t kMinLinkKey = 16;
constexpr std::size_t kMaxLinkKey = 256;
// Sealed values waiting for the private key, at least; a further newcomer is closed.
// The node takes as many as one address may present at once (the visitor id
// burst), so a burst of visitors behind one client is opened, not closed.
constexpr std::size_t kMaxWaitingOpenings = 256;
// Deadlines are looked at only in these turns, so one that passes between two turns is acted on up
// to about 200 ms late.
constexpr int kHousekeepingMs = 200;
// How often running mappings' traffic reaches the history.
constexpr std::int64_t kFlowRecordMs = 5000;

}  // namespace

RelayNode::RelayNode(const ServerConfig& config, const NodeConfig& node, Storage& storage,
                     Logger& log, net::IoPool& pool, std::string node_private_pem,
                     std::shared_ptr<DescriptorBudget> descriptors)
    : impl_(std::make_unique<Impl>(config, node, storage, log, pool, std::move(node_private_pem),
                                   std::move(descriptors))) {}

RelayNode::~RelayNode() { impl_->Stop(); }

bool RelayNode::Start(Ports* ports) { return impl_->Start(ports); }
void RelayNode::Stop() { impl_->Stop(); }
void RelayNode::CloseMapping(std::int64_t mapping_id) { impl_->CloseMapping(mapping_id); }
void RelayNode::OnChange(std::string_view payload) {
  const ChangeNotice notice = ParseChange(payload);
  if (notice.kind == ChangeKind::kAccessList) impl_->RereadAccessLists(notice.id);
}
// Id 0 stands for every running mapping.
void RelayNode::Resync() { impl_->RereadAccessLists(0); }
void RelayNode::ConfirmStart(const std::string& token, std::function<void()> done) {
  impl_->ConfirmStart(token, std::move(done));
}
std::size_t RelayNode::ProvisionalCount() const { return impl_->ProvisionalCount(); }
void RelayNode::OverrideNextVisitorAddress(std::int64_t mapping_id, std::string ip,
                                           std::uint16_t port) {
  impl_->OverrideNextVisitorAddress(mapping_id, std::move(ip), port);
}
std::size_t RelayNode::InstanceCount() const { return impl_->InstanceCount(); }
std::uint64_t RelayNode::SealedKeysOpened() const { return impl_->SealedKeysOpened(); }
std::size_t RelayNode::PausedCount() const { return impl_->PausedCount(); }
std::uint64_t RelayNode::LinksBesideTheirVisitors() const {
  return impl_->LinksBesideTheirVisitors();
}
std::size_t RelayNode::QueuedTowardsVisitors() const { return impl_->QueuedTowardsVisitors(); }
std::size_t RelayNode::QueuedTowardsClients() const { return impl_->QueuedTowardsClients(); }
std::size_t RelayNode::QueuedTowardsNodeLinks() const { return impl_->QueuedTowardsNodeLinks(); }
std::uint64_t RelayNode::BytesToClients() const { return impl_->BytesToClients(); }
std::uint64_t RelayNode::BytesToVisitors() const { return impl_->BytesToVisitors(); }
std::uint64_t RelayNode::UdpSourcesRefused() const { return impl_->UdpSourcesRefused(); }

// The timer is made here but armed only in Start, so no sweep runs while links_ is still being
// built.
RelayNode::Impl::Impl(const ServerConfig& config, const NodeConfig& node, Storage& storage,
                      Logger& log, net::IoPool& pool, std::string node_private_pem,
                      std::shared_ptr<DescriptorBudget> descriptors)
    : config_(config),
      node_(node),
      storage_(storage),
      log_(log),
      pool_(pool),
      data_gate_(config.visitor_links_per_address, config.limits.slow_handshake_ms),
      visitor_openings_(config.limits.visitor_openings_per_second,
                        config.limits.visitor_openings_burst),
      refusals_(log, 1000),
      timer_(std::make_unique<PeriodicTimer>(
          pool.context(), std::chrono::milliseconds(kHousekeepingMs), [this] { Housekeeping(); })) {
  shared_.holds = &holds_;
  shared_.account_queue_budget = static_cast<std::int64_t>(config_.account_queue_budget);
  SealedLinkServer::Settings settings;
  settings.texts = {kNodeArea, "node link", "links", "link key", "messages"};
  settings.threads = node_.threads;
  settings.pool = &pool_;
  settings.min_key = kMinLinkKey;
  settings.max_key = kMaxLinkKey;
  // The larger of 256 and the configured burst: 100 gives 256, 1000 gives 1000. A negative burst
  // is raised to 0 before the cast, which would otherwise make it a huge size.
  settings.max_waiting_openings =
      std::max(kMaxWaitingOpenings,
               static_cast<std::size_t>(std::max(0, config_.limits.visitor_openings_burst)));
  settings.handshakes_per_address = config_.handshakes_per_address;
  settings.heartbeat_timeout_ms = config_.node_heartbeat_timeout_ms;
  ApplyLimits(config_.limits, descriptors, &settings);
  settings.idle_deadline_ms = config_.limits.start_deadline_ms;
  // Moved only after ApplyLimits was given the same pointer; earlier, that call would have
  // received null.
  descriptors_ = std::move(descriptors);
  settings.round_constant = config_.round_constant;
  settings.heartbeat = SealedLinkServer::Heartbeat::kSealed;
  settings.welcome = common::Utf8ToGbk(R"({"type":"back auth"})");
  SealedLinkServer::Hooks hooks;
  hooks.make_link = [] { return std::make_shared<Link>(); };
  hooks.refuse = [this](const SealedLinkPtr& link, SealedLinkServer::KeyFault fault) {
    const char* why = fault == SealedLinkServer::KeyFault::kTooLong
                          ? "the sealed key is longer than any link key"
                      : fault == SealedLinkServer::KeyFault::kReplayed
                          ? "the sealed key was used before"
                          : "the link key does not open with the node key";
    links_->Refuse(link, why, why);
  };
  hooks.message = [this](const SealedLinkPtr& link, const std::string& text) {
    if (!link->closed) HandleLinkMessage(AsLink(link), text);
  };
  hooks.closed = [this](const SealedLinkPtr& link, net::Op, int) { OnLinkClose(AsLink(link)); };
  links_ = std::make_unique<SealedLinkServer>(std::move(settings), std::move(hooks),
                                              std::move(node_private_pem), jobs_, log_);
}

RelayNode::Impl::~Impl() { Stop(); }

// Fails only when the port for node links or for visitor links cannot be opened; HTTP is optional.
// ports receives the bound ports, with 0 for one that could not be opened.
bool RelayNode::Impl::Start(Ports* ports) {
  storage_.RemoveInstancesOfNode(node_.id);
  storage_.RemovePendingStartsOfNode(node_.id);
  net::Options options;
  options.pool = &pool_;

  net::Handlers data_handlers;
  data_handlers.on_connected = [this](net::ConnId id) { OnDataConnected(id); };
  data_handlers.on_receive = [this](net::ConnId id, const std::uint8_t* d, std::size_t n) {
    OnDataReceive(id, d, n);
  };
  data_handlers.on_close = [this](net::ConnId id, net::Op, int) { OnDataClose(id); };
  // Only the peer's address is there to go by, so the lane is looked up among the links expected
  // from that address.
  data_handlers.accepted_lane = [this](const std::string& address) {
    return ExpectedLinkLane(NormaliseAddress(address));
  };
  shared_.data_agent = std::make_shared<net::TcpAgent>(true, options, std::move(data_handlers));

  net::Handlers http_handlers;
  http_handlers.on_connected = [this](net::ConnId id) { OnHttpConnected(id); };
  http_handlers.on_receive = [this](net::ConnId id, const std::uint8_t* d, std::size_t n) {
    OnHttpReceive(id, d, n);
  };
  http_handlers.on_close = [this](net::ConnId id, net::Op, int) { OnHttpClose(id); };
  http_agent_ = std::make_shared<net::TcpAgent>(false, options, std::move(http_handlers));

  auto listen = [&](net::TcpAgent& agent, const Endpoint& at, std::string_view what) {
    std::uint16_t port = agent.Start() ? agent.Listen(at.host, at.port) : 0;
    if (port == 0) {
      log_.Write(kNodeArea, "cannot listen for " + std::string(what) + " on " + at.host + ":" +
                                std::to_string(at.port));
    }
    return port;
  };
  ports->link = listen(links_->agent(), node_.link_listen, "node links");
  ports->data = listen(*shared_.data_agent, node_.data_listen, "visitor links");
  ports->http = listen(*http_agent_, node_.http_listen, "HTTP visitors");
  // Checked after all three attempts, so that the log names each port that failed. Stop undoes
  // what did open.
  if (ports->link == 0 || ports->data == 0) {
    Stop();
    return false;
  }
  if (ports->http == 0) http_agent_->Stop();  // HTTP mappings are then refused
  // A configured public port takes the place of the bound one: with 7001 bound, 443 configured
  // gives 443 and 0 gives 7001.
  data_port_ = node_.data_public_port ? node_.data_public_port : ports->data;
  http_port_ = node_.http_public_port ? node_.http_public_port : ports->http;
  // From here on Stop clears the node's address; a start that failed before this wrote none and
  // must leave it alone.
  started_ = true;
  // What an earlier run of this node left when it ended without stopping.
  storage_.RemoveInstancesOfNode(node_.id);
  storage_.RemovePendingStartsOfNode(node_.id);
  announced_link_port_ = node_.link_public_port ? node_.link_public_port : ports->link;
  storage_.SetNodeAddress(node_.id, node_.public_host, announced_link_port_);
  next_alive_ms_ = NowSteadyMs() + config_.node_alive_timeout_ms / 3;
  // Started last, because the sweeps use the agents and the times set above.
  timer_->Start();
  log_.Write(kNodeArea, "node " + node_.id + " ready: node links on port " +
                            std::to_string(ports->link) + ", visitor links on port " +
                            std::to_string(ports->data) + ", HTTP on port " +
                            std::to_string(ports->http));
  return true;
}

// The order matters. The timer goes first, so that no sweep posts jobs or touches an agent; then
// the links and the job thread, so that no posted job runs beside the teardown. The maps are
// emptied once the agents have stopped, and the rows go last, when no job is left to write them
// again. Only the first call does this; later ones return at once.
void RelayNode::Impl::Stop() {
  {
    common::MutexLock lock(stop_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  timer_->Stop();
  links_->Stop();  // the openings, the job thread and the node links
  // Null when Stop runs without a Start, for example from the destructor.
  if (http_agent_) http_agent_->Stop();
  std::vector<InstancePtr> all;
  {
    common::MutexLock lock(instances_mutex_);
    for (auto& [token, instance] : instances_) all.push_back(instance);
  }
  for (auto& instance : all) Teardown(instance, "the node stops");
  if (shared_.data_agent) shared_.data_agent->Stop();
  for (auto& link : links_->All()) {
    AsLink(link)->instance.reset();
    AsLink(link)->provisional.reset();
  }
  {
    common::MutexLock lock(pending_mutex_);
    pending_.clear();
  }
  {
    common::MutexLock lock(data_mutex_);
    data_links_.clear();
  }
  {
    common::MutexLock lock(http_mutex_);
    http_conns_.clear();
  }
  {
    common::MutexLock lock(instances_mutex_);
    provisional_.clear();
  }
  storage_.RemoveInstancesOfNode(node_.id);
  storage_.RemovePendingStartsOfNode(node_.id);
  if (started_) storage_.ClearNodeAddress(node_.id);
}

std::size_t RelayNode::Impl::InstanceCount() const {
  common::MutexLock lock(instances_mutex_);
  return instances_.size();
}

// Only posts the work, so the mapping may still be running when this returns. A mapping that is
// not running is passed over.
void RelayNode::Impl::CloseMapping(std::int64_t mapping_id) {
  jobs_.Post([this, mapping_id] {
    InstancePtr instance;
    {
      common::MutexLock lock(instances_mutex_);
      auto it = by_mapping_.find(mapping_id);
      if (it != by_mapping_.end()) instance = it->second;
    }
    if (instance) Teardown(instance, "closed by the control server");
  });
}

// Takes every running mapping for id 0, otherwise the one named, if it runs. The work is posted
// because it reads storage.
void RelayNode::Impl::RereadAccessLists(std::int64_t mapping_id) {
  jobs_.Post([this, mapping_id] {
    std::vector<InstancePtr> running;
    {
      common::MutexLock lock(instances_mutex_);
      if (mapping_id == 0) {
        for (const auto& [id, instance] : by_mapping_) running.push_back(instance);
      } else if (auto it = by_mapping_.find(mapping_id); it != by_mapping_.end()) {
        running.push_back(it->second);
      }
    }
    for (const InstancePtr& instance : running) {
      AccessList black = AccessList::Parse(storage_.GetAccessList(instance->mapping.id, "black"));
      AccessList white = AccessList::Parse(storage_.GetAccessList(instance->mapping.id, "white"));
      // Taken only after both lists were read and parsed, so others wait for two moves and not for
      // storage. Replacing both under one lock keeps a new black list from being seen beside an
      // old white one.
      common::MutexLock lock(instance->mutex);
      instance->rules.black = std::move(black);
      instance->rules.white = std::move(white);
    }
  });
}

void RelayNode::Impl::OverrideNextVisitorAddress(std::int64_t mapping_id, std::string ip,
                                                 std::uint16_t port) {
  common::MutexLock lock(override_mutex_);
  overrides_[mapping_id].emplace_back(std::move(ip), port);
}

std::uint64_t RelayNode::Impl::SealedKeysOpened() const { return links_->opener().opened(); }

// Each next time is counted from now, not from the time that was due, so a late turn does not set
// off a burst of catching up.
void RelayNode::Impl::Housekeeping() {
  const std::int64_t now = NowSteadyMs();
  links_->SweepSilent(now);
  SweepProvisional(now);
  SweepVisitorLinks(now);
  SweepHttpHeads(now);
  SweepInstances(now);
  // The node's row says it is alive; control servers offer its lines while it is
  // fresh. Written on the job thread, never here.
  if (now >= next_alive_ms_) {
    // A time-out of 9000 ms refreshes the row every 3000 ms, which leaves room for a late write;
    // 300 ms would give 100 and is raised to 200.
    next_alive_ms_ = now + std::max(200, config_.node_alive_timeout_ms / 3);
    jobs_.Post(
        [this] { storage_.SetNodeAddress(node_.id, node_.public_host, announced_link_port_); });
  }
  if (now >= next_store_ms_) {
    next_store_ms_ = now + config_.admin.traffic_flush_ms;
    // Keeps at most one store job waiting. The flag falls before StoreFigures begins, so figures
    // that change during a slow store are caught by a later job.
    if (!storing_.exchange(true)) {
      jobs_.Post([this] {
        storing_ = false;
        StoreFigures();
      });
    }
  }
  if (now >= next_flow_record_ms_) {
    next_flow_record_ms_ = now + kFlowRecordMs;
    jobs_.Post([this] { RecordRunningFlows(); });
  }
}

// Only rows whose figures moved are written.
void RelayNode::Impl::RecordRunningFlows() {
  std::vector<InstancePtr> running;
  {
    common::MutexLock l(instances_mutex_);
    for (auto& [token, instance] : instances_) running.push_back(instance);
  }
  for (auto& instance : running) {
    // Read once, so that the figure compared, remembered and stored is the same while traffic goes
    // on.
    const std::int64_t bytes = instance->RelayedBytes();
    // An instance without a start time, a closed one and one whose bytes did not move are skipped;
    // the stored duration of an idle mapping therefore stands still too.
    if (instance->started == 0 || instance->closed || bytes == instance->recorded_bytes) continue;
    instance->recorded_bytes = bytes;
    storage_.panels().UpdateRun(instance->token, NowEpochSeconds() - instance->started, bytes);
  }
}

void RelayNode::Impl::SweepProvisional(std::int64_t now) {
  // Provisional starts: confirmed by a control server in another process (seen
  // in the database) or out of time.
  std::vector<std::pair<InstancePtr, bool>> waiting;
  {
    common::MutexLock l(instances_mutex_);
    for (auto& [token, instance] : provisional_) {
      // Lateness is fixed by this turn's clock; a start that runs out while its check waits in the
      // queue is caught by a later turn.
      waiting.emplace_back(instance, instance->confirm_deadline_ms < now);
    }
  }
  // The database is read on the job thread, one check per start at a time.
  for (const auto& entry : waiting) {
    const InstancePtr& instance = entry.first;
    const bool late = entry.second;
    // A start whose earlier check still waits gets no second one; otherwise a slow database would
    // gather another job per start at every turn.
    if (instance->checking.exchange(true)) continue;
    jobs_.Post([this, instance, late] {
      instance->checking = false;
      // Being out of time comes first: this job then does not ask for a confirmation.
      if (late) {
        ExpireProvisional(instance->token);
      } else if (storage_.IsPendingStartConfirmed(instance->token)) {
        Activate(instance->token);
      }
    });
  }
}

// Visitors whose link did not come, and visitor links that named no visitor, in time.
void RelayNode::Impl::SweepVisitorLinks(std::int64_t now) {
  std::vector<VisitorPtr> late;
  {
    common::MutexLock l(pending_mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->deadline_ms < now) {
        late.push_back(it->second);
        // Taken out under the mutex, so a link arriving now no longer finds a visitor that is
        // about to be closed below.
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    // Links that did not come in time are no longer expected.
    for (auto it = expected_links_.begin(); it != expected_links_.end();) {
      // Only the front is looked at, so entries must stand in order of deadline: 100, 200 and 300
      // at time 250 leave 300.
      std::deque<ExpectedLink>& expected = it->second;
      while (!expected.empty() && expected.front().deadline_ms < now) expected.pop_front();
      // A key with nothing left is removed, or the map would keep an entry for each one it ever
      // held.
      it = expected.empty() ? expected_links_.erase(it) : std::next(it);
    }
  }
  for (auto& v : late) CloseVisitor(v, "the client did not open its visitor link in time");

  std::vector<net::ConnId> unnamed;
  {
    common::MutexLock l(data_mutex_);
    for (auto& [id, link] : data_links_) {
      // Time runs from the connection: connected at 1000 with a limit of 5000, a link is kept by a
      // turn at 6000 and closed by one at 6200.
      if (!link.visitor && now - link.connected_ms > config_.wid_timeout_ms) {
        unnamed.push_back(id);
      }
    }
  }
  // Disconnecting with data_mutex_ released leaves a close handler free to take it.
  for (auto id : unnamed) {
    log_.Write(kNodeArea, "visitor link " + std::to_string(id) + " closed: no visitor id in time");
    shared_.data_agent->Disconnect(id, true);
  }
}

// Budgets, memory and idle UDP visitors of the running instances.
void RelayNode::Impl::SweepInstances(std::int64_t now) {
  std::vector<InstancePtr> udp_instances;
  std::vector<InstancePtr> running;
  {
    common::MutexLock l(instances_mutex_);
    for (auto& [token, instance] : instances_) {
      if (instance->udp) udp_instances.push_back(instance);
      running.push_back(instance);
    }
  }
  // Queues that drained since they were last counted stop weighing on their
  // account's budget.
  for (auto& instance : running) {
    std::vector<VisitorPtr> charged;
    {
      common::MutexLock l(instance->mutex);
      for (auto& [id, v] : instance->front_visitors) {
        // A visitor without a charge has nothing to give back. The others are charged afresh
        // below, once the instance's mutex is released.
        if (v->charged() != 0) charged.push_back(v);
      }
    }
    for (auto& v : charged) v->Charge();
  }
  // After a burst, the memory its queues held goes back to the system.
  queued_peak_ = std::max(queued_peak_, shared_.queued_total.load());
  // Trims when a peak above 16 MiB has fallen below 1 MiB: after a peak of 40 MiB, 500 KiB now is
  // low enough and 2 MiB is not yet.
  if (queued_peak_ > kTrimAfterBytes && shared_.queued_total.load() < kTrimAfterBytes / 16) {
    // Reset so that memory is trimmed once per burst and not at every quiet turn.
    queued_peak_ = 0;
    malloc_trim(0);
  }
  for (auto& instance : udp_instances) {
    SummariseUdpRefusals(instance, now);
    std::vector<VisitorPtr> idle;
    {
      common::MutexLock l(instance->mutex);
      for (auto& [key, v] : instance->udp_visitors) {
        if (now - v->last_active_ms.load() > config_.udp_idle_timeout_ms) idle.push_back(v);
      }
      // Each entry holds a time and is dropped once that has passed, which keeps the map from
      // growing without end.
      for (auto it = instance->udp_refused.begin(); it != instance->udp_refused.end();) {
        it = it->second < now ? instance->udp_refused.erase(it) : std::next(it);
      }
    }
    for (auto& v : idle) CloseVisitor(v, "idle");
  }
}

}  // namespace portlyn::server
