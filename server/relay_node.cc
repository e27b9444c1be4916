#include "server/relay_node.h"

#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/crypto.h"
#include "common/json_doc.h"
#include "common/text_codec.h"
#include "server/access_list.h"
#include "server/http_head.h"
#include "server/payload_codec.h"
#include "server/text_util.h"
#include "server/udp_socket.h"

namespace portlyn::server {

using common::JsonDoc;

namespace {

constexpr std::string_view kArea = "node";
constexpr std::string_view kHeartbeat = R"({"type":"heart"})";
constexpr std::size_t kPiece = 128 * 1024;       // plain bytes per pack towards a client
constexpr std::size_t kMaxHeldBytes = 1u << 20;  // a visitor's bytes before its link is paired
constexpr std::size_t kMaxHeldDatagrams = 64;
constexpr int kMaxQueuedPerLink = 256;
// Queued bytes after which the node gives freed memory back once they drained.
constexpr std::int64_t kTrimAfterBytes = 16 << 20;
constexpr std::int64_t kRefusedUdpMemoryMs = 10000;
// Link keys the node takes, and the longest visitor id it hands out.
constexpr std::size_t kMinLinkKey = 16;
constexpr std::size_t kMaxLinkKey = 256;
constexpr std::size_t kMaxWid = 64;
// Sealed values waiting for the private key; a further newcomer is closed.
constexpr std::size_t kMaxWaitingOpenings = 256;
// A node link that has not completed its handshake by then is closed.
constexpr std::int64_t kHandshakeTimeoutMs = 10000;

std::string NormaliseAddress(std::string address) {
  if (address.starts_with("::ffff:") && address.find('.') != std::string::npos) {
    address.erase(0, 7);
  }
  return address;
}

// Whether the mapping's public port could be bound now (bound and released at
// once), so that a start for a port held by something else is refused in the
// node's first answer. Only a numeric address is used; anything else passes.
bool PortLooksFree(const std::string& protocol, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = protocol == "UDP" ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return true;
  bool free = true;
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    free = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
    if (free && hints.ai_socktype == SOCK_STREAM) free = ::listen(fd, 1) == 0;
    ::close(fd);
  }
  freeaddrinfo(found);
  return free;
}

std::string ListMode(std::string_view wire_mode) {
  if (wire_mode == "黑名单") return "black";
  if (wire_mode == "白名单") return "white";
  return "";
}

}  // namespace

struct RelayNode::Link {
  net::ConnId id = 0;
  std::string ip;
  std::atomic<std::int64_t> last_seen_ms{0};
  std::atomic<bool> authed{false};
  std::atomic<bool> closed{false};
  std::atomic<int> queued{0};
  std::atomic<bool> gated{false};  // counted by the handshake gate
  std::int64_t connected_ms = 0;
  std::string key;          // written once before authed turns true
  InstancePtr instance;     // job thread only
  InstancePtr provisional;  // job thread only: a start waiting for its owner's report
};

struct RelayNode::Instance {
  std::string token;
  Mapping mapping;
  std::string account_name;
  std::string protocol;
  std::string line_name;
  PayloadCodec codec;
  std::weak_ptr<Link> link;
  std::int64_t confirm_deadline_ms = 0;  // while provisional
  std::shared_ptr<AccountBudget> budget;
  std::shared_ptr<net::TcpAgent> front;  // TCP mappings
  std::shared_ptr<UdpSocket> udp;        // UDP mappings
  std::atomic<bool> closed{false};

  std::mutex mutex;  // guards everything below
  Plan plan;
  AccessRules rules;
  bool announcing = false;  // false until the start reply has gone out
  std::vector<std::pair<VisitorPtr, std::string>> early;
  std::unordered_map<net::ConnId, VisitorPtr> front_visitors;  // TCP and HTTP
  std::unordered_map<std::string, VisitorPtr> udp_visitors;    // by "ip|port"
  std::unordered_map<std::string, std::int64_t> udp_refused;
  int active = 0;
};

struct RelayNode::Visitor {
  enum class Kind { kTcp, kUdp, kHttp };
  Kind kind = Kind::kTcp;
  InstancePtr instance;
  std::shared_ptr<net::TcpAgent> front_agent;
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
  std::atomic<bool> ready{false};
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> last_active_ms{0};
  std::atomic<std::int64_t> charged{0};  // bytes counted against the account's budget
  std::mutex mutex;                      // guards what is held before pairing, and counted
  std::string held;
  std::deque<std::string> held_datagrams;
  bool counted = false;
};

RelayNode::RelayNode(const ServerConfig& config, const NodeConfig& node, Storage& storage,
                     Logger& log, std::string node_private_pem)
    : config_(config),
      node_(node),
      storage_(storage),
      log_(log),
      private_pem_(std::move(node_private_pem)),
      opener_(std::make_unique<SealOpener>(private_pem_, kMaxWaitingOpenings)),
      link_gate_(config.handshakes_per_address),
      data_gate_(config.visitor_links_per_address) {}

RelayNode::~RelayNode() { Stop(); }

bool RelayNode::Start(Ports* ports) {
  storage_.RemoveInstancesOfNode(node_.id);
  storage_.RemovePendingStartsOfNode(node_.id);
  net::Options options;
  options.threads = node_.threads;

  net::Handlers link_handlers;
  link_handlers.on_connected = [this](net::ConnId id) { OnLinkConnected(id); };
  link_handlers.on_receive = [this](net::ConnId id, const std::uint8_t* d, std::size_t n) {
    OnLinkReceive(id, d, n);
  };
  link_handlers.on_close = [this](net::ConnId id, net::Op, int) { OnLinkClose(id); };
  link_agent_ = std::make_shared<net::TcpAgent>(true, options, std::move(link_handlers));

  net::Handlers data_handlers;
  data_handlers.on_connected = [this](net::ConnId id) { OnDataConnected(id); };
  data_handlers.on_receive = [this](net::ConnId id, const std::uint8_t* d, std::size_t n) {
    OnDataReceive(id, d, n);
  };
  data_handlers.on_close = [this](net::ConnId id, net::Op, int) { OnDataClose(id); };
  data_agent_ = std::make_shared<net::TcpAgent>(true, options, std::move(data_handlers));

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
      log_.Write(kArea, "cannot listen for " + std::string(what) + " on " + at.host + ":" +
                            std::to_string(at.port));
    }
    return port;
  };
  ports->link = listen(*link_agent_, node_.link_listen, "node links");
  ports->data = listen(*data_agent_, node_.data_listen, "visitor links");
  ports->http = listen(*http_agent_, node_.http_listen, "HTTP visitors");
  if (ports->link == 0 || ports->data == 0) {
    Stop();
    return false;
  }
  if (ports->http == 0) http_agent_->Stop();  // HTTP mappings are then refused
  data_port_ = node_.data_public_port ? node_.data_public_port : ports->data;
  http_port_ = node_.http_public_port ? node_.http_public_port : ports->http;
  started_ = true;
  storage_.SetNodeAddress(node_.id, node_.public_host,
                          node_.link_public_port ? node_.link_public_port : ports->link);
  timer_ = std::thread([this] { Housekeeping(); });
  log_.Write(kArea, "node " + node_.id + " ready: node links on port " +
                        std::to_string(ports->link) + ", visitor links on port " +
                        std::to_string(ports->data) + ", HTTP on port " +
                        std::to_string(ports->http));
  return true;
}

void RelayNode::Stop() {
  {
    std::lock_guard lock(timer_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  timer_cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  opener_->Stop();
  jobs_.Stop();
  if (link_agent_) link_agent_->Stop();
  if (http_agent_) http_agent_->Stop();
  std::vector<InstancePtr> all;
  {
    std::lock_guard lock(instances_mutex_);
    for (auto& [token, instance] : instances_) all.push_back(instance);
  }
  for (auto& instance : all) Teardown(instance, "the node stops");
  if (data_agent_) data_agent_->Stop();
  valve_.Stop();
  {
    std::lock_guard lock(links_mutex_);
    for (auto& [id, link] : links_) {
      link->instance.reset();
      link->provisional.reset();
    }
    links_.clear();
  }
  {
    std::lock_guard lock(pending_mutex_);
    pending_.clear();
  }
  {
    std::lock_guard lock(data_mutex_);
    data_links_.clear();
  }
  {
    std::lock_guard lock(http_mutex_);
    http_conns_.clear();
  }
  {
    std::lock_guard lock(instances_mutex_);
    provisional_.clear();
  }
  storage_.RemoveInstancesOfNode(node_.id);
  storage_.RemovePendingStartsOfNode(node_.id);
  if (started_) storage_.ClearNodeAddress(node_.id);
}

std::size_t RelayNode::InstanceCount() const {
  std::lock_guard lock(instances_mutex_);
  return instances_.size();
}

void RelayNode::CloseMapping(std::int64_t mapping_id) {
  jobs_.Post([this, mapping_id] {
    InstancePtr instance;
    {
      std::lock_guard lock(instances_mutex_);
      auto it = by_mapping_.find(mapping_id);
      if (it != by_mapping_.end()) instance = it->second;
    }
    if (instance) Teardown(instance, "closed by the control server");
  });
}

void RelayNode::OverrideNextVisitorAddress(std::int64_t mapping_id, std::string ip,
                                           std::uint16_t port) {
  std::lock_guard lock(override_mutex_);
  overrides_[mapping_id].emplace_back(std::move(ip), port);
}

bool RelayNode::TakeOverride(std::int64_t mapping_id, std::string* ip, std::uint16_t* port) {
  std::lock_guard lock(override_mutex_);
  auto it = overrides_.find(mapping_id);
  if (it == overrides_.end() || it->second.empty()) return false;
  *ip = it->second.front().first;
  *port = it->second.front().second;
  it->second.pop_front();
  return true;
}

// ---- Node links ----

RelayNode::LinkPtr RelayNode::FindLink(net::ConnId id) {
  std::lock_guard lock(links_mutex_);
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : it->second;
}

void RelayNode::DropLink(const LinkPtr& link, std::string_view why) {
  if (link->closed.exchange(true)) return;
  log_.Write(kArea, "closing node link " + std::to_string(link->id) + " (" + link->ip +
                        "): " + std::string(why));
  link_agent_->Disconnect(link->id, true);
}

void RelayNode::OnLinkConnected(net::ConnId id) {
  auto link = std::make_shared<Link>();
  link->id = id;
  link->last_seen_ms = NowSteadyMs();
  std::string address;
  std::uint16_t port = 0;
  link_agent_->RemoteAddress(id, &address, &port);
  link->ip = NormaliseAddress(address);
  link->connected_ms = link->last_seen_ms;
  {
    std::lock_guard lock(links_mutex_);
    links_[id] = link;
  }
  if (!link_gate_.Enter(link->ip)) {
    DropLink(link, "too many links of this address in their handshake");
    return;
  }
  link->gated = true;
}

void RelayNode::SendOnLink(const LinkPtr& link, const std::string& utf8_json) {
  if (link->closed) return;
  link_agent_->Send(link->id, common::TwoLayerCipher::Encrypt(common::Utf8ToGbk(utf8_json),
                                                              link->key, config_.round_constant));
}

void RelayNode::OnLinkReceive(net::ConnId id, const std::uint8_t* data, std::size_t len) {
  LinkPtr link = FindLink(id);
  if (!link || link->closed) return;
  link->last_seen_ms = NowSteadyMs();
  std::string_view bytes(reinterpret_cast<const char*>(data), len);
  if (!link->authed) {
    JsonDoc doc;
    if (!doc.ParseWire(bytes) || doc.GetText("type") != "auth") {
      DropLink(link, "the first message is not a handshake");
      return;
    }
    std::string ckey = doc.GetText("ckey");
    if (ckey.size() > opener_->MaxSealedText(kMaxLinkKey)) {
      DropLink(link, "the sealed key is longer than any link key");
      return;
    }
    // Nothing more is read from the link until its key is known.
    link_agent_->PauseReceive(id, true);
    if (!opener_->Open(std::move(ckey),
                       [this, link](std::string key) { FinishLinkAuth(link, key); })) {
      DropLink(link, "too many handshakes waiting");
    }
    return;
  }
  std::string text = common::TwoLayerCipher::Decrypt(bytes, link->key, config_.round_constant);
  if (text.empty()) {
    DropLink(link, "a pack that does not decrypt with the link key");
    return;
  }
  if (text == kHeartbeat) return;
  if (link->queued.fetch_add(1) >= kMaxQueuedPerLink) {
    DropLink(link, "too many messages waiting");
    return;
  }
  jobs_.Post([this, link, text = std::move(text)] {
    link->queued.fetch_sub(1);
    if (!link->closed) HandleLinkMessage(link, text);
  });
}

void RelayNode::FinishLinkAuth(const LinkPtr& link, const std::string& key) {
  if (link->closed) return;
  if (key.size() < kMinLinkKey || key.size() > kMaxLinkKey) {
    DropLink(link, "the link key does not open with the node key");
    return;
  }
  link->key = key;
  link->authed = true;
  if (link->gated.exchange(false)) link_gate_.Leave(link->ip);
  SendOnLink(link, R"({"type":"back auth"})");
  link_agent_->PauseReceive(link->id, false);
}

std::uint64_t RelayNode::SealedKeysOpened() const { return opener_->opened(); }

void RelayNode::OnLinkClose(net::ConnId id) {
  LinkPtr link;
  {
    std::lock_guard lock(links_mutex_);
    auto it = links_.find(id);
    if (it == links_.end()) return;
    link = it->second;
    links_.erase(it);
  }
  link->closed = true;
  if (link->gated.exchange(false)) link_gate_.Leave(link->ip);
  jobs_.Post([this, link] {
    if (link->provisional) TakeProvisional(link->provisional->token);
    if (link->instance) Teardown(link->instance, "its node link closed");
    link->instance.reset();
  });
}

void RelayNode::HandleLinkMessage(const LinkPtr& link, const std::string& text) {
  JsonDoc doc;
  if (!doc.ParseWire(text)) {
    DropLink(link, "a decrypted message that is not JSON");
    return;
  }
  const std::string type = doc.GetText("type");
  if (type == "start_nat") {
    StartInstance(link, text);
  } else if (type == "change_nat_info") {
    HandleChangeInfo(link, text);
  } else if (type == "getlist" || type == "setlist") {
    HandleList(link, text, type == "setlist");
  } else if (type.starts_with("back WSjoin_")) {
    // The client cannot take the visitor: close it at once.
    VisitorPtr visitor;
    {
      std::lock_guard lock(pending_mutex_);
      auto it = pending_.find(doc.GetText("wid"));
      if (it != pending_.end()) {
        visitor = it->second;
        pending_.erase(it);
      }
    }
    if (visitor) CloseVisitor(visitor, "the client refused it");
  } else if (type != "heart") {
    DropLink(link, "unknown message type \"" + type.substr(0, 40) + "\"");
  }
}

void RelayNode::StartInstance(const LinkPtr& link, const std::string& text) {
  JsonDoc doc;
  doc.ParseWire(text);
  const std::string name = doc.GetText("name");
  std::string nat_name = doc.GetText("nat_name");
  std::string protocol;
  auto refuse = [&](const std::string& msg) {
    JsonDoc r;
    r.SetText("type", "back start_nat");
    r.SetText("msg", msg);
    r.SetText("protocol", protocol);
    r.SetText("token", "");
    r.SetText("nat_name", nat_name);
    SendOnLink(link, r.Serialise());
    log_.Write(kArea, "start refused on node link " + std::to_string(link->id) + " (" +
                          name.substr(0, 40) + ", mapping " + doc.GetText("nnid").substr(0, 20) +
                          "): " + msg);
  };
  if (link->instance || link->provisional) return refuse("该连接已经启动了一个映射");
  auto mapping_id = ParseStrictInt(doc.GetText("nnid"), 1, INT64_MAX / 2);
  auto mapping = mapping_id ? storage_.FindMapping(*mapping_id) : std::nullopt;
  auto account = name.empty() ? std::nullopt : storage_.FindAccountByName(name);
  if (!mapping || !account || mapping->account_id != account->id) {
    return refuse("映射名称不存在");
  }
  protocol = mapping->protocol;
  nat_name = mapping->nat_name;
  if (account->status != 1) return refuse("账号已被停用，请联系管理员");
  const LineConfig* line = config_.FindLine(mapping->server, mapping->protocol);
  if (!line || line->node_id != node_.id) return refuse("该映射的线路不在本节点，请重新启动映射");
  // The grant is only looked at here: the start that the owner confirms takes it.
  if (!storage_.PeekStartGrant(account->id, node_.id, config_.bind_start_to_address ? link->ip : "",
                               NowEpochSeconds() * 1000)) {
    return refuse("映射启动未获授权，请重新启动映射");
  }
  Plan plan = storage_.PlanById(account->plan_id).value_or(Plan{});
  if (storage_.CountRunningMappings(account->id, mapping->id) >= plan.maxnat) {
    return refuse("启动映射数量已上限至最大");
  }
  bool running;
  {
    std::lock_guard lock(instances_mutex_);
    running = by_mapping_.contains(mapping->id);
  }
  if (protocol != "HTTP" && !running &&
      !PortLooksFree(protocol, node_.public_bind, mapping->w_port)) {
    return refuse("外网端口 " + std::to_string(mapping->w_port) +
                  " 已被占用，请更换外网端口后重试");
  }

  auto instance = std::make_shared<Instance>();
  instance->token = SecureToken(32);
  instance->mapping = *mapping;
  instance->account_name = account->name;
  instance->protocol = mapping->protocol;
  instance->line_name = line->name;
  instance->codec.compress = mapping->setting.find("compress") != std::string::npos;
  instance->codec.round_constant = config_.round_constant;
  if (mapping->setting.find("encrypt") != std::string::npos) instance->codec.key = SecureToken(32);
  instance->link = link;
  instance->plan = plan;
  instance->budget = BudgetOf(account->id);
  instance->rules.black_mode = mapping->setting.find("black") != std::string::npos;
  instance->rules.white_mode = mapping->setting.find("white") != std::string::npos;
  instance->rules.black = AccessList::Parse(storage_.GetAccessList(mapping->id, "black"));
  instance->rules.white = AccessList::Parse(storage_.GetAccessList(mapping->id, "white"));
  const bool unlimited =
      mapping->setting.find("fm=1") != std::string::npos && !line->fm_price.empty();
  instance->confirm_deadline_ms = NowSteadyMs() + config_.start_confirm_timeout_ms;
  if (!storage_.AddPendingStart(instance->token, mapping->id, account->id, node_.id,
                                NowEpochSeconds() * 1000 + config_.start_confirm_timeout_ms)) {
    return refuse("服务器内部错误，请稍后再试");
  }
  {
    std::lock_guard lock(instances_mutex_);
    provisional_[instance->token] = instance;
  }
  link->provisional = instance;

  JsonDoc r;
  r.SetText("type", "back start_nat");
  r.SetText("msg", "ok");
  r.SetText("protocol", protocol);
  r.SetText("token", instance->token);
  r.SetText("nat_name", mapping->nat_name);
  r.SetText("ip", node_.public_host);
  r.SetText("port", std::to_string(data_port_));
  r.SetText("wport", std::to_string(protocol == "HTTP" ? http_port_ : mapping->w_port));
  r.SetText("jd_port", std::to_string(data_port_));
  r.SetText("jd_con", std::to_string(plan.maxcon + 64));
  r.SetText("thread", std::to_string(node_.threads));
  r.SetText("compress", instance->codec.compress ? "1" : "0");
  r.SetText("encrypt", instance->codec.key);
  r.SetText("n_ip", mapping->n_ip);
  r.SetText("n_port", std::to_string(mapping->n_port));
  r.SetText("speed", std::to_string(plan.speed));
  r.SetText("buffer", std::to_string(plan.buffer));
  r.SetText("buffer_num", std::to_string(plan.buffer_num));
  r.SetText("jd_buffer", std::to_string(plan.jd_buffer));
  r.SetText("maxcon", std::to_string(plan.maxcon));
  r.SetText("nnid", std::to_string(mapping->id));
  r.SetText("fm", unlimited ? "1" : "0");
  SendOnLink(link, r.Serialise());
  log_.Write(kArea, "mapping " + std::to_string(mapping->id) + " of " + account->name +
                        " waits on node link " + std::to_string(link->id) +
                        " for its owner to confirm the start");
}

void RelayNode::ConfirmStart(const std::string& token, std::function<void()> done) {
  auto job = [this, token, done] {
    Activate(token);
    if (done) done();
  };
  if (!jobs_.Post(job) && done) done();
}

std::shared_ptr<RelayNode::AccountBudget> RelayNode::BudgetOf(std::int64_t account_id) {
  std::lock_guard lock(budgets_mutex_);
  for (auto it = budgets_.begin(); it != budgets_.end();) {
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

std::size_t RelayNode::ProvisionalCount() const {
  std::lock_guard lock(instances_mutex_);
  return provisional_.size();
}

RelayNode::InstancePtr RelayNode::TakeProvisional(const std::string& token) {
  InstancePtr instance;
  {
    std::lock_guard lock(instances_mutex_);
    auto it = provisional_.find(token);
    if (it == provisional_.end()) return nullptr;
    instance = it->second;
    provisional_.erase(it);
  }
  storage_.RemovePendingStart(token);
  if (auto link = instance->link.lock(); link && link->provisional == instance) {
    link->provisional.reset();
  }
  return instance;
}

void RelayNode::Activate(const std::string& token) {
  InstancePtr instance = TakeProvisional(token);
  if (!instance) return;  // expired, its link closed, or confirmed already
  LinkPtr link = instance->link.lock();
  if (!link || link->closed) return;
  const Mapping& mapping = instance->mapping;
  const std::string& protocol = instance->protocol;
  auto refuse = [&](const std::string& msg) {
    instance->closed = true;
    JsonDoc r;
    r.SetText("type", "back start_nat");
    r.SetText("msg", msg);
    r.SetText("protocol", protocol);
    r.SetText("token", "");
    r.SetText("nat_name", mapping.nat_name);
    SendOnLink(link, r.Serialise());
    log_.Write(kArea, "confirmed start of mapping " + std::to_string(mapping.id) +
                          " refused on node link " + std::to_string(link->id) + ": " + msg);
    if (!link->closed.exchange(true)) link_agent_->Disconnect(link->id, false);
  };
  if (!storage_.ConsumeStartGrant(mapping.account_id, node_.id,
                                  config_.bind_start_to_address ? link->ip : "",
                                  NowEpochSeconds() * 1000)) {
    return refuse("映射启动未获授权，请重新启动映射");
  }
  if (storage_.CountRunningMappings(mapping.account_id, mapping.id) >= instance->plan.maxnat) {
    return refuse("启动映射数量已上限至最大");
  }
  InstancePtr old;
  {
    std::lock_guard lock(instances_mutex_);
    if (auto it = by_mapping_.find(mapping.id); it != by_mapping_.end()) old = it->second;
  }
  if (old) Teardown(old, "the mapping was started again");

  std::weak_ptr<Instance> weak = instance;
  const std::string port_taken =
      "外网端口 " + std::to_string(mapping.w_port) + " 已被占用，请更换外网端口后重试";
  if (protocol == "TCP") {
    net::Options options;
    options.threads = node_.threads;
    options.max_connections = static_cast<std::size_t>(instance->plan.maxcon) + 64;
    net::Handlers handlers;
    handlers.on_connected = [this, weak](net::ConnId id) { OnFrontConnected(weak, id); };
    handlers.on_receive = [this, weak](net::ConnId id, const std::uint8_t* d, std::size_t n) {
      OnFrontReceive(weak, id, d, n);
    };
    handlers.on_close = [this, weak](net::ConnId id, net::Op, int) { OnFrontClose(weak, id); };
    instance->front = std::make_shared<net::TcpAgent>(false, options, std::move(handlers));
    if (!instance->front->Start() ||
        instance->front->Listen(node_.public_bind, static_cast<std::uint16_t>(mapping.w_port)) ==
            0) {
      instance->front->Stop();
      return refuse(port_taken);
    }
  } else if (protocol == "UDP") {
    instance->udp = std::make_shared<UdpSocket>(
        [this, weak](const std::string& ip, std::uint16_t port, const std::uint8_t* d,
                     std::size_t n) { OnUdpDatagram(weak, ip, port, d, n); });
    if (instance->udp->Open(node_.public_bind, static_cast<std::uint16_t>(mapping.w_port)) == 0) {
      instance->udp->Close();
      return refuse(port_taken);
    }
  } else {
    if (!http_agent_ || !http_agent_->IsStarted()) return refuse("本节点未开放 HTTP 映射");
    std::lock_guard lock(instances_mutex_);
    auto it = routes_.find(mapping.domain);
    if (it != routes_.end()) {
      auto other = it->second.lock();
      if (other && !other->closed) return refuse("该域名正在被其他映射使用");
    }
    routes_[mapping.domain] = instance;
  }

  InstanceRow row{instance->token,     mapping.id, mapping.account_id, node_.id,
                  instance->line_name, protocol,   NowEpochSeconds()};
  if (!storage_.AddInstance(row)) {
    if (instance->front) instance->front->Stop();
    if (instance->udp) instance->udp->Close();
    {
      std::lock_guard lock(instances_mutex_);
      routes_.erase(mapping.domain);
    }
    return refuse("服务器内部错误，请稍后再试");
  }
  {
    std::lock_guard lock(instances_mutex_);
    instances_[instance->token] = instance;
    by_mapping_[mapping.id] = instance;
  }
  link->instance = instance;

  std::vector<std::pair<VisitorPtr, std::string>> early;
  {
    std::lock_guard lock(instance->mutex);
    instance->announcing = true;
    early.swap(instance->early);
  }
  for (auto& [visitor, status] : early) Announce(instance, visitor, status);
  log_.Write(kArea, "mapping " + std::to_string(mapping.id) + " of " + instance->account_name +
                        " started on node link " + std::to_string(link->id) + ": " + protocol +
                        " " +
                        (protocol == "HTTP" ? mapping.domain : std::to_string(mapping.w_port)) +
                        (instance->codec.compress ? ", compressed" : "") +
                        (instance->codec.key.empty() ? "" : ", encrypted"));
}

void RelayNode::ExpireProvisional(const std::string& token) {
  InstancePtr instance = TakeProvisional(token);
  if (!instance) return;
  instance->closed = true;
  log_.Write(kArea, "mapping " + std::to_string(instance->mapping.id) +
                        ": the start was not confirmed by its owner in time");
  if (auto link = instance->link.lock()) DropLink(link, "its start was not confirmed in time");
}

void RelayNode::HandleChangeInfo(const LinkPtr& link, const std::string& text) {
  JsonDoc doc;
  doc.ParseWire(text);
  InstancePtr instance = link->instance;
  if (!instance || doc.GetText("nat_token") != instance->token) return;
  auto account = storage_.AccountById(instance->mapping.account_id);
  if (!account) return;
  Plan plan = storage_.PlanById(account->plan_id).value_or(Plan{});
  {
    std::lock_guard lock(instance->mutex);
    instance->plan = plan;
  }
  JsonDoc r;
  r.SetText("type", "back change_nat_info");
  r.SetText("nat_token", instance->token);
  r.SetText("speed", std::to_string(plan.speed));
  r.SetText("maxcon", std::to_string(plan.maxcon));
  r.SetText("buffer", std::to_string(plan.buffer));
  r.SetText("buffer_num", std::to_string(plan.buffer_num));
  r.SetText("jd_buffer", std::to_string(plan.jd_buffer));
  SendOnLink(link, r.Serialise());
}

void RelayNode::HandleList(const LinkPtr& link, const std::string& text, bool set) {
  JsonDoc doc;
  doc.ParseWire(text);
  InstancePtr own = link->instance;
  const std::string wire_mode = doc.GetText("mode");
  const std::string mode = ListMode(wire_mode);
  auto mapping_id = ParseStrictInt(doc.GetText("nnid"), 1, INT64_MAX / 2);
  auto mapping = mapping_id ? storage_.FindMapping(*mapping_id) : std::nullopt;
  if (!own || mode.empty() || !mapping || mapping->account_id != own->mapping.account_id) {
    log_.Write(kArea, "node link " + std::to_string(link->id) + ": list request for mapping " +
                          doc.GetText("nnid").substr(0, 20) + " ignored (not this account's)");
    return;
  }
  std::string list_text;
  if (set) {
    list_text = doc.GetText("text");
    if (list_text.size() > kMaxAccessListBytes) {
      log_.Write(kArea, "node link " + std::to_string(link->id) + ": list too large, ignored");
      return;
    }
    if (!storage_.SetAccessList(mapping->id, mode, list_text)) return;
  } else {
    list_text = storage_.GetAccessList(mapping->id, mode);
  }
  AccessList list = AccessList::Parse(list_text);
  if (set) {
    InstancePtr running;
    {
      std::lock_guard lock(instances_mutex_);
      if (auto it = by_mapping_.find(mapping->id); it != by_mapping_.end()) running = it->second;
    }
    if (running) {
      std::lock_guard lock(running->mutex);
      (mode == "black" ? running->rules.black : running->rules.white) = list;
    }
  }
  JsonDoc r;
  r.SetText("type", set ? "back setlist" : "back getlist");
  if (!set) r.SetText("text", list_text);
  r.SetText("mode", wire_mode);
  r.SetText("num1", std::to_string(list.address_count()));
  r.SetText("num2", std::to_string(list.keyword_count()));
  SendOnLink(link, r.Serialise());
}

void RelayNode::Teardown(const InstancePtr& instance, std::string_view why) {
  if (instance->closed.exchange(true)) return;
  {
    std::lock_guard lock(instances_mutex_);
    if (auto it = instances_.find(instance->token);
        it != instances_.end() && it->second == instance) {
      instances_.erase(it);
    }
    if (auto it = by_mapping_.find(instance->mapping.id);
        it != by_mapping_.end() && it->second == instance) {
      by_mapping_.erase(it);
    }
    if (auto it = routes_.find(instance->mapping.domain); it != routes_.end()) {
      auto other = it->second.lock();
      if (!other || other == instance) routes_.erase(it);
    }
  }
  // Stopping the listener raises the close of every TCP visitor.
  if (instance->front) instance->front->Stop();
  if (instance->udp) instance->udp->Close();
  std::vector<VisitorPtr> rest;
  {
    std::lock_guard lock(instance->mutex);
    for (auto& [id, v] : instance->front_visitors) rest.push_back(v);
    for (auto& [key, v] : instance->udp_visitors) rest.push_back(v);
    for (auto& [v, status] : instance->early) rest.push_back(v);
    instance->early.clear();
  }
  for (auto& v : rest) CloseVisitor(v, "the mapping stopped");
  storage_.RemoveInstance(instance->token);
  if (auto link = instance->link.lock()) {
    if (!link->closed) DropLink(link, "its mapping was closed");
  }
  log_.Write(kArea,
             "mapping " + std::to_string(instance->mapping.id) + " stopped: " + std::string(why));
}

// ---- Visitors ----

std::string RelayNode::Admission(const InstancePtr& instance, const std::string& ip) {
  const std::string location = LocationOfAddress(ip);
  std::lock_guard lock(instance->mutex);
  if (instance->closed) return "映射已停止";
  std::string refusal = AccessRefusal(instance->rules, ip, location);
  if (!refusal.empty()) return refusal;
  if (instance->active >= instance->plan.maxcon) {
    return "连接数已达上限（" + std::to_string(instance->plan.maxcon) + "），已拒绝连接";
  }
  ++instance->active;
  return "";
}

void RelayNode::Announce(const InstancePtr& instance, const VisitorPtr& visitor,
                         const std::string& status) {
  {
    std::lock_guard lock(instance->mutex);
    if (!instance->announcing) {
      instance->early.emplace_back(visitor, status);
      return;
    }
  }
  LinkPtr link = instance->link.lock();
  if (!link) return;
  JsonDoc doc;
  doc.SetText("type", "WSjoin_" + instance->protocol);
  doc.SetText("token", instance->token);
  doc.SetText("ip", visitor->ip);
  doc.SetText("port", std::to_string(visitor->port));
  doc.SetText("location", LocationOfAddress(visitor->ip));
  doc.SetText("time", NowDateTimeText());
  doc.SetText("wsocket", std::to_string(visitor->handle));
  doc.SetText("wid", status.empty() ? visitor->wid : std::string());
  doc.SetText("status", status);
  int jd_buffer;
  {
    std::lock_guard lock(instance->mutex);
    jd_buffer = instance->plan.jd_buffer;
  }
  doc.SetText("jd_buffer", std::to_string(jd_buffer));
  SendOnLink(link, doc.Serialise());
}

void RelayNode::PrepareVisitor(const InstancePtr& instance, const VisitorPtr& v) {
  if (!TakeOverride(instance->mapping.id, &v->ip, &v->port)) {
    v->ip = v->real_ip;
    v->port = v->real_port;
  }
  v->last_active_ms = NowSteadyMs();
}

void RelayNode::AdmitVisitor(const InstancePtr& instance, const VisitorPtr& v) {
  std::string status = Admission(instance, v->ip);
  if (!status.empty()) {
    log_.Write(kArea, "mapping " + std::to_string(instance->mapping.id) + ": visitor " + v->ip +
                          ":" + std::to_string(v->port) + " turned away: " + status);
    Announce(instance, v, status);
    if (v->kind == Visitor::Kind::kUdp) {
      std::lock_guard lock(instance->mutex);
      instance->udp_refused[v->udp_key] = NowSteadyMs() + kRefusedUdpMemoryMs;
    }
    if (v->kind == Visitor::Kind::kHttp) {
      v->front_agent->Send(v->front_id,
                           HttpErrorResponse(403, "Forbidden", "portlyn: access refused\n"));
    }
    CloseVisitor(v, "turned away");
    return;
  }
  {
    std::lock_guard lock(v->mutex);
    v->counted = true;
  }
  v->wid = SecureToken(32);
  v->deadline_ms = NowSteadyMs() + config_.wid_timeout_ms;
  {
    std::lock_guard lock(pending_mutex_);
    pending_[v->wid] = v;
  }
  Announce(instance, v, "");
}

void RelayNode::ForwardToClient(const VisitorPtr& v, const std::uint8_t* data, std::size_t len) {
  if (!v->ready.load(std::memory_order_acquire)) {
    std::lock_guard lock(v->mutex);
    if (!v->ready.load(std::memory_order_relaxed)) {
      if (v->kind == Visitor::Kind::kUdp) {
        if (v->held_datagrams.size() < kMaxHeldDatagrams) {
          v->held_datagrams.emplace_back(reinterpret_cast<const char*>(data), len);
        }
      } else if (v->held.size() + len <= kMaxHeldBytes) {
        v->held.append(reinterpret_cast<const char*>(data), len);
      }
      return;
    }
  }
  const net::ConnId data_id = v->data_id.load();
  const PayloadCodec& codec = v->instance->codec;
  if (v->kind == Visitor::Kind::kUdp) {
    // A datagram is one pack; when the client's link is backed up, drop it as UDP may.
    if (data_agent_->PendingSendBytes(data_id) > kHighWaterBytes) return;
    std::string_view plain(reinterpret_cast<const char*>(data),
                           std::min(len, net::kMaxPackBody - 4096));
    if (codec.active()) {
      std::string wire = codec.Encode(plain);
      if (!wire.empty()) data_agent_->Send(data_id, wire);
    } else {
      data_agent_->Send(data_id, plain);
    }
    bytes_to_clients_ += len;
    return;
  }
  if (codec.active()) {
    for (const std::string& wire :
         codec.EncodeChunk(std::string_view(reinterpret_cast<const char*>(data), len), kPiece)) {
      if (wire.empty() || !data_agent_->Send(data_id, wire)) return;  // the link is gone
    }
  } else {
    for (std::size_t offset = 0; offset < len; offset += kPiece) {
      std::size_t n = std::min(kPiece, len - offset);
      // The visitor link is gone; its close ends the pair.
      if (!data_agent_->Send(data_id, data + offset, n)) return;
    }
  }
  bytes_to_clients_ += len;
  valve_.Check(v->front_agent, v->front_id, data_agent_, data_id);
}

std::int64_t RelayNode::Charge(const VisitorPtr& v) {
  AccountBudget& budget = *v->instance->budget;
  const std::int64_t now =
      v->closed || !v->front_agent
          ? 0
          : static_cast<std::int64_t>(v->front_agent->PendingSendBytes(v->front_id));
  std::int64_t delta = now - v->charged.exchange(now);
  // A close that ran meanwhile has released the charge: take back what was added.
  if (v->closed) delta -= v->charged.exchange(0);
  queued_total_ += delta;
  return budget.queued += delta;
}

std::size_t RelayNode::QueuedTowardsVisitors() const {
  std::vector<InstancePtr> all;
  {
    std::lock_guard lock(instances_mutex_);
    for (auto& [token, instance] : instances_) all.push_back(instance);
  }
  std::size_t total = 0;
  for (auto& instance : all) {
    std::lock_guard lock(instance->mutex);
    for (auto& [id, v] : instance->front_visitors) total += v->front_agent->PendingSendBytes(id);
  }
  return total;
}

void RelayNode::CloseVisitor(const VisitorPtr& v, std::string_view why) {
  if (v->closed.exchange(true)) return;
  InstancePtr instance = v->instance;
  const std::int64_t charged = v->charged.exchange(0);
  instance->budget->queued -= charged;
  queued_total_ -= charged;
  bool counted;
  {
    std::lock_guard lock(v->mutex);
    counted = v->counted;
  }
  {
    std::lock_guard lock(instance->mutex);
    if (v->kind == Visitor::Kind::kUdp) {
      if (auto it = instance->udp_visitors.find(v->udp_key);
          it != instance->udp_visitors.end() && it->second == v) {
        instance->udp_visitors.erase(it);
      }
    } else if (auto it = instance->front_visitors.find(v->front_id);
               it != instance->front_visitors.end() && it->second == v) {
      instance->front_visitors.erase(it);
    }
    if (counted) --instance->active;
  }
  if (!v->wid.empty()) {
    std::lock_guard lock(pending_mutex_);
    if (auto it = pending_.find(v->wid); it != pending_.end() && it->second == v)
      pending_.erase(it);
  }
  if (net::ConnId data_id = v->data_id.load()) data_agent_->Disconnect(data_id, false);
  if (v->front_agent) v->front_agent->Disconnect(v->front_id, false);
  if (counted && why != "the mapping stopped") {
    log_.Write(kArea, "mapping " + std::to_string(instance->mapping.id) + ": visitor " + v->ip +
                          ":" + std::to_string(v->port) + " left (" + std::string(why) + ")");
  }
}

void RelayNode::OnFrontConnected(const std::weak_ptr<Instance>& weak, net::ConnId id) {
  InstancePtr instance = weak.lock();
  if (!instance) return;
  if (instance->closed) {
    instance->front->Disconnect(id, true);
    return;
  }
  // Nothing is read until the client's visitor link is paired.
  instance->front->PauseReceive(id, true);
  auto v = std::make_shared<Visitor>();
  v->kind = Visitor::Kind::kTcp;
  v->instance = instance;
  v->front_agent = instance->front;
  v->front_id = id;
  v->handle = id;
  instance->front->RemoteAddress(id, &v->real_ip, &v->real_port);
  v->real_ip = NormaliseAddress(v->real_ip);
  PrepareVisitor(instance, v);
  {
    std::lock_guard lock(instance->mutex);
    instance->front_visitors[id] = v;
  }
  AdmitVisitor(instance, v);
}

void RelayNode::OnFrontReceive(const std::weak_ptr<Instance>& weak, net::ConnId id,
                               const std::uint8_t* data, std::size_t len) {
  InstancePtr instance = weak.lock();
  if (!instance) return;
  VisitorPtr v;
  {
    std::lock_guard lock(instance->mutex);
    auto it = instance->front_visitors.find(id);
    if (it == instance->front_visitors.end()) return;
    v = it->second;
  }
  ForwardToClient(v, data, len);
}

void RelayNode::OnFrontClose(const std::weak_ptr<Instance>& weak, net::ConnId id) {
  InstancePtr instance = weak.lock();
  if (!instance) return;
  VisitorPtr v;
  {
    std::lock_guard lock(instance->mutex);
    auto it = instance->front_visitors.find(id);
    if (it == instance->front_visitors.end()) return;
    v = it->second;
  }
  CloseVisitor(v, "the visitor closed");
}

void RelayNode::OnUdpDatagram(const std::weak_ptr<Instance>& weak, const std::string& raw_ip,
                              std::uint16_t port, const std::uint8_t* data, std::size_t len) {
  InstancePtr instance = weak.lock();
  if (!instance || instance->closed) return;
  std::string ip = NormaliseAddress(raw_ip);
  std::string key = ip + "|" + std::to_string(port);
  VisitorPtr v;
  {
    std::lock_guard lock(instance->mutex);
    if (auto it = instance->udp_visitors.find(key); it != instance->udp_visitors.end()) {
      v = it->second;
    } else {
      auto refused = instance->udp_refused.find(key);
      if (refused != instance->udp_refused.end()) {
        if (refused->second > NowSteadyMs()) return;
        instance->udp_refused.erase(refused);
      }
    }
  }
  if (!v) {
    v = std::make_shared<Visitor>();
    v->kind = Visitor::Kind::kUdp;
    v->instance = instance;
    v->handle = next_udp_handle_++;
    v->real_ip = ip;
    v->real_port = port;
    v->udp_key = key;
    PrepareVisitor(instance, v);
    {
      std::lock_guard lock(instance->mutex);
      instance->udp_visitors[key] = v;
    }
    AdmitVisitor(instance, v);
    if (v->closed) return;
  }
  v->last_active_ms = NowSteadyMs();
  ForwardToClient(v, data, len);
}

// ---- Visitor links ----

void RelayNode::OnDataConnected(net::ConnId id) {
  std::string address;
  std::uint16_t port = 0;
  data_agent_->RemoteAddress(id, &address, &port);
  address = NormaliseAddress(address);
  if (!data_gate_.Enter(address)) {
    log_.Write(kArea, "visitor link " + std::to_string(id) + " from " + address +
                          " closed: too many links of this address without a visitor id");
    data_agent_->Disconnect(id, true);
    return;
  }
  std::lock_guard lock(data_mutex_);
  DataLink& link = data_links_[id];
  link.connected_ms = NowSteadyMs();
  link.address = std::move(address);
}

void RelayNode::LeaveDataGate(net::ConnId id) {
  std::string address;
  {
    std::lock_guard lock(data_mutex_);
    auto it = data_links_.find(id);
    if (it == data_links_.end() || it->second.address.empty()) return;
    address.swap(it->second.address);
  }
  data_gate_.Leave(address);
}

void RelayNode::Pair(net::ConnId data_id, const VisitorPtr& v) {
  v->data_id = data_id;
  // Flush what arrived before the link, then switch to direct relaying.
  while (true) {
    std::string held;
    std::deque<std::string> datagrams;
    {
      std::lock_guard lock(v->mutex);
      if (v->held.empty() && v->held_datagrams.empty()) {
        v->ready.store(true, std::memory_order_release);
        break;
      }
      held.swap(v->held);
      datagrams.swap(v->held_datagrams);
    }
    const PayloadCodec& codec = v->instance->codec;
    for (const auto& d : datagrams) {
      data_agent_->Send(data_id, codec.active() ? codec.Encode(d) : d);
    }
    if (codec.active()) {
      for (const std::string& wire : codec.EncodeChunk(held, kPiece))
        data_agent_->Send(data_id, wire);
    } else {
      for (std::size_t offset = 0; offset < held.size(); offset += kPiece) {
        data_agent_->Send(data_id, std::string_view(held).substr(offset, kPiece));
      }
    }
    bytes_to_clients_ += held.size();
  }
  if (v->front_agent) v->front_agent->PauseReceive(v->front_id, false);
}

void RelayNode::OnDataReceive(net::ConnId id, const std::uint8_t* data, std::size_t len) {
  VisitorPtr v;
  {
    std::lock_guard lock(data_mutex_);
    auto it = data_links_.find(id);
    if (it == data_links_.end()) return;
    v = it->second.visitor;
  }
  std::string_view bytes(reinterpret_cast<const char*>(data), len);
  if (!v) {
    // The first pack names the visitor: its wid sealed with the node key. Nothing
    // more is read from the link until it is opened.
    if (len > opener_->MaxSealedText(kMaxWid)) {
      NameVisitorLink(id, std::string());
      return;
    }
    data_agent_->PauseReceive(id, true);
    if (!opener_->Open(std::string(bytes),
                       [this, id](std::string wid) { NameVisitorLink(id, wid); })) {
      log_.Write(kArea, "visitor link " + std::to_string(id) + " closed: too many waiting");
      data_agent_->Disconnect(id, true);
    }
    return;
  }
  if (v->closed) return;
  const PayloadCodec& codec = v->instance->codec;
  std::optional<std::string> decoded;
  if (codec.active()) {
    decoded = codec.Decode(bytes);
    if (!decoded) {
      log_.Write(kArea, "visitor link " + std::to_string(id) +
                            " closed: a pack that does not decode with the mapping's transforms");
      CloseVisitor(v, "a pack that does not decode");
      return;
    }
    bytes = *decoded;
  }
  bytes_to_visitors_ += bytes.size();
  if (v->kind == Visitor::Kind::kUdp) {
    v->last_active_ms = NowSteadyMs();
    if (v->instance->udp) v->instance->udp->SendTo(v->real_ip, v->real_port, bytes);
    return;
  }
  v->front_agent->Send(v->front_id, bytes);
  // Inflated bytes count: towards this visitor, and across the account's visitors.
  const auto limit = static_cast<std::int64_t>(config_.account_queue_budget);
  if (Charge(v) > limit) {
    valve_.Hold(data_agent_, id, [this, v, limit] { return v->closed || Charge(v) <= limit / 2; });
    return;
  }
  valve_.Check(data_agent_, id, v->front_agent, v->front_id);
}

void RelayNode::NameVisitorLink(net::ConnId id, const std::string& wid) {
  LeaveDataGate(id);
  VisitorPtr v;
  {
    std::lock_guard lock(pending_mutex_);
    if (auto it = pending_.find(wid); !wid.empty() && it != pending_.end()) {
      v = it->second;
      pending_.erase(it);
    }
  }
  if (!v || v->closed) {
    std::string address;
    std::uint16_t port = 0;
    data_agent_->RemoteAddress(id, &address, &port);
    log_.Write(kArea, "visitor link " + std::to_string(id) + " from " + NormaliseAddress(address) +
                          " closed: it presented an unknown or expired visitor id");
    data_agent_->Disconnect(id, true);
    return;
  }
  {
    std::lock_guard lock(data_mutex_);
    auto it = data_links_.find(id);
    if (it == data_links_.end()) {
      CloseVisitor(v, "its visitor link closed");
      return;
    }
    it->second.visitor = v;
  }
  Pair(id, v);
  if (v->closed) {
    data_agent_->Disconnect(id, false);
    return;
  }
  data_agent_->PauseReceive(id, false);
}

void RelayNode::OnDataClose(net::ConnId id) {
  VisitorPtr v;
  std::string gated;
  {
    std::lock_guard lock(data_mutex_);
    auto it = data_links_.find(id);
    if (it == data_links_.end()) return;
    v = std::move(it->second.visitor);
    gated = std::move(it->second.address);
    data_links_.erase(it);
  }
  if (!gated.empty()) data_gate_.Leave(gated);
  if (v) CloseVisitor(v, "its visitor link closed");
}

// ---- Shared HTTP port ----

void RelayNode::OnHttpConnected(net::ConnId id) {
  std::lock_guard lock(http_mutex_);
  http_conns_[id].since_ms = NowSteadyMs();
}

void RelayNode::OnHttpReceive(net::ConnId id, const std::uint8_t* data, std::size_t len) {
  VisitorPtr v;
  std::string head;
  {
    std::lock_guard lock(http_mutex_);
    auto it = http_conns_.find(id);
    if (it == http_conns_.end()) return;
    v = it->second.visitor;
    if (!v) {
      it->second.head.append(reinterpret_cast<const char*>(data), len);
      head = it->second.head;
    }
  }
  if (v) {
    ForwardToClient(v, data, len);
    return;
  }
  std::string host;
  auto reply_and_close = [&](int status, std::string_view reason, std::string_view body) {
    http_agent_->Send(id, HttpErrorResponse(status, reason, body));
    http_agent_->Disconnect(id, false);
  };
  switch (ReadHttpHost(head, &host)) {
    case HeadState::kNeedMore:
      return;
    case HeadState::kBad:
      return reply_and_close(400, "Bad Request", "portlyn: not an HTTP request\n");
    case HeadState::kTooLarge:
      return reply_and_close(431, "Request Header Fields Too Large", "portlyn: head too large\n");
    case HeadState::kComplete:
      break;
  }
  InstancePtr instance;
  {
    std::lock_guard lock(instances_mutex_);
    if (auto it = routes_.find(host); it != routes_.end()) instance = it->second.lock();
  }
  if (!instance || instance->closed) {
    return reply_and_close(404, "Not Found", "portlyn: no mapping is bound to this host\n");
  }
  http_agent_->PauseReceive(id, true);
  v = std::make_shared<Visitor>();
  v->kind = Visitor::Kind::kHttp;
  v->instance = instance;
  v->front_agent = http_agent_;
  v->front_id = id;
  v->handle = id;
  v->held = std::move(head);
  http_agent_->RemoteAddress(id, &v->real_ip, &v->real_port);
  v->real_ip = NormaliseAddress(v->real_ip);
  PrepareVisitor(instance, v);
  {
    std::lock_guard lock(http_mutex_);
    auto it = http_conns_.find(id);
    if (it == http_conns_.end()) return;
    it->second.visitor = v;
    it->second.head.clear();
  }
  {
    std::lock_guard lock(instance->mutex);
    instance->front_visitors[id] = v;
  }
  AdmitVisitor(instance, v);
}

void RelayNode::OnHttpClose(net::ConnId id) {
  VisitorPtr v;
  {
    std::lock_guard lock(http_mutex_);
    auto it = http_conns_.find(id);
    if (it == http_conns_.end()) return;
    v = std::move(it->second.visitor);
    http_conns_.erase(it);
  }
  if (v) CloseVisitor(v, "the visitor closed");
}

// ---- Time-outs ----

void RelayNode::Housekeeping() {
  std::unique_lock lock(timer_mutex_);
  while (!stopping_) {
    timer_cv_.wait_for(lock, std::chrono::milliseconds(200));
    if (stopping_) break;
    lock.unlock();
    const std::int64_t now = NowSteadyMs();

    std::vector<LinkPtr> silent;
    {
      std::lock_guard l(links_mutex_);
      for (auto& [id, link] : links_) {
        if (now - link->last_seen_ms.load() > config_.node_heartbeat_timeout_ms ||
            (!link->authed && now - link->connected_ms > kHandshakeTimeoutMs)) {
          silent.push_back(link);
        }
      }
    }
    for (auto& link : silent) DropLink(link, "silent for too long");

    // Provisional starts: confirmed by a control server in another process (seen
    // in the database) or out of time.
    std::vector<std::pair<std::string, bool>> waiting;
    {
      std::lock_guard l(instances_mutex_);
      for (auto& [token, instance] : provisional_) {
        waiting.emplace_back(token, instance->confirm_deadline_ms < now);
      }
    }
    for (auto& [token, late] : waiting) {
      if (late) {
        jobs_.Post([this, token] { ExpireProvisional(token); });
      } else if (storage_.IsPendingStartConfirmed(token)) {
        jobs_.Post([this, token] { Activate(token); });
      }
    }

    std::vector<VisitorPtr> late;
    {
      std::lock_guard l(pending_mutex_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second->deadline_ms < now) {
          late.push_back(it->second);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& v : late) CloseVisitor(v, "the client did not open its visitor link in time");

    std::vector<net::ConnId> unnamed;
    {
      std::lock_guard l(data_mutex_);
      for (auto& [id, link] : data_links_) {
        if (!link.visitor && now - link.connected_ms > config_.wid_timeout_ms) {
          unnamed.push_back(id);
        }
      }
    }
    for (auto id : unnamed) {
      log_.Write(kArea, "visitor link " + std::to_string(id) + " closed: no visitor id in time");
      data_agent_->Disconnect(id, true);
    }

    std::vector<net::ConnId> slow;
    {
      std::lock_guard l(http_mutex_);
      for (auto& [id, c] : http_conns_) {
        if (!c.visitor && now - c.since_ms > config_.http_head_timeout_ms) slow.push_back(id);
      }
    }
    for (auto id : slow) {
      http_agent_->Send(id, HttpErrorResponse(408, "Request Timeout", "portlyn: too slow\n"));
      http_agent_->Disconnect(id, false);
    }

    std::vector<InstancePtr> udp_instances;
    std::vector<InstancePtr> running;
    {
      std::lock_guard l(instances_mutex_);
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
        std::lock_guard l(instance->mutex);
        for (auto& [id, v] : instance->front_visitors) {
          if (v->charged.load() != 0) charged.push_back(v);
        }
      }
      for (auto& v : charged) Charge(v);
    }
    // After a burst, the memory its queues held goes back to the system.
    queued_peak_ = std::max(queued_peak_, queued_total_.load());
    if (queued_peak_ > kTrimAfterBytes && queued_total_.load() < kTrimAfterBytes / 16) {
      queued_peak_ = 0;
      malloc_trim(0);
    }
    for (auto& instance : udp_instances) {
      std::vector<VisitorPtr> idle;
      {
        std::lock_guard l(instance->mutex);
        for (auto& [key, v] : instance->udp_visitors) {
          if (now - v->last_active_ms.load() > config_.udp_idle_timeout_ms) idle.push_back(v);
        }
        for (auto it = instance->udp_refused.begin(); it != instance->udp_refused.end();) {
          it = it->second < now ? instance->udp_refused.erase(it) : std::next(it);
        }
      }
      for (auto& v : idle) CloseVisitor(v, "idle");
    }
    lock.lock();
  }
}

}  // namespace portlyn::server
