// The connection side of the control channel: handshake, heartbeat, status loop,
// receive path, close path, the supervisor and the envelope of every request.
#include "control/control_channel.h"

#include <cinttypes>
#include <cstdio>

#include "app/key_file.h"
#include "common/crypto.h"
#include "common/json_doc.h"
#include "common/keyed_store.h"
#include "common/net/pack_client.h"
#include "control/latency_probe.h"
#include "control/mapping_commands.h"
#include "control/service_addresses.h"

namespace portlyn::control {
namespace {

constexpr std::string_view kControlKeyWord = "控制公钥";
constexpr std::string_view kFirstConnectText = "正在尝试首次连接服务器，请耐心等待结果";
constexpr std::string_view kReachableText =
    "本地网络状态：正常\r\n连接终端状态：异常（正在尝试重连）";
constexpr int kFirstConnectPasses = 5;
// Counted in supervisor ticks, while the panel text speaks of seconds; the two agree as long as
// supervisor_tick is one second.
constexpr int kCountdownSteps = 30;
// Upper bound for LogOut to wait until the logout has left the send buffer.
constexpr std::chrono::seconds kLogoutFlushDeadline{1};

// From the steady clock, so a change of the system time does not shift the online time or make it
// negative.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// days:hours:minutes:seconds, each at least two digits.
std::string OnlineText(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[64];
  // 93784 seconds are 1 day, 2 hours, 3 minutes and 4 seconds and give "01:02:03:04". The days are
  // not capped and simply grow wider than two digits.
  std::snprintf(buf, sizeof buf, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ":%02" PRId64,
                seconds / 86400, seconds % 86400 / 3600, seconds % 3600 / 60, seconds % 60);
  return buf;
}

// The caller's text ends with a colon, and the word for false follows it directly: "启动服务：" with
// description "x" and code 5 becomes "启动服务：假，错误原因：x，错误代码：5".
std::string FailureText(std::string_view what, const std::string& description, int code) {
  return std::string(what) + "假，错误原因：" + description + "，错误代码：" + std::to_string(code);
}

}  // namespace

ControlChannel::ControlChannel(app::Client& client, ControlOptions options)
    : client_(client), options_(std::move(options)) {}

// The order matters. The supervisor is joined first, so it cannot start another connection once
// the current one is stopped. Stopping the connection lets the heartbeat and status loops see
// kStopped, and the tasks are closed before pack_ is destroyed because those loops use it.
ControlChannel::~ControlChannel() {
  stopping_ = true;
  if (supervisor_.joinable()) supervisor_.join();
  if (pack_) pack_->Stop();
  tasks_.Close();
  pack_.reset();  // its last close event still finds the channel whole
}

// Has to run before any connection attempt: until pack_ exists, StartConnect returns false and
// SendPlain sends nothing.
void ControlChannel::Create() {
  client_.SetControlMessageHandler(
      [this](std::uint32_t, const std::string& payload) { Dispatch(payload); });
  net::Options options;
  options.keepalive_time_ms = 0;
  options.keepalive_interval_ms = 0;
  pack_ = std::make_unique<net::PackClient>(
      options, net::Handlers{[this](net::ConnId id) { OnConnected(id); },
                             [this](net::ConnId id, const std::uint8_t* data, std::size_t len) {
                               OnReceive(id, data, len);
                             },
                             [this](net::ConnId id, net::Op op, int error) {
                               OnClose(id, static_cast<int>(op), error);
                             }});
}

void ControlChannel::Start() {
  // The result is not needed here, since the supervisor and StartConnect ask again. Calling it
  // first puts a missing key into the log before the thread starts.
  ControlKeyReady();
  supervisor_ = std::thread([this] { ConnectSupervisor(); });
}

void ControlChannel::FirstConnect() { StartConnect(); }

void ControlChannel::LogOut() {
  // Set before the logout, so that the supervisor does not open a new connection if this one drops
  // meanwhile.
  quitting_ = true;
  if (LoggedIn()) {
    Logout();
    // Quit cuts the connection at once: the logout leaves first, unless the service
    // has stopped reading.
    const auto deadline = std::chrono::steady_clock::now() + kLogoutFlushDeadline;
    // Logout has already waited for the answer if the request was sent; this adds at most
    // kLogoutFlushDeadline while bytes are still queued.
    while (pack_->PendingSendBytes() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void ControlChannel::Quit() {
  // Set before the lock is taken. A StartConnect that already holds the mutex finishes first, and
  // what it started is stopped below; one that gets the mutex later sees the flag and returns.
  quitting_ = true;
  common::MutexLock lock(connect_mutex_);
  if (pack_ && pack_->GetState() != net::PackClient::State::kStopped) {
    // Read before Stop, so that the status line names the connection being ended.
    const std::uint64_t id = pack_->connection_id();
    pack_->Stop();
    StatusLine(id, "停止服务");
  }
}

bool ControlChannel::Stopping() const { return stopping_ || client_.shutdown_flag(); }

void ControlChannel::Wait(std::chrono::milliseconds tick) { client_.WaitPumping(tick.count()); }

void ControlChannel::Notify(ChannelEvent event) {
  if (options_.observer) options_.observer(event);
}

void ControlChannel::StatusLine(std::uint64_t id, std::string_view text) {
  client_.log().WriteStatusLine(id, text);
}

std::string ControlChannel::Probe() {
  const app::ServiceEndpoint& service = client_.service();
  if (options_.probe) return options_.probe(service.probe_host, service.probe_port);
  return ProbeLatency(service.probe_host, service.probe_port);
}

// True once the key has been read; after that the file is not read again. key_error_ keeps the
// last reason, which the panel shows and which decides whether a failure is new enough to be
// logged.
bool ControlChannel::ControlKeyReady() {
  common::MutexLock lock(key_mutex_);
  if (!control_key_pem_.empty()) return true;
  // Read anew while it is missing: a key put in place later is taken without a restart.
  app::KeyFileText key = app::ReadKeyFile(client_.service().control_key_file, kControlKeyWord);
  if (key.error.empty()) {
    control_key_pem_ = std::move(key.text);
    // Only written if a failure was logged before, so a start with the key in place adds no line.
    if (!key_error_.empty()) {
      client_.log().WriteLogLine("SYSTEM", app::kClientLogSource,
                                 "控制公钥文件 " + client_.service().control_key_file.string() +
                                     " 已读取，开始连接服务器");
    }
    key_error_.clear();
    return true;
  }
  // Said once in the log for each new reason, not once per pass.
  if (key.error != key_error_) {
    key_error_ = key.error;
    client_.log().WriteLogLine("SYSTEM", app::kClientLogSource, key_error_);
  }
  return false;
}

std::string ControlChannel::control_key_error() const {
  common::MutexLock lock(key_mutex_);
  return key_error_;
}

void ControlChannel::ShowKeyMissing() {
  client_.ShowStatusPanel(
      false, "本地网络状态：正常\r\n连接终端状态：异常（" + control_key_error() + "）");
}

// True means that the attempt was started, not that the service has accepted it; the handshake
// goes out in OnConnected. The key is checked first because the handshake seals the channel key
// with it.
bool ControlChannel::StartConnect() {
  if (!ControlKeyReady()) {
    ShowKeyMissing();
    return false;
  }
  // Held through stop and start, so two callers cannot interleave and Quit cannot slip in between.
  common::MutexLock lock(connect_mutex_);
  if (!pack_ || quitting_ || Stopping()) return false;
  // A connection that is not fully stopped is ended first, so there is one at a time.
  if (pack_->GetState() != net::PackClient::State::kStopped) {
    const std::uint64_t id = pack_->connection_id();
    pack_->Stop();
    StatusLine(id, "停止服务");
  }
  Notify(ChannelEvent::kConnectStarted);
  const app::ServiceEndpoint& service = client_.service();
  // Several control servers: each attempt takes the next one.
  const ServiceAddress address = ServiceAddressFor(service.host, service.port, connect_attempts_++);
  const bool started = pack_->Start(address.host, address.port, "0.0.0.0", 0);
  if (!started) {
    StatusLine(pack_->connection_id(),
               FailureText("启动服务：", pack_->LastErrorDesc(), pack_->LastErrorCode()));
  }
  return started;
}

bool ControlChannel::SendPlain(std::string_view bytes) { return pack_ && pack_->Send(bytes); }

// The path of every sealed request: parse, add the login and version members, check the state,
// encrypt, send. Text that is not valid JSON is refused. It takes mutex_ through login(), so
// callers must not hold that lock. True means handed to the connection, not answered.
bool ControlChannel::SendRequest(std::string_view text, bool force) {
  common::JsonDoc doc;
  if (!doc.Parse(text)) return false;
  const LoginValues values = login();
  if (values.LoggedIn() && text != kHeartbeatText) {
    doc.SetText("token", values.token);
    doc.SetText("name", values.name);
  }
  doc.SetText("version", client_.app_version());
  const std::string wire = doc.SerialiseWire();
  // Requests from the user's actions stop here with a notice if they cannot be served now. Forced
  // ones go on: the restore itself, syncs, logout and start reports must not be held back by a
  // pending restore.
  if (!force) {
    if (!ready_) {
      client_.PostNotice(kNoticeReconnecting);
      return false;
    }
    if (relogin_state_ != 0) {
      client_.PostNotice(kNoticeRestoring);
      return false;
    }
  }
  const std::string sealed = common::TwoLayerCipher::Encrypt(wire, client_.channel_key(),
                                                             client_.service().round_constant);
  // Encrypt giving an empty text counts as a failure, and nothing is sent then.
  const bool sent = !sealed.empty() && SendPlain(sealed);
  if (!sent && pack_) {
    StatusLine(pack_->connection_id(),
               FailureText("发送数据结果：", pack_->LastErrorDesc(), pack_->LastErrorCode()));
  }
  return sent;
}

// Sends the handshake and starts the two loops. The handshake goes through SendPlain because it is
// what carries the channel key, sealed with the control key, that SendRequest encrypts with.
void ControlChannel::OnConnected(std::uint64_t id) {
  if (Stopping()) return;
  StatusLine(id, "连接成功");
  common::JsonDoc auth;
  auth.SetText("type", "auth");
  auth.SetText("ini_name", client_.SavedAccount());
  std::string key_pem;
  {
    common::MutexLock lock(key_mutex_);
    key_pem = control_key_pem_;
  }
  auth.SetText("ckey", common::SealWithPublicKey(client_.channel_key(), key_pem));
  auth.SetText("pid", client_.process_id_text());
  SendPlain(auth.SerialiseWire());
  connect_time_ms_ = SteadyMs();
  // Set before the threads exist, so the supervisor never sees a gap.
  heartbeat_running_ = true;
  status_running_ = true;
  // If a loop cannot be spawned, its flag has to fall again: the supervisor reconnects only when
  // both are false.
  if (!tasks_.Spawn([this] { HeartbeatLoop(); })) heartbeat_running_ = false;
  if (!tasks_.Spawn([this] { StatusLoop(); })) status_running_ = false;
  Notify(ChannelEvent::kHandshake);
}

// A failed send is logged but does not end the loop; that takes a stopped connection, a cleared
// flag or the shutdown. Clearing the flag on the way out is what lets the supervisor connect
// again.
void ControlChannel::HeartbeatLoop() {
  while (heartbeat_running_ && !Stopping()) {
    if (pack_->GetState() == net::PackClient::State::kStopped) break;
    if (!SendPlain(kHeartbeatText)) {
      StatusLine(pack_->connection_id(),
                 FailureText("发送心跳结果：", pack_->LastErrorDesc(), pack_->LastErrorCode()));
    }
    Wait(options_.loop_tick);
  }
  heartbeat_running_ = false;
  Notify(ChannelEvent::kHeartbeatLoopEnded);
}

void ControlChannel::StatusLoop() {
  while (status_running_ && !Stopping()) {
    if (pack_->GetState() == net::PackClient::State::kStopped) break;
    if (ready_) {
      // The counter goes 0, 2, 4, 6, 8, 10, so every sixth pass with a ready connection starts a
      // sync. It returns to 0 even if nobody is logged in or a restore is pending, and the next
      // chance then comes six passes later.
      if (sync_counter_ == 10) {
        if (LoggedIn() && relogin_state_ == 0) StartSync(true);
        sync_counter_ = 0;
      } else {
        sync_counter_ += 2;
      }
      const std::int64_t online = (SteadyMs() - connect_time_ms_) / 1000;
      std::string text =
          "本地网络状态：正常\r\n连接终端状态：正常\r\n在线时间：" + OnlineText(online);
      if (relogin_state_ != 0) text += "\r\n登录状态：正在恢复登录";
      client_.ShowStatusPanel(true, text);
    }
    Wait(options_.loop_tick);
  }
  status_running_ = false;
  Notify(ChannelEvent::kStatusLoopEnded);
}

// Sorts what arrives. Three plain types are handled here; bytes that do not parse get an empty
// type and, like any other type, go on to decryption.
void ControlChannel::OnReceive(std::uint64_t id, const std::uint8_t* data, std::size_t len) {
  const std::string bytes(reinterpret_cast<const char*>(data), len);
  common::JsonDoc doc;
  const std::string type = doc.ParseWire(bytes) ? doc.GetText("type") : std::string();
  if (type == "old_version") {
    // A client that is already shutting down does not start a second logout and shows no second
    // notice.
    if (client_.shutdown_flag()) return;
    tasks_.Spawn([this] { LocalLogout(true); });
    client_.PostNotice(doc.GetText("msg"), app::kNoticeQuitAfter);
    return;
  }
  if (type == "back auth") {
    // The service refuses a handshake in plain text, before any sealed message;
    // once one has opened on this connection, a plain refusal can only have been
    // put into the stream by someone else.
    if (sealed_connection_.load() == id) {
      StatusLine(id, "握手完成后收到明文 back auth，已忽略");
      return;
    }
    client_.PostNotice(doc.GetText("msg"), app::kNoticeQuitAfter);
    return;
  }
  if (type == "error type") {
    client_.PostNotice(doc.GetText("msg"));
    return;
  }
  // Everything else must be sealed with the ChannelKey; what does not open is dropped.
  std::string text = common::TwoLayerCipher::Decrypt(bytes, client_.channel_key(),
                                                     client_.service().round_constant);
  if (text.empty()) return;
  // Noted only after the text has opened, so bytes that merely fail to decrypt do not change how a
  // refusal is treated.
  sealed_connection_.store(id);
  common::WorkQueue* queue = client_.control_queue();
  if (queue == nullptr) return;
  const auto epoch = static_cast<std::uint32_t>(common::TextToInt(app::EpochText(true)));
  queue->Enqueue(epoch, text);
}

void ControlChannel::OnClose(std::uint64_t id, int op, int error) {
  StatusLine(id,
             "断开连接，错误原因：" + std::to_string(op) + "，错误代码：" + std::to_string(error));
  // Falls before the buttons are enabled again, so a press right after that is refused with a
  // notice. The login values are kept, since a restore on the next connection needs the token.
  ready_ = false;
  ResetPendingControls();
  if (engine_ != nullptr) engine_->ControlClosed();
  Notify(ChannelEvent::kClosed);
}

void ControlChannel::ResetPendingControls() {
  client_.model().Update(app::ViewId::kMainWindow,
                         [](app::Views& v) { v.pending = app::PendingControlsView{}; });
  // A reply lost with the connection would leave these buttons busy for good.
  client_.model().Update(app::ViewId::kLoginPage, [](app::Views& v) {
    v.login.login_enabled = true;
    v.login.register_enabled = true;
    v.login.change_enabled = true;
    v.login.register_code_caption = std::string(kCodeCaptionIdle);
    v.login.change_code_caption = std::string(kCodeCaptionIdle);
  });
}

// First gives the initial attempt up to kFirstConnectPasses ticks, leaving early once ready. Then
// each pass either triggers the automatic login on a ready connection or, unless the client is
// quitting, tries to get one.
void ControlChannel::ConnectSupervisor() {
  if (ControlKeyReady()) {
    client_.ShowStatusPanel(false, kFirstConnectText);
    for (int i = 0; i < kFirstConnectPasses && !ready_ && !Stopping(); ++i) {
      Wait(options_.supervisor_tick);
    }
  }
  while (!Stopping()) {
    if (ready_) {
      int pending = 2;
      // Moves the state from 2 to 1 in one step, so the automatic login is started once and not on
      // every pass with a ready connection.
      if (client_.auto_login_state().compare_exchange_strong(pending, 1)) {
        tasks_.Spawn([this] { AutoLogin(); });
      }
    } else if (!quitting_) {
      if (!ControlKeyReady()) {
        // Without the key no connection can be verified: the panel says why.
        ShowKeyMissing();
      } else {
        // The probe decides the panel text and the delay, not whether to connect: the attempt
        // below follows in both cases.
        if (Probe() == kProbeFailed) {
          // Shows 29 on the first step and 0 on the thirtieth. Only a shutdown breaks it off
          // early.
          for (int j = 1; j <= kCountdownSteps && !Stopping(); ++j) {
            client_.ShowStatusPanel(
                false, "本地网络状态：异常（待接入互联网）\r\n连接终端状态：异常（预计 " +
                           std::to_string(kCountdownSteps - j) + " 秒后尝试重连）");
            Wait(options_.supervisor_tick);
          }
        } else {
          client_.ShowStatusPanel(false, kReachableText);
        }
        // Loops of the old connection still running mean it is not over yet.
        if (!heartbeat_running_ && !status_running_) StartConnect();
      }
    }
    Wait(options_.supervisor_tick);
  }
}

// Like the other unforced requests below, this is refused with a notice while the connection is
// not ready or a login is being restored; true says only that the request was sent.
bool ControlChannel::AddMapping(const MappingRecord& record) {
  return SendRequest(AddNatText(record), false);
}

bool ControlChannel::AmendMapping(const MappingRecord& record, bool restart) {
  return SendRequest(AmendNatText(record, restart), false);
}

bool ControlChannel::RemoveMapping(std::string_view nnid, std::string_view nat_name) {
  return SendRequest(RemoveNatText(nnid, nat_name), false);
}

// The caller chooses force: with it the request goes out even during a restore, and no notice
// appears if it cannot.
bool ControlChannel::RequestNodeAddress(std::string_view cid, app::Protocol protocol,
                                        std::string_view server, bool force) {
  return SendRequest(GetServerIpText(cid, protocol, server), force);
}

// Forced, so a report made while a login is being restored is not dropped.
bool ControlChannel::ReportStart(std::string_view nat_token, std::string_view nat_name,
                                 std::string_view result, std::string_view cid) {
  return SendRequest(StartNatReportText(nat_token, nat_name, result, cid), true);
}

bool ControlChannel::CheckRemotePort(app::Protocol protocol, std::string_view server,
                                     std::string_view port, std::string_view nat_name) {
  return SendRequest(CheckPortText(protocol, server, port, nat_name), false);
}

bool ControlChannel::FetchNodeCatalogue() { return SendRequest(GetServerInfoText(), false); }

bool ControlChannel::FetchTemplates() { return SendRequest(GetTemplateInfoText(), false); }

}  // namespace portlyn::control
