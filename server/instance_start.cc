/*
 * Takes a mapping from a client's start request to a running instance in two steps. StartInstance
 * checks the request, keeps a provisional instance and answers with little more than its token.
 * When that token is confirmed, Activate runs on the job thread, checks again what may have
 * changed, opens the public side and sends the full settings. A start that is not confirmed goes
 * through ExpireProvisional instead. Both ends claim the instance through TakeProvisional, so just
 * one of them gets it.
 */
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/access_list.h"
#include "server/admin_store.h"
#include "server/panel_store.h"
#include "server/relay_node_impl.h"
#include "server/text_util.h"
#include "server/udp_socket.h"

namespace portlyn::server {

using common::JsonDoc;

namespace {

// Whether the mapping's public port could be bound now (bound and released at
// once), so that a start for a port held by something else is refused in the
// node's first answer. Only a numeric address is used; anything else passes.
bool PortLooksFree(const std::string& protocol, const std::string& host, int port) {
  // The numeric flags keep getaddrinfo from asking a name server, so the check does not wait on
  // the network. The answer holds for this moment only; the bind in OpenPublicSide decides.
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = protocol == "UDP" ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return true;
  bool free = true;
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Without SO_REUSEADDR, TCP connections of an earlier run still in TIME_WAIT could make the
    // port look taken.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    free = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
    // On Linux two TCP sockets with SO_REUSEADDR can both bind a port while neither listens, so
    // the bind alone does not settle it.
    if (free && hints.ai_socktype == SOCK_STREAM) free = ::listen(fd, 1) == 0;
    ::close(fd);
  }
  freeaddrinfo(found);
  return free;
}

}  // namespace

// Answers a start request on the link: with the short reply and its token when CheckStart and
// MakeInstance both succeed, else with the reason and an empty token. A refusal leaves the link
// open, so the client can ask again on it.
void RelayNode::Impl::StartInstance(const LinkPtr& link, const std::string& text) {
  JsonDoc doc;
  doc.ParseWire(text);
  StartGrant grant;
  std::string refusal = CheckStart(link, doc, &grant);
  InstancePtr instance;
  if (refusal.empty()) {
    instance = MakeInstance(link, grant);
    if (!instance) refusal = "服务器内部错误，请稍后再试";
  }
  if (instance) {
    // Until the owner's own session confirms the start, whoever sent it may be
    // someone else behind the owner's address who knows the account name and the
    // mapping id: it hears only the token the owner reports. The node's address,
    // the payload key and the mapping's settings follow the confirmation.
    JsonDoc r = StartReply(*instance, false);
    SendOnLink(link, r.Serialise());
    log_.Write(kNodeArea, "mapping " + std::to_string(grant.mapping.id) + " of " +
                              grant.account.name + " waits on node link " +
                              std::to_string(link->id) + " for its owner to confirm the start");
    return;
  }
  // CheckStart fills in the mapping only after finding that it belongs to the named account.
  // Before that, the reply repeats the name the client sent and tells nothing about a mapping of
  // someone else.
  const bool known = grant.mapping.id != 0;
  JsonDoc r;
  r.SetText("type", "back start_nat");
  r.SetText("msg", refusal);
  r.SetText("protocol", known ? grant.mapping.protocol : std::string());
  r.SetText("token", "");
  r.SetText("nat_name", known ? grant.mapping.nat_name : doc.GetText("nat_name"));
  SendOnLink(link, r.Serialise());
  // The name and the id come from the client as they are, so they are cut to 40 and 20 to keep the
  // log line short.
  log_.Write(kNodeArea, "start refused on node link " + std::to_string(link->id) + " (" +
                            doc.GetText("name").substr(0, 40) + ", mapping " +
                            doc.GetText("nnid").substr(0, 20) + "): " + refusal);
}

// Returns the text of the refusal, or an empty string when the start may go on; grant then holds
// the mapping, account, line and plan that MakeInstance uses. The checks of the grant and of the
// running count are repeated in Activate, because time passes before the owner confirms.
std::string RelayNode::Impl::CheckStart(const LinkPtr& link, const JsonDoc& doc,
                                        StartGrant* grant) {
  // A link carries one mapping, whether it runs already or still waits for its confirmation.
  if (link->instance || link->provisional) return "该连接已经启动了一个映射";
  const std::string name = doc.GetText("name");
  auto mapping_id = ParseStrictInt(doc.GetText("nnid"), 1, INT64_MAX / 2);
  auto mapping = mapping_id ? storage_.FindMapping(*mapping_id) : std::nullopt;
  auto account = name.empty() ? std::nullopt : storage_.FindAccountByName(name);
  if (!mapping || !account || mapping->account_id != account->id) return "映射名称不存在";
  // Filled in before the remaining checks, so that their refusals can name the mapping's protocol
  // and name.
  grant->mapping = *mapping;
  grant->account = *account;
  if (account->status != 1) return "账号已被停用，请联系管理员";
  if (storage_.admin().IsMappingDisabled(mapping->id)) return "该映射已被管理员停用";
  grant->line = config_.FindLine(mapping->server, mapping->protocol);
  // A null line is refused here, which lets MakeInstance use grant.line without checking it.
  if (!grant->line || grant->line->node_id != node_.id) {
    return "该映射的线路不在本节点，请重新启动映射";
  }
  // The grant is only looked at here: the start that the owner confirms takes it.
  if (!storage_.PeekStartGrant(account->id, node_.id, config_.bind_start_to_address ? link->ip : "",
                               NowEpochSeconds() * 1000)) {
    return "映射启动未获授权，请重新启动映射";
  }
  // An account whose plan is not found gets the limits of a default Plan.
  grant->plan = storage_.PlanById(account->plan_id).value_or(Plan{});
  // With maxnat 3 a count of 2 passes and a count of 3 is refused.
  if (storage_.CountRunningMappings(account->id, mapping->id) >= grant->plan.maxnat) {
    return "启动映射数量已上限至最大";
  }
  bool running;
  {
    common::MutexLock lock(instances_mutex_);
    running = by_mapping_.contains(mapping->id);
  }
  // A mapping that runs here already holds the port itself, and Activate tears that run down
  // before it binds, so the check would refuse a plain restart. HTTP mappings share one port and
  // have none of their own to test.
  if (mapping->protocol != "HTTP" && !running &&
      !PortLooksFree(mapping->protocol, node_.public_bind, mapping->w_port)) {
    return "外网端口 " + std::to_string(mapping->w_port) + " 已被占用，请更换外网端口后重试";
  }
  // Comes last because it counts the link for the account: a start refused by a check above takes
  // up no place.
  if (links_->Admit(link, std::to_string(account->id)) != LinkCensus::Admission::kOk) {
    return "该账号或本地址的映射连接过多，请稍后再试";
  }
  return "";
}

// Builds the instance from a grant that passed CheckStart and makes it findable by its token.
// Returns null when the pending start cannot be stored; neither provisional_ nor the link knows
// the instance then, so nothing has to be undone.
RelayNode::Impl::InstancePtr RelayNode::Impl::MakeInstance(const LinkPtr& link,
                                                           const StartGrant& grant) {
  const Mapping& mapping = grant.mapping;
  auto instance = std::make_shared<Instance>();
  instance->token = SecureToken(32);
  instance->mapping = mapping;
  instance->account_name = grant.account.name;
  instance->protocol = mapping.protocol;
  instance->line_name = grant.line->name;
  // The setting is searched as plain text: the word anywhere in it turns the option on.
  instance->codec.compress = mapping.setting.find("compress") != std::string::npos;
  instance->codec.round_constant = config_.round_constant;
  if (mapping.setting.find("encrypt") != std::string::npos) instance->codec.key = SecureToken(32);
  instance->link = link;
  // Needs both the mapping's own choice and a line that has a price for it.
  instance->unlimited =
      mapping.setting.find("fm=1") != std::string::npos && !grant.line->fm_price.empty();
  instance->budget = BudgetOf(grant.account.id);
  // Both lists are read and parsed before the instance's mutex is taken, which keeps storage calls
  // out of the lock.
  AccessList black = AccessList::Parse(storage_.GetAccessList(mapping.id, "black"));
  AccessList white = AccessList::Parse(storage_.GetAccessList(mapping.id, "white"));
  {
    common::MutexLock lock(instance->mutex);  // not yet seen by another thread
    instance->plan = grant.plan;
    instance->rules.black_mode = mapping.setting.find("black") != std::string::npos;
    instance->rules.white_mode = mapping.setting.find("white") != std::string::npos;
    instance->rules.black = std::move(black);
    instance->rules.white = std::move(white);
  }
  // Measured on the steady clock, so a change of the system time does not move this deadline; the
  // stored record below uses epoch milliseconds instead.
  instance->confirm_deadline_ms = NowSteadyMs() + config_.start_confirm_timeout_ms;
  if (!storage_.AddPendingStart(instance->token, mapping.id, grant.account.id, node_.id,
                                NowEpochSeconds() * 1000 + config_.start_confirm_timeout_ms)) {
    return nullptr;
  }
  {
    // The stored record exists before the token can be found here, so a TakeProvisional that finds
    // the token also has a record to remove.
    common::MutexLock lock(instances_mutex_);
    provisional_[instance->token] = instance;
  }
  // The link owns the instance while the instance refers back weakly, so the two do not keep each
  // other alive.
  link->provisional = instance;
  return instance;
}

// Builds both replies to a start. Unconfirmed, it stops after the token, names and mapping id;
// confirmed, it adds the addresses, the payload key and the plan's limits.
JsonDoc RelayNode::Impl::StartReply(Instance& instance, bool confirmed) {
  const Mapping& mapping = instance.mapping;
  JsonDoc r;
  r.SetText("type", "back start_nat");
  r.SetText("msg", "ok");
  r.SetText("protocol", mapping.protocol);
  r.SetText("token", instance.token);
  r.SetText("nat_name", mapping.nat_name);
  r.SetText("nnid", std::to_string(mapping.id));
  if (!confirmed) return r;
  Plan plan;
  {
    // The plan is copied under the instance's mutex and read from the copy, so the fields below
    // come from one and the same plan.
    common::MutexLock lock(instance.mutex);
    plan = instance.plan;
  }
  r.SetText("ip", node_.public_host);
  r.SetText("port", std::to_string(data_port_));
  // HTTP visitors come in on the node's shared port, others on the mapping's own.
  r.SetText("wport", std::to_string(mapping.protocol == "HTTP" ? http_port_ : mapping.w_port));
  r.SetText("jd_port", std::to_string(data_port_));
  // The same allowance of 64 above maxcon that OpenPublicSide gives a TCP front: a maxcon of 100
  // gives 164.
  r.SetText("jd_con", std::to_string(plan.maxcon + 64));
  r.SetText("thread", std::to_string(node_.threads));
  r.SetText("compress", instance.codec.compress ? "1" : "0");
  r.SetText("encrypt", instance.codec.key);
  r.SetText("n_ip", mapping.n_ip);
  r.SetText("n_port", std::to_string(mapping.n_port));
  r.SetText("speed", std::to_string(plan.speed));
  r.SetText("buffer", std::to_string(plan.buffer));
  r.SetText("buffer_num", std::to_string(plan.buffer_num));
  r.SetText("jd_buffer", std::to_string(plan.jd_buffer));
  r.SetText("maxcon", std::to_string(plan.maxcon));
  r.SetText("fm", instance.unlimited ? "1" : "0");
  return r;
}

// Hands the activation to the job thread, where starts run one after another, and returns without
// waiting. done follows Activate whether the start succeeded or was refused, so it does not tell
// the outcome.
void RelayNode::Impl::ConfirmStart(const std::string& token, std::function<void()> done) {
  auto job = [this, token, done] {
    Activate(token);
    if (done) done();
  };
  // Post gets a copy of the job, so done is still intact here when the post is refused, and it is
  // then called on this thread.
  if (!jobs_.Post(job) && done) done();
}

// Gives the running and waiting mappings of one account the same budget object. The map holds weak
// references only, so a budget lives as long as some instance uses it, and the next use after that
// starts with a new one.
std::shared_ptr<AccountBudget> RelayNode::Impl::BudgetOf(std::int64_t account_id) {
  common::MutexLock lock(budgets_mutex_);
  for (auto it = budgets_.begin(); it != budgets_.end();) {
    // Expired entries are swept on each call, which keeps the map from growing with every account
    // ever seen.
    it = it->second.expired() ? budgets_.erase(it) : std::next(it);
  }
  auto& weak = budgets_[account_id];
  auto budget = weak.lock();
  if (!budget) {
    budget = std::make_shared<AccountBudget>();
    weak = budget;
  }
  return budget;
}

std::size_t RelayNode::Impl::ProvisionalCount() const {
  common::MutexLock lock(instances_mutex_);
  return provisional_.size();
}

// Claims a waiting instance by its token. The erase under instances_mutex_ decides a race between
// confirmation and expiry: the first caller gets the instance, a later one gets null and must do
// nothing.
RelayNode::Impl::InstancePtr RelayNode::Impl::TakeProvisional(const std::string& token) {
  InstancePtr instance;
  {
    common::MutexLock lock(instances_mutex_);
    auto it = provisional_.find(token);
    if (it == provisional_.end()) return nullptr;
    instance = it->second;
    provisional_.erase(it);
  }
  storage_.RemovePendingStart(token);
  // The link is cleared only if it still waits for this very instance.
  if (auto link = instance->link.lock(); link && link->provisional == instance) {
    link->provisional.reset();
  }
  return instance;
}

// Turns a confirmed start into a running instance. The order matters: spend the grant, check the
// plan, tear down the earlier run, open the public side, store the row, register the instance,
// send the full reply, and only then announce visitors. Each failure goes through refuse.
void RelayNode::Impl::Activate(const std::string& token) {
  InstancePtr instance = TakeProvisional(token);
  if (!instance) return;  // expired, its link closed, or confirmed already
  LinkPtr link = instance->link.lock();
  if (!link || link->closed) return;
  const Mapping& mapping = instance->mapping;
  const std::string& protocol = instance->protocol;
  // Marks the instance closed, tells the client why with an empty token, and closes the link, so
  // that trying again takes a new link.
  auto refuse = [&](const std::string& msg) {
    instance->closed = true;
    JsonDoc r;
    r.SetText("type", "back start_nat");
    r.SetText("msg", msg);
    r.SetText("protocol", protocol);
    r.SetText("token", "");
    r.SetText("nat_name", mapping.nat_name);
    SendOnLink(link, r.Serialise());
    log_.Write(kNodeArea, "confirmed start of mapping " + std::to_string(mapping.id) +
                              " refused on node link " + std::to_string(link->id) + ": " + msg);
    links_->Close(link);
  };
  // CheckStart only looked at the grant, so two starts may both have got past it; here it is
  // spent.
  if (!storage_.ConsumeStartGrant(mapping.account_id, node_.id,
                                  config_.bind_start_to_address ? link->ip : "",
                                  NowEpochSeconds() * 1000)) {
    return refuse("映射启动未获授权，请重新启动映射");
  }
  Plan plan;
  {
    common::MutexLock lock(instance->mutex);
    plan = instance->plan;
  }
  // Counted again because other mappings of the account may have started while this one waited.
  if (storage_.CountRunningMappings(mapping.account_id, mapping.id) >= plan.maxnat) {
    return refuse("启动映射数量已上限至最大");
  }
  InstancePtr old;
  {
    common::MutexLock lock(instances_mutex_);
    // Only the pointer is taken under the lock; the teardown runs after the lock is released.
    if (auto it = by_mapping_.find(mapping.id); it != by_mapping_.end()) old = it->second;
  }
  // Has to come before OpenPublicSide: the earlier run still holds the same public port or host
  // route, and the new one would be refused as taken.
  if (old) Teardown(old, "the mapping was started again");

  if (auto refusal = OpenPublicSide(instance); !refusal.empty()) return refuse(refusal);

  InstanceRow row{instance->token,     mapping.id, mapping.account_id, node_.id,
                  instance->line_name, protocol,   NowEpochSeconds()};
  if (!storage_.AddInstance(row)) {
    // The public side is open by now and has to be shut again before the refusal. front is set
    // only for TCP and udp only for UDP.
    if (instance->front) instance->front->Stop();
    if (instance->udp) instance->udp->Close();
    {
      common::MutexLock lock(instances_mutex_);
      routes_.erase(mapping.domain);
    }
    return refuse("服务器内部错误，请稍后再试");
  }
  // The instance, its row and the run record share one start time, taken once in the row.
  instance->started = row.started;
  storage_.panels().BeginRun({instance->token, mapping.account_id, mapping.id, row.started,
                              instance->line_name, protocol, 0, 0, plan.speed});
  {
    // Both maps change under one lock, so no thread holding it finds the mapping without its
    // token. The next start of this mapping finds the instance here as the one to replace.
    common::MutexLock lock(instances_mutex_);
    instances_[instance->token] = instance;
    by_mapping_[mapping.id] = instance;
  }
  link->instance = instance;
  // The whole start reply, now that the owner confirmed it: the client takes it up
  // in place of the first one on the same link, before any visitor is announced.
  SendOnLink(link, StartReply(*instance, true).Serialise());

  // The public side opened before the client was told, so visitors may be waiting in early. The
  // flag and the swap change under one lock: whoever looks under that mutex sees either the old
  // state or the new, and no held visitor is left behind.
  std::vector<std::pair<VisitorPtr, std::string>> early;
  {
    common::MutexLock lock(instance->mutex);
    instance->announcing = true;
    early.swap(instance->early);
  }
  // Announced from the local list, with the instance's mutex released.
  for (auto& [visitor, status] : early) Announce(instance, visitor, status);
  log_.Write(kNodeArea, "mapping " + std::to_string(mapping.id) + " of " + instance->account_name +
                            " started on node link " + std::to_string(link->id) + ": " + protocol +
                            " " +
                            (protocol == "HTTP" ? mapping.domain : std::to_string(mapping.w_port)) +
                            (instance->codec.compress ? ", compressed" : "") +
                            (instance->codec.key.empty() ? "" : ", encrypted"));
}

// Opens what visitors connect to: a listener for TCP, a socket for UDP, or a route on the shared
// front for HTTP. Returns the text of the refusal, or an empty string on success.
std::string RelayNode::Impl::OpenPublicSide(const InstancePtr& instance) {
  const Mapping& mapping = instance->mapping;
  const std::string& protocol = instance->protocol;
  // The instance owns its front and its socket, and these own the handlers; a strong pointer in a
  // handler would close the circle and the instance would never be freed.
  std::weak_ptr<Instance> weak = instance;
  const std::string port_taken =
      "外网端口 " + std::to_string(mapping.w_port) + " 已被占用，请更换外网端口后重试";
  if (protocol == "TCP") {
    net::Options options;
    options.pool = &pool_;
    {
      common::MutexLock lock(instance->mutex);
      options.max_connections = static_cast<std::size_t>(instance->plan.maxcon) + 64;
    }
    net::Handlers handlers;
    handlers.on_connected = [this, weak](net::ConnId id) { OnFrontConnected(weak, id); };
    handlers.on_receive = [this, weak](net::ConnId id, const std::uint8_t* d, std::size_t n) {
      OnFrontReceive(weak, id, d, n);
    };
    handlers.on_close = [this, weak](net::ConnId id, net::Op, int) { OnFrontClose(weak, id); };
    instance->front = std::make_shared<net::TcpAgent>(false, options, std::move(handlers));
    // Listen returns 0 on failure. The agent is stopped by hand because instance->front still
    // holds it after the refusal.
    if (!instance->front->Start() ||
        instance->front->Listen(node_.public_bind, static_cast<std::uint16_t>(mapping.w_port)) ==
            0) {
      instance->front->Stop();
      return port_taken;
    }
  } else if (protocol == "UDP") {
    instance->udp = std::make_shared<UdpSocket>(
        pool_.context(),
        [this, weak](const UdpDatagram* batch, std::size_t n) { OnUdpBatch(weak, batch, n); });
    if (instance->udp->Open(node_.public_bind, static_cast<std::uint16_t>(mapping.w_port)) == 0) {
      instance->udp->Close();
      return port_taken;
    }
  } else {
    if (!http_agent_ || !http_agent_->IsStarted()) return "本节点未开放 HTTP 映射";
    // The look-up and the write share one lock, so two mappings starting with the same host cannot
    // both get it.
    common::MutexLock lock(instances_mutex_);
    auto it = routes_.find(mapping.domain);
    if (it != routes_.end()) {
      auto other = it->second.lock();
      // A route whose instance is gone or closed does not block the host; it is overwritten below.
      if (other && !other->closed) return "该域名正在被其他映射使用";
    }
    routes_[mapping.domain] = instance;
  }
  return "";
}

// Ends a start whose time ran out. If the confirmation came first, the token is no longer found
// and nothing happens; otherwise the link is dropped with the instance.
void RelayNode::Impl::ExpireProvisional(const std::string& token) {
  InstancePtr instance = TakeProvisional(token);
  if (!instance) return;
  instance->closed = true;
  log_.Write(kNodeArea, "mapping " + std::to_string(instance->mapping.id) +
                            ": the start was not confirmed by its owner in time");
  if (auto link = instance->link.lock()) DropLink(link, "its start was not confirmed in time");
}

}  // namespace portlyn::server
