// The control channel: the client's one connection to the central service, as a
// component of the shell. It connects and authenticates, keeps the heartbeat and the
// status panel, reconnects by itself, wraps every request in the envelope and runs
// the dispatcher of every reply on the DispatchWorker; it owns the login values, the
// section digests and the account actions of the login page. Created and registered
// on the thread that starts the client; every other method: any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/client.h"
#include "app/user_actions.h"
#include "common/thread_annotations.h"
#include "control/control_hooks.h"
#include "control/task_threads.h"

namespace portlyn::common {
class JsonDoc;
}
namespace portlyn::net {
class PackClient;
}

namespace portlyn::control {

inline constexpr std::string_view kHeartbeatText = R"({"type":"heart"})";
inline constexpr std::string_view kNoticeReconnecting = "服务器已断开连接，系统正在为你重连";
inline constexpr std::string_view kNoticeRestoring = "账号登录状态异常，系统正在为你恢复";
inline constexpr std::string_view kNoticeLoginExpired = "登录已失效，请重新登录";
inline constexpr std::string_view kLoginSucceeded = "登录成功";
// The service's answer to an add that succeeded.
inline constexpr std::string_view kAddSucceeded = "添加映射成功";
using app::kCodeCaptionIdle;
// How long a logout waits for the service to answer it before the node links close.
inline constexpr std::chrono::milliseconds kLogoutAnswerWait{2000};
inline constexpr std::string_view kCodeCaptionBusy = "发送中";

// What a connection goes through, for diagnostics (and tests that check order).
enum class ChannelEvent {
  kConnectStarted,  // StartConnect is about to call the kit
  kHandshake,       // "auth" sent, both loops started
  kHeartbeatLoopEnded,
  kStatusLoopEnded,
  kClosed,
};

struct ControlOptions {
  // One pass of the heartbeat, the status loop and the login-restore watcher.
  std::chrono::milliseconds loop_tick{1000};
  // One pass of the ConnectSupervisor and one step of its countdown.
  std::chrono::milliseconds supervisor_tick{1000};
  // The internet probe; empty: ProbeLatency with its default time-out.
  std::function<std::string(const std::string& host, std::uint16_t port)> probe;
  // Called on the thread where the event happens; must not block.
  std::function<void(ChannelEvent)> observer;
};

struct LoginValues {
  std::string token;
  std::string name;
  std::string time;
  bool LoggedIn() const { return !token.empty() && !name.empty() && !time.empty(); }
};

// MD5 of the last message of each section; empty until one arrived.
struct SectionDigests {
  std::string user_md5;
  std::string con_md5;
  std::string ac_md5;
  std::string shop_md5;
  std::string nat_md5;
};

// Texts the service sends for other parts of the client to show or use.
struct ServiceTexts {
  std::string process_info;  // local process catalogue (with the mapping list)
  std::string bwlist;        // help text of the address lists
  std::string apt;
  std::string free_card_info;
};

class ControlChannel : public app::Component {
 public:
  using ActionResult = app::FormResult;
  using CodeForm = app::CodeForm;

  // Construct and AddComponent before client.Start; client outlives the channel.
  explicit ControlChannel(app::Client& client, ControlOptions options = {});
  ~ControlChannel() override;
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Before client.Start; the hooks outlive the channel (null: none).
  void SetMappingList(MappingListHooks* hooks) { mapping_ = hooks; }
  void SetEngine(EngineHooks* hooks) { engine_ = hooks; }
  // A reply type handled by another part of the client (the version check): its
  // handler gets the parsed reply and the text as received (GBK), one at a time on
  // the DispatchWorker. Before client.Start; the handler outlives the channel's
  // queue.
  using ReplyHandler = std::function<void(const common::JsonDoc& doc, const std::string& wire)>;
  void AddReplyHandler(std::string type, ReplyHandler handler) {
    reply_handlers_.emplace(std::move(type), std::move(handler));
  }

  // Component hooks, called by the client.
  void Create() override;
  void Start() override;
  void FirstConnect() override;
  void LogOut() override;
  void Quit() override;

  // Stops a running connection ("停止服务") and starts a new one in the background.
  bool StartConnect();
  // Completes the envelope of a request (UTF-8 JSON), encrypts and sends it. Without
  // force it refuses, with a notice, while the channel is down or a login is being
  // restored. True when the request was handed to the connection.
  bool SendRequest(std::string_view text, bool force);

  // The user's sections (the mapping list among them) asked for now, as the periodic
  // sync does: what changed since the last answer comes. False while no user is
  // logged in, a login is being restored or the channel is down. Any thread.
  bool SyncNow();

  bool channel_ready() const { return ready_.load(); }
  // Why the control key file cannot be used; empty once it was read.
  std::string control_key_error() const EXCLUDES(key_mutex_);
  int relogin_state() const { return relogin_state_.load(); }
  LoginValues login() const;
  bool LoggedIn() const { return login().LoggedIn(); }
  SectionDigests digests() const;
  ServiceTexts service_texts() const;
  // A member of the last user information ("maxnat", "group_level", ...).
  std::string UserInfo(std::string_view member) const;
  bool LoopsRunning() const { return heartbeat_running_ || status_running_; }

  // Account actions of the login page; the forms are the UI model's login page.
  ActionResult Login();
  ActionResult Register();
  ActionResult RequestCode(CodeForm form);
  ActionResult ChangePassword();
  // "logout" to the service, then the local logout, on a thread of its own.
  void StartLogout();
  // The same on the calling thread.
  void Logout();

  // Mapping requests; automatic starts pass force.
  bool AddMapping(const MappingRecord& record);
  bool AmendMapping(const MappingRecord& record, bool restart);
  bool RemoveMapping(std::string_view nnid, std::string_view nat_name);
  bool RequestNodeAddress(std::string_view cid, app::Protocol protocol, std::string_view server,
                          bool force);
  bool ReportStart(std::string_view nat_token, std::string_view nat_name, std::string_view result,
                   std::string_view cid);
  bool CheckRemotePort(app::Protocol protocol, std::string_view server, std::string_view port,
                       std::string_view nat_name);
  bool FetchNodeCatalogue();
  bool FetchTemplates();

 private:
  // One reply: the parsed document and the text as received (GBK), which some
  // handlers digest or forward whole.
  struct Message {
    const common::JsonDoc& doc;
    const std::string& wire_text;
  };
  using Handler = void (ControlChannel::*)(const Message&);
  struct Route {
    std::string_view type;
    Handler handler;
  };
  static const Route kRoutes[];

  // Connection.
  void OnConnected(std::uint64_t id);
  void OnReceive(std::uint64_t id, const std::uint8_t* data, std::size_t len);
  void OnClose(std::uint64_t id, int op, int error);
  bool SendPlain(std::string_view bytes);
  void HeartbeatLoop();
  void StatusLoop();
  void ConnectSupervisor();
  // The control key is read (again while it is missing); false with the reason
  // logged once, and kept for control_key_error.
  bool ControlKeyReady() EXCLUDES(key_mutex_);
  // The status panel names the key file and why it cannot be used.
  void ShowKeyMissing();
  void StatusLine(std::uint64_t id, std::string_view text);
  void Notify(ChannelEvent event);
  void Wait(std::chrono::milliseconds tick);
  bool Stopping() const;
  std::string Probe();

  // Dispatcher.
  void Dispatch(const std::string& wire_text);
  void OnBackAuth(const Message& m);
  void OnBackClientInfo(const Message& m);
  void OnOldVersion(const Message& m);
  void OnOffline(const Message& m);
  void OnKillClient(const Message& m);
  void OnBackPostcode(const Message& m);
  void OnBackRegister(const Message& m);
  void OnBackChangePassword(const Message& m);
  void OnBackLogin(const Message& m);
  void OnBackRelogin(const Message& m);
  void OnBackLogout(const Message& m);
  void OnBackGetUserInfo(const Message& m);
  void OnBackGetNatInfo(const Message& m);
  void OnBackAddNat(const Message& m);
  void OnBackAmendNat(const Message& m);
  void OnBackRemoveNat(const Message& m);
  void OnBackGetServerIp(const Message& m);
  void OnBackStartNat(const Message& m);
  void OnBackCheckPort(const Message& m);
  void OnBackGetServerInfo(const Message& m);
  void OnBackGetTemplateInfo(const Message& m);
  void OnBackGetConstantInfo(const Message& m);
  void OnBackGetActivityInfo(const Message& m);
  void OnBackGetShopInfo(const Message& m);

  // Account.
  void StartSync(bool with_user_digest);
  void Sync(bool with_user_digest);
  void StartLoginWatcher();
  void LoginWatcher();
  void AutoLogin();
  // Empties the login values, digests and the mapping list, stops the engine and
  // shows the login page; exit also sets the ShutdownFlag.
  void LocalLogout(bool exit);
  void KeepUserInfo(const common::JsonDoc& doc);
  // The user view of the model follows the kept information.
  void PublishUser(const app::UserView& user);
  void SetDigest(std::string SectionDigests::*member, const std::string& wire_text);
  void ResetPendingControls();

  app::Client& client_;
  const ControlOptions options_;
  MappingListHooks* mapping_ = nullptr;
  EngineHooks* engine_ = nullptr;
  // The service's answers to "logout" so far, for the logout that waits for its own.
  common::Mutex logout_mutex_;
  common::CondVar logout_answered_;
  std::uint64_t logout_answers_ GUARDED_BY(logout_mutex_) = 0;
  std::map<std::string, ReplyHandler, std::less<>> reply_handlers_;

  std::unique_ptr<net::PackClient> pack_;
  // The control key as last read, and why it could not be (empty once it was).
  mutable common::Mutex key_mutex_;
  std::string control_key_pem_ GUARDED_BY(key_mutex_);
  std::string key_error_ GUARDED_BY(key_mutex_);
  // Held while the pack client is stopped and started again: one StartConnect at a
  // time, and Quit not in the middle of one.
  common::Mutex connect_mutex_;
  std::size_t connect_attempts_ GUARDED_BY(connect_mutex_) = 0;  // picks the address

  std::atomic<bool> ready_{false};
  std::atomic<int> relogin_state_{0};  // 0 idle, 1 restore needed, 2 restore requested
  std::atomic<bool> heartbeat_running_{false};
  std::atomic<bool> status_running_{false};
  std::atomic<bool> sync_running_{false};
  std::atomic<int> sync_counter_{0};
  std::atomic<std::int64_t> connect_time_ms_{0};  // steady clock
  // The connection on which a message sealed with the ChannelKey has opened: its
  // handshake is over, and a plain "back auth" on it is not obeyed.
  std::atomic<std::uint64_t> sealed_connection_{0};
  std::atomic<bool> quitting_{false};  // Quit ran: no new connection
  std::atomic<bool> stopping_{false};  // the destructor runs

  mutable common::Mutex mutex_;  // guards the values below
  LoginValues login_ GUARDED_BY(mutex_);
  SectionDigests digests_ GUARDED_BY(mutex_);
  ServiceTexts service_texts_ GUARDED_BY(mutex_);
  std::map<std::string, std::string, std::less<>> user_info_ GUARDED_BY(mutex_);
  // bandwidth ("speed"), burst ("buffer"), connection limit ("maxcon"), and a fourth
  // value ("maxspeed" at login, "buffer_num" afterwards).
  std::array<std::int64_t, 4> limits_ GUARDED_BY(mutex_){};
  bool watcher_running_ GUARDED_BY(mutex_) = false;

  std::thread supervisor_;
  TaskThreads tasks_;
};

}  // namespace portlyn::control
