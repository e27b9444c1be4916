/*
 * Drives a mapping through start, run, stop and reconnect by way of per-mapping text states in the
 * client's store. StartMapping asks for a node address, NodeAddressReply opens and registers the
 * link, and OnLinkClosed tears the instance down and settles the state as idle or reconnecting.
 * The monitor thread turns reconnecting rows back into StartMapping calls, so a restart only sets
 * a mark and closes the link. State writes go through WithRow under the model lock, while mutex_
 * covers the request queues and link tokens. Create must run before Start, which uses the link
 * agent made there.
 */
#include "engine/lifecycle.h"

#include <ctime>

#include "app/key_file.h"
#include "app/log_writer.h"
#include "common/crypto.h"
#include "common/json_doc.h"
#include "common/text_codec.h"
#include "control/mapping_commands.h"
#include "engine/descriptor_budget.h"
#include "mapping/run_state.h"

namespace portlyn::engine {
namespace {

using mapping::kAutomatic;
using mapping::kFetching;
using mapping::kIdle;
using mapping::kLinkRegistry;
using mapping::kManual;
using mapping::kNatId;
using mapping::kNatInfo;
using mapping::kNatPack;
using mapping::kNatStatus;
using mapping::kNatToken;
using mapping::kQuickRestart;
using mapping::kRecon;
using mapping::kReconnecting;
using mapping::kStarted;
using mapping::kStarting;
using mapping::kStartMode;
using mapping::StateKey;

bool IsIdle(std::string_view status) { return status.empty() || status == kIdle; }
bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
std::uint64_t LinkOf(std::string_view text) {
  const std::int64_t id = common::TextToInt(text);
  return id > 0 ? static_cast<std::uint64_t>(id) : 0;
}
// Key of the reverse record from a link to its mapping, written in NodeAddressReply; link events
// carry only the link's number and find the mapping through it.
std::string RegistryKey(std::uint64_t link) {
  return std::string(kLinkRegistry) + std::to_string(link);
}

// Requests whose reply never came are forgotten after this time.
constexpr auto kPendingLifetime = std::chrono::minutes(2);

}  // namespace

EngineLifecycle::EngineLifecycle(app::Client& client, control::ControlChannel& channel,
                                 mapping::MappingList& list, LifecycleOptions options)
    : client_(client), channel_(channel), list_(list), options_(options) {}

// The order matters: the monitor reads links_ and may start mappings, so it is joined before the
// links stop, and engine_ and links_ are destroyed only after that.
EngineLifecycle::~EngineLifecycle() {
  if (before_stop_) before_stop_();
  {
    // The flag changes under the mutex WaitMonitor holds while it tests it, so the wake cannot
    // fall between that test and the wait.
    common::MutexLock lock(monitor_mutex_);
    monitor_stop_ = true;
  }
  monitor_wake_.NotifyAll();
  if (monitor_.joinable()) monitor_.join();
  // Link events still find the engine while the links close.
  if (links_) links_->Stop();
  engine_.reset();
  links_.reset();
}

// ---- Component ----

void EngineLifecycle::Create() {
  client_.SetNodeMessageHandler(
      [this](std::uint32_t link, const std::string& text) { NodeMessageHandler(link, text); });
  NodeLinkAgent::Events events;
  events.connected = [this](net::ConnId id) { OnLinkConnected(id); };
  events.message = [this](net::ConnId id, std::string text) { OnLinkMessage(id, std::move(text)); };
  events.closed = [this](net::ConnId id, net::Op op, int error) { OnLinkClosed(id, op, error); };
  links_ = std::make_unique<NodeLinkAgent>(client_.node_link_key(), std::move(events),
                                           client_.shutdown_flag(), options_.heartbeat_tick);
}

void EngineLifecycle::Start() {
  app::KeyFileText node_key = app::ReadKeyFile(client_.service().node_key_file, "节点公钥");
  // Without it no node link can be verified: said plainly, the path and the reason.
  if (!node_key.error.empty()) {
    client_.log().WriteLogLine("SYSTEM", app::kClientLogSource,
                               node_key.error + "，映射将无法启动");
  }
  node_key_pem_ = std::move(node_key.text);
  EngineOptions options;
  options.store = &client_.store();
  options.node_public_key = node_key_pem_;
  options.round_constant = client_.service().round_constant;
  options.shutdown = &client_.shutdown_flag();
  options.connection_log = [this](std::string_view kind, std::string_view source,
                                  std::string_view text) {
    client_.log().WriteLogLine(kind, source, text);
  };
  options.node_send = [this](std::uint64_t link, std::string_view text) {
    return NodeSend(link, text);
  };
  options.high_water = options_.high_water;
  options.low_water = options_.low_water;
  options.queued_budget = options_.queued_budget;
  // Visitors take descriptors by the thousand: the soft limit goes up to the hard one.
  RaiseDescriptorLimit();
  options.max_visitors = options_.max_visitors;
  if (options.max_visitors == 0) {
    options.max_visitors =
        static_cast<std::size_t>(client_.settings().values().max_visitors_per_mapping);
  }
  options.visitor_descriptors = options_.visitor_descriptors;
  // The engine exists before the links start and the monitor comes last, since link events tear
  // instances down through engine_ and the monitor asks links_ about its connections.
  engine_ = std::make_unique<Engine>(std::move(options));
  links_->SetRoundConstant(client_.service().round_constant);
  links_->Start();
  monitor_ = std::thread([this] { ReconnectMonitor(); });
}

void EngineLifecycle::Quit() {
  // Set first: it ends the monitor's row loop and keeps TeardownAll from starting the links again.
  quitting_ = true;
  if (engine_) engine_->TeardownAll();
  if (links_) links_->Stop();
}

// ---- Helpers ----

bool EngineLifecycle::WithRow(std::string_view nnid, const std::function<void()>& f) {
  // f runs with the model lock held, and a return inside it ends only f, so the result still says
  // whether the row was there. Locks nest in one order: link_setup_mutex_ outside the model lock
  // (NodeAddressReply), the model lock outside mutex_ (StartMapping through Remember). Taking them
  // the other way round could deadlock.
  if (nnid.empty()) return false;
  common::MutexLock lock(client_.model_lock());
  if (list_.table().FindRow(nnid) < 0) return false;
  f();
  return true;
}

std::string EngineLifecycle::Get(std::string_view family, std::string_view nnid) const {
  return client_.store().Get(StateKey(family, nnid));
}

void EngineLifecycle::Put(std::string_view family, std::string_view nnid, std::string_view value) {
  client_.store().Put(StateKey(family, nnid), value);
}

bool EngineLifecycle::LoggedIn() const { return channel_.channel_ready() && channel_.LoggedIn(); }

std::string EngineLifecycle::NameOf(std::string_view nnid) const {
  const auto record = list_.table().Row(list_.table().FindRow(nnid));
  return record ? record->nat_name : std::string();
}

void EngineLifecycle::DebugLine(std::string_view nnid, std::string_view text) {
  client_.log().QueueLogLine(app::BuildLogLine(std::time(nullptr), "DEBUG", text), NameOf(nnid));
}

void EngineLifecycle::Remember(Requests which, const std::string& cid, const std::string& nnid) {
  common::MutexLock lock(mutex_);
  // Address requests use the row number as cid, so one cid can have several requests open. Two
  // starts from row 2 queue twice under "2", and the first reply takes the first entry.
  Table(which)[cid].push_back(PendingRequest{nnid, std::chrono::steady_clock::now()});
}

std::string EngineLifecycle::Recall(Requests which, const std::string& cid) {
  common::MutexLock lock(mutex_);
  PendingTable& table = Table(which);
  auto it = table.find(cid);
  if (it == table.end()) return {};
  std::deque<PendingRequest>& queue = it->second;
  // The service answers one connection's requests in order, so the oldest request
  // sent with this cid is the one answered; the requests of a lost connection were
  // dropped with it (ControlClosed), and one the service never answers ages out.
  const auto now = std::chrono::steady_clock::now();
  while (!queue.empty() && now - queue.front().sent > kPendingLifetime) queue.pop_front();
  std::string nnid;
  if (!queue.empty()) {
    nnid = queue.front().nnid;
    queue.pop_front();
  }
  if (queue.empty()) table.erase(it);
  return nnid;
}

void EngineLifecycle::ExpirePending() {
  const auto now = std::chrono::steady_clock::now();
  common::MutexLock lock(mutex_);
  for (PendingTable* table : {&address_requests_, &report_requests_}) {
    for (auto it = table->begin(); it != table->end();) {
      // Entries are added at the back in time order, so the scan can stop at the first one still
      // young enough.
      std::deque<PendingRequest>& queue = it->second;
      while (!queue.empty() && now - queue.front().sent > kPendingLifetime) queue.pop_front();
      it = queue.empty() ? table->erase(it) : std::next(it);
    }
  }
}

void EngineLifecycle::ControlClosed() {
  common::MutexLock lock(mutex_);
  address_requests_.clear();
  report_requests_.clear();
}

void EngineLifecycle::Forget(Requests which, const std::string& cid, const std::string& nnid) {
  common::MutexLock lock(mutex_);
  PendingTable& table = Table(which);
  auto it = table.find(cid);
  if (it == table.end()) return;
  // Searched from the newest back, because the entry to withdraw is the one just added; older ones
  // for the same mapping still await replies.
  for (auto q = it->second.rbegin(); q != it->second.rend(); ++q) {
    if (q->nnid == nnid) {
      // base() of a reverse iterator points one past its element, so the step forward first makes
      // it name the same element.
      it->second.erase(std::next(q).base());
      break;
    }
  }
  if (it->second.empty()) table.erase(it);
}

void EngineLifecycle::Disconnect(std::string_view nnid) {
  const std::uint64_t link = LinkOf(Get(kNatId, nnid));
  if (link != 0 && links_) links_->Disconnect(link);
}

void EngineLifecycle::TeardownToken(const std::string& token) {
  if (!token.empty() && engine_) engine_->TeardownEngine(token);
}

// An HTTP mapping gets an address as soon as it has a record, even without a token, while other
// protocols give an empty text until the node's data address is stored. A non-empty result
// contains a colon, and OnLinkClosed takes a colon in kNatInfo as the sign that the mapping was
// running.
std::string EngineLifecycle::ConnectAddress(std::string_view nnid) const {
  const auto record = list_.table().Row(list_.table().FindRow(nnid));
  if (!record) return {};
  const std::string token = Get(kNatToken, nnid);
  if (record->protocol == app::Protocol::kHttp) {
    // The port is written when it is not the scheme's own, or the address would not
    // reach the node's HTTP front.
    const std::string port =
        token.empty() ? std::string() : client_.store().Get("pubport=" + token);
    const bool own = port.empty() || port == "80";
    return "http://" + record->domain + (own ? "" : ":" + port) + "/";
  }
  const std::string wip = client_.store().Get("wip=" + token);
  if (wip.empty()) return {};
  // An IPv6 host is bracketed, as an address with a port is written.
  const bool v6 = wip.find(':') != std::string::npos;
  return (v6 ? "[" + wip + "]" : wip) + ":" + record->w_port;
}

// ---- Start and stop ----

void EngineLifecycle::StartMapping(std::string_view nnid_view, std::string_view auto_value,
                                   bool automatic, bool silent) {
  const std::string nnid(nnid_view);
  if (nnid.empty()) return;
  const std::string name = channel_.login().name;
  std::optional<mapping::MappingRecord> record;
  std::string cid;
  const bool known = WithRow(nnid, [&] {
    const int row = list_.table().FindRow(nnid);
    record = list_.table().Row(row);
    cid = std::to_string(row);
    // Marks the mapping as wanted before any link exists. NodeAddressReply reads idle here as a
    // stop that came while the address was on its way.
    Put(kNatStatus, nnid, kStarted);
    common::JsonDoc request;
    request.SetText("type", "start_nat");
    request.SetText("name", name);
    request.SetText("nnid", nnid);
    request.SetText("nat_name", record->nat_name);
    // An automatic start leaves kNatInfo alone, so a mapping in kReconnecting stays there until a
    // link is opened, and after a refused attempt the monitor counts again and retries.
    if (automatic) {
      request.SetText("auto", auto_value);
      Put(kStartMode, nnid, kAutomatic);
    } else {
      Put(kStartMode, nnid, kManual);
      Put(kNatInfo, nnid, kStarting);
    }
    Put(kNatPack, nnid, request.Serialise());
    // Before the request leaves: its reply may come at once.
    Remember(Requests::kAddress, cid, nnid);
  });
  if (!known) return;
  list_.RefreshCards();
  // Sent after the model lock is released. On failure the entry is withdrawn, so a later reply
  // with the same cid is not matched to it; a silent start is not stopped, which leaves the retry
  // to the monitor.
  if (!channel_.RequestNodeAddress(cid, record->protocol, record->server, automatic)) {
    Forget(Requests::kAddress, cid, nnid);
    if (!silent) StopMapping(nnid, kReasonSendFailed);
  }
}

void EngineLifecycle::StopMapping(std::string_view nnid_view, std::string_view reason) {
  const std::string nnid(nnid_view);
  DebugLine(nnid, "停止映射命令，事件标识：" + std::string(reason));
  std::uint64_t link = 0;
  WithRow(nnid, [&] {
    // A reason containing "重启" (restart) only closes the link and keeps the status, mode and
    // restart mark. Any other reason clears what OnLinkClosed would take as grounds to reconnect:
    // the address in kNatInfo, the mark and the automatic mode.
    if (!Has(reason, "重启")) {
      Put(kNatStatus, nnid, kIdle);
      Put(kNatInfo, nnid, kIdle);
      Put(kStartMode, nnid, kManual);
      // A restart asked for earlier is over: the close must not start it again.
      Put(kRecon, nnid, "");
    }
    link = LinkOf(Get(kNatId, nnid));
  });
  // The close event tears the instance down and settles "list_natinfo".
  if (link != 0 && links_) links_->Disconnect(link);
  list_.RefreshCards();
}

void EngineLifecycle::RestartMapping(std::string_view nnid, std::string_view reason) {
  // The counter is set before the link is closed, so that the close event always
  // sees the restart asked for.
  WithRow(nnid, [&] { Put(kRecon, nnid, QuickRestartMark()); });
  StopMapping(nnid, reason);
}

std::string EngineLifecycle::QuickRestartMark() const {
  // The counter counts up to the reconnect interval: a quick restart starts one pass
  // short of it, whatever the interval (9 of the default 10 seconds).
  const std::int64_t interval = client_.settings().values().reconnect_interval_seconds;
  return std::to_string(std::max<std::int64_t>(common::TextToInt(kQuickRestart), interval - 1));
}

void EngineLifecycle::QuickRestart(std::string_view nnid) {
  std::uint64_t link = 0;
  WithRow(nnid, [&] {
    // With interval 10 and mark 9, the close event turns the state into kReconnecting, the next
    // pass counts 9 to 10, and the pass after it finds 10 and starts the mapping.
    Put(kRecon, nnid, QuickRestartMark());
    link = LinkOf(Get(kNatId, nnid));
  });
  if (link != 0 && links_) links_->Disconnect(link);
}

void EngineLifecycle::ServerCommand(std::string_view nnid, std::string_view command) {
  if (command == "START") {
    WithRow(nnid, [&] {
      // Already active mappings are left as they are; this return leaves only the lambda. The
      // start itself comes from the monitor, which picks up kReconnecting.
      if (!IsIdle(Get(kNatStatus, nnid))) return;
      Put(kNatStatus, nnid, kStarted);
      Put(kNatInfo, nnid, kReconnecting);
    });
    list_.RefreshCards();
  } else if (command == "STOP") {
    if (!IsIdle(Get(kNatStatus, nnid))) StopMapping(nnid, kReasonServerStop);
  } else if (command == "RESTART") {
    if (!IsIdle(Get(kNatStatus, nnid))) QuickRestart(nnid);
  }
}

void EngineLifecycle::MappingRemoved(std::string_view nnid) { Disconnect(nnid); }

void EngineLifecycle::NodeAddressReply(const std::string& cid, const std::string& msg,
                                       const std::string& ip, const std::string& port) {
  // The reply belongs to the mapping its request was sent for, wherever its row is
  // now; a cid with no request of ours acts on nothing.
  const std::string nnid = Recall(Requests::kAddress, cid);
  if (nnid.empty() || list_.table().FindRow(nnid) < 0) return;
  if (msg != "ok") {
    // Asked before StopMapping, which sets the mode to kManual. A refused automatic start posts no
    // notice, and in kReconnecting it is not stopped, so the monitor keeps trying.
    if (Get(kStartMode, nnid) == kManual) client_.PostNotice(msg);
    if (Get(kNatInfo, nnid) != kReconnecting) StopMapping(nnid, "【1】" + msg);
    return;
  }
  std::uint64_t old_link = 0;
  std::uint64_t link = 0;
  bool registered = false;
  {
    common::MutexLock setup(link_setup_mutex_);
    // Stopped while the address was on its way: the start is over.
    bool go = false;
    WithRow(nnid, [&] {
      go = !IsIdle(Get(kNatStatus, nnid));
      if (!go) client_.store().Remove(StateKey(kNatPack, nnid));
    });
    if (!go) return;
    // Events of the new link may arrive on the agent's threads before Connect returns; the
    // connected and closed handlers first take link_setup_mutex_ and so wait until the registry
    // record is written.
    link = links_->Connect(ip, static_cast<std::uint16_t>(common::TextToInt(port)));
    registered = WithRow(nnid, [&] {
      // The new number replaces the old before the old link is closed, so the close event of the
      // old one sees that it is no longer current and leaves the mapping's state alone.
      old_link = LinkOf(Get(kNatId, nnid));
      Put(kNatId, nnid, std::to_string(link));
      if (link != 0) {
        client_.store().Put(RegistryKey(link), nnid);
        Put(kNatInfo, nnid, kFetching);
      }
    });
  }
  // The newest start of a mapping wins: an older link of it closes.
  if (old_link != 0 && old_link != link) links_->Disconnect(old_link);
  if (!registered && link != 0) links_->Disconnect(link);
  list_.RefreshCards();
}

void EngineLifecycle::StartReportReply(const std::string& cid, const std::string& msg) {
  const std::string nnid = Recall(Requests::kReport, cid);
  if (nnid.empty() || msg == "ok") return;
  StopMapping(nnid, "【2】" + msg);
  if (Get(kStartMode, nnid) == kManual) client_.PostNotice(msg);
}

// ---- Node links ----

void EngineLifecycle::OnLinkConnected(net::ConnId id) {
  { common::MutexLock setup(link_setup_mutex_); }
  common::JsonDoc auth;
  auth.SetText("type", "auth");
  // The link key is sealed with the node's public key loaded in Start, so only the holder of the
  // matching private key can read it, and the message around it goes out by SendPlain.
  auth.SetText("ckey", common::SealWithPublicKey(client_.node_link_key(), node_key_pem_));
  links_->SendPlain(id, auth.SerialiseWire());
  links_->StartHeartbeat(id);
}

void EngineLifecycle::OnLinkMessage(net::ConnId id, std::string wire_text) {
  common::WorkQueue* queue = client_.node_queue();
  if (queue == nullptr) return;
  // The wire carries GBK and the client works in UTF-8; NodeSend converts the other way. Queueing
  // keeps the handler off the agent's worker thread.
  queue->Enqueue(static_cast<std::uint32_t>(id), common::GbkToUtf8(wire_text));
}

void EngineLifecycle::OnLinkClosed(net::ConnId id, net::Op op, int error) {
  { common::MutexLock setup(link_setup_mutex_); }
  // Filled from the link's own token and the mapping's kNatToken, so the same token may appear
  // twice. Teardown waits until both locks are released.
  std::vector<std::string> tokens;
  {
    common::MutexLock lock(mutex_);
    auto it = link_tokens_.find(id);
    if (it != link_tokens_.end()) {
      tokens.push_back(it->second);
      link_tokens_.erase(it);
    }
  }
  const std::string registry = RegistryKey(id);
  const std::string nnid = client_.store().Get(registry);
  bool timeout_notice = false;
  WithRow(nnid, [&] {
    // Only the mapping's current link speaks for it; an older one only goes.
    if (LinkOf(Get(kNatId, nnid)) != id) return;
    const std::string mode = Get(kStartMode, nnid);
    const std::string info = Get(kNatInfo, nnid);
    // A manual start whose node refuses or times out goes idle. The notice is for a first connect
    // only: a colon in kNatInfo means an address was already shown, so the link had worked before.
    if ((error == net::kErrConnRefused || error == net::kErrTimedOut) && mode == kManual) {
      timeout_notice = !Has(info, ":");
      Put(kNatStatus, nnid, kIdle);
    }
    const std::string token = Get(kNatToken, nnid);
    if (!token.empty()) tokens.push_back(token);
    Put(kNatToken, nnid, "");
    Put(kNatId, nnid, "");
    // Any of three grounds leads to a retry: the mapping was running, a quick restart was marked,
    // or the start was automatic.
    const bool reconnect =
        Has(info, ":") || Get(kRecon, nnid) == QuickRestartMark() || mode == kAutomatic;
    Put(kNatInfo, nnid, reconnect ? kReconnecting : kIdle);
    DebugLine(nnid, "映射已关闭，错误原因：" + std::to_string(static_cast<int>(op)) +
                        "，错误代码：" + std::to_string(error) + "，上次映射信息：" + info);
  });
  client_.store().Remove(registry);
  for (const std::string& token : tokens) TeardownToken(token);
  if (timeout_notice) client_.PostNotice(kNodeTimeout);
  list_.RefreshCards();
}

bool EngineLifecycle::NodeSend(std::uint64_t link, std::string_view text) {
  return links_ && links_->Send(link, common::Utf8ToGbk(text));
}

std::size_t EngineLifecycle::NodeLinkCount() { return links_ ? links_->ConnectionCount() : 0; }

void EngineLifecycle::PushLimitChange(const std::string& login_name) {
  if (!links_) return;
  for (net::ConnId link : links_->ConnectionIds()) {
    if (!links_->IsConnected(link)) continue;
    const std::string nnid = client_.store().Get(RegistryKey(link));
    NodeSend(link, control::ChangeNatInfoText(login_name, Get(kNatToken, nnid)));
    // Links may close during this wait, which is why each is checked again before its turn.
    client_.WaitPumping(options_.limit_pause.count());
  }
}

void EngineLifecycle::TeardownAll() {
  if (engine_) engine_->TeardownAll();
  if (!links_) return;
  links_->Stop();
  {
    common::MutexLock lock(mutex_);
    link_tokens_.clear();
    address_requests_.clear();
    report_requests_.clear();
  }
  // On the way out the links stay down: the agent is stopped for good next.
  if (!quitting_ && !client_.shutdown_flag() && !client_.quitting()) links_->Start();
}

bool EngineLifecycle::RequestAccessList(std::string_view nnid, std::string_view mode) {
  const std::uint64_t link = LinkOf(Get(kNatId, nnid));
  if (link == 0) return false;
  common::JsonDoc doc;
  doc.SetText("type", "getlist");
  doc.SetText("nnid", nnid);
  doc.SetText("mode", mode);
  return NodeSend(link, doc.Serialise());
}

bool EngineLifecycle::SaveAccessList(std::string_view nnid, std::string_view mode,
                                     std::string_view text) {
  const std::uint64_t link = LinkOf(Get(kNatId, nnid));
  if (link == 0) return false;
  common::JsonDoc doc;
  doc.SetText("type", "setlist");
  doc.SetText("mode", mode);
  doc.SetText("nnid", nnid);
  doc.SetText("text", text);
  return NodeSend(link, doc.Serialise());
}

AccessListReply EngineLifecycle::LastAccessList() const {
  common::MutexLock lock(mutex_);
  return access_list_;
}

// ---- ReconnectMonitor ----

void EngineLifecycle::WaitMonitor(std::chrono::milliseconds amount) {
  // One fixed deadline for the loop, so a wake that is not a stop does not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + amount;
  common::MutexLock lock(monitor_mutex_);
  while (!monitor_stop_ && !client_.shutdown_flag().load()) {
    if (!monitor_wake_.WaitUntil(monitor_mutex_, until)) return;
  }
}

void EngineLifecycle::ReconnectMonitor() {
  for (;;) {
    {
      common::MutexLock lock(monitor_mutex_);
      if (monitor_stop_ || client_.shutdown_flag()) return;
    }
    const int rows = static_cast<int>(list_.table().Size());
    // A pass reads every row at once; only a row that starts its mapping again
    // pauses before the next, so that reconnects of many rows do not come at once.
    for (int row = 0; row < rows && !quitting_; ++row) {
      if (MonitorRow(row)) WaitMonitor(options_.row_pause);
    }
    ExpirePending();
    list_.RefreshCards();
    WaitMonitor(options_.monitor_tick);
  }
}

bool EngineLifecycle::MonitorRow(int row) {
  const std::string nnid = list_.table().NnidAt(row);
  if (nnid.empty()) return false;
  if (!LoggedIn()) {
    WithRow(nnid, [&] {
      // While logged out nothing is started, so the counter and even a restart mark are dropped
      // and counting begins anew after login.
      if (!Get(kRecon, nnid).empty()) Put(kRecon, nnid, "");
    });
    return false;
  }
  const std::int64_t interval = client_.settings().values().reconnect_interval_seconds;
  bool start = false;
  WithRow(nnid, [&] {
    const std::string info = Get(kNatInfo, nnid);
    const std::int64_t recon = common::TextToInt(Get(kRecon, nnid));
    if (info == kReconnecting) {
      // A pass adds 1, so an interval of 10 counted from 0 takes ten passes, and the eleventh
      // starts the mapping. The value counts passes, not measured seconds.
      if (recon < interval) {
        Put(kRecon, nnid, std::to_string(recon + 1));
      } else {
        // Only noted here: StartMapping takes the model lock itself and sends a request, so it
        // runs after this block.
        start = true;
        Put(kRecon, nnid, "");
      }
      return;
    }
    // A restart's mark waits for the close of the link it was set for, which turns
    // it into "尝试重连中"; only a counter with no close to come is cleared.
    const bool restart_pending =
        Get(kRecon, nnid) == QuickRestartMark() && LinkOf(Get(kNatId, nnid)) != 0;
    if (recon != 0 && !restart_pending) Put(kRecon, nnid, "");
    if (info != kFetching) return;
    const std::uint64_t link = LinkOf(Get(kNatId, nnid));
    if (link == 0 || !links_->IsConnected(link)) return;
    const std::string address = ConnectAddress(nnid);
    // For HTTP, ConnectAddress gives a text even before the node's data address is stored, so this
    // test is what keeps the mapping in kFetching until then.
    if (client_.store().Get("wip=" + Get(kNatToken, nnid)).empty()) return;
    if (!address.empty()) Put(kNatInfo, nnid, address);
  });
  // Silent, so a failed send leaves the state at kReconnecting and the counting starts over.
  if (start) StartMapping(nnid, mapping::kAutoValue, true, true);
  return start;
}

}  // namespace portlyn::engine
