/*
 * Runs the client from start-up to exit: it owns the components, the message store, three work
 * queues, the settings, the log and the view model. Start brings these up in a fixed order and
 * leaves the first connection to a thread of its own; StartQuit runs the way out on another, and
 * the destructor joins both. Components and message handlers have to be set before Start, which
 * walks the components and starts the queues that read the handlers. The shutdown flag is shared
 * by the queues and WaitPumping, and setting it ends the waits on the condition variable.
 */
#include "app/client.h"

#include <chrono>
#include <ctime>

#include "app/desktop_entry.h"
#include "app/single_instance.h"
#include "app/update_hand_off.h"
#include "app/system_info.h"
#include "common/crypto.h"

namespace portlyn::app {
namespace {

constexpr std::string_view kQueueFailure = "队列创建失败，请尝试重启软件";
constexpr std::string_view kPaymentPage = "alipay.html";
// How long the way out waits for queued log lines (the last status lines).
constexpr std::chrono::seconds kLogFlushDeadline{2};

// The fallback is passed as a function, so the default is looked up only when no path was given.
std::filesystem::path OrDefault(const std::filesystem::path& given,
                                std::filesystem::path (*fallback)()) {
  return given.empty() ? fallback() : given;
}

// Made absolute so that a later change of working directory does not move it, and normalised, so
// "/a/./b/../c" becomes "/a/c". If the absolute path cannot be had, the path is used as it stands.
std::filesystem::path AbsoluteRunDir(const std::filesystem::path& given) {
  std::filesystem::path dir = given.empty() ? DefaultRunDir() : given;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  return ec ? dir : abs.lexically_normal();
}

}  // namespace

// Members are initialised in the order the class declares them, not the order here, so options_,
// run_dir_ and model_ must be declared ahead of the members built from them.
Client::Client(ClientOptions options, FrontEnd& front_end)
    : options_(std::move(options)),
      run_dir_(AbsoluteRunDir(options_.run_dir)),
      executable_(OrDefault(options_.executable, &ExecutablePath)),
      autostart_dir_(OrDefault(options_.autostart_dir, &DefaultAutostartDir)),
      desktop_dir_(OrDefault(options_.desktop_dir, &DefaultDesktopDir)),
      front_end_(front_end),
      model_(front_end),
      settings_(run_dir_, options_.saved_text_key, options_.secret_store),
      log_(run_dir_, model_) {}

// Waiting threads are woken first, then joined, because the quit and first-connect threads still
// call into the components destroyed further down.
Client::~Client() {
  SetShutdownFlag();
  std::thread quit;
  {
    common::MutexLock lock(quit_mutex_);
    // From here StartQuit starts no new thread. The running one is moved out and joined after the
    // lock is released, so a concurrent StartQuit is not held up for the whole quit.
    quit_closed_ = true;
    quit = std::move(quit_thread_);
  }
  if (quit.joinable()) quit.join();
  if (first_connect_thread_.joinable()) first_connect_thread_.join();
  // Handlers stop before the components they call into go away.
  log_.SetQueue(nullptr);
  // The pointers are null when Start never got as far as the queues or could not create them.
  for (auto* queue : {control_queue_.get(), node_queue_.get(), log_queue_.get()}) {
    if (queue != nullptr) queue->Stop();
  }
  while (!components_.empty()) components_.pop_back();
  // The stopped queues are freed only after the components, which go newest first.
  control_queue_.reset();
  node_queue_.reset();
  log_queue_.reset();
  marker_.reset();
}

// The client keeps ownership; the pointer returned is good until the destructor. The order of
// adding is the order of each start-up step, and is reversed for Quit and destruction.
Component* Client::AddComponent(std::unique_ptr<Component> component) {
  PORTLYN_CHECK_ON_THREAD(owner_thread_);
  components_.push_back(std::move(component));
  return components_.back().get();
}

void Client::SetControlMessageHandler(common::WorkQueue::Handler handler) {
  PORTLYN_CHECK_ON_THREAD(owner_thread_);
  control_handler_ = std::move(handler);
}

void Client::SetNodeMessageHandler(common::WorkQueue::Handler handler) {
  PORTLYN_CHECK_ON_THREAD(owner_thread_);
  node_handler_ = std::move(handler);
}

void Client::SetUpdateHandOff(std::function<void(const std::string&)> hand_off) {
  PORTLYN_CHECK_ON_THREAD(owner_thread_);
  update_hand_off_ = std::move(hand_off);
}

Client::StartResult Client::Start() {
  PORTLYN_CHECK_ON_THREAD(owner_thread_);
  // Before anything touches the disk: a second start on this directory only asks
  // the first one forward. Without shared memory the client runs unguarded.
  marker_ = std::make_unique<InstanceMarker>(run_dir_, [this] { front_end_.BringToFront(); });
  if (marker_->Acquire() == InstanceMarker::Result::kOther) return StartResult::kOtherInstance;

  os_name_ = OsName();
  process_id_text_ = ProcessIdText();
  channel_key_ = common::RandomText(32);
  node_link_key_ = common::RandomText(32);

  // Create runs before the store is opened and the settings are loaded, so a component cannot
  // count on either there.
  for (auto& c : components_) c->Create();
  store_.Open();
  model_.Update(ViewId::kMainWindow, [](Views& v) {
    v.main.version_caption = "版本 " + std::string(kAppVersion);
    v.main.tray_tip = "Portlyn 端口映射 " + std::string(kAppVersion);
  });

  // Applied before the queues exist, so the log has its persistence and size budget before the
  // first queued line is stored.
  ApplyLoadedSettings(settings_.Load());
  service_ = settings_.LoadService(options_.service);

  // On failure the components stay created but not started, and closing the notice ends the
  // client.
  if (!CreateQueues()) {
    PostNotice(kQueueFailure, kNoticeQuitAfter);
    return StartResult::kRunning;
  }
  log_.SetQueue(log_queue_.get());
  for (auto& c : components_) c->Start();

  // On its own thread so that Start does not wait for the network. AfterStartUp below may
  // therefore run while a component is still in FirstConnect; the login page appears once the last
  // one has returned.
  first_connect_thread_ = std::thread([this] {
    for (auto& c : components_) c->FirstConnect();
    model_.Update(ViewId::kMainWindow, [](Views& v) {
      v.main.page = Page::kLogin;
      v.main.loading_cover = false;
    });
  });

  for (auto& c : components_) c->AfterStartUp();
  ReportStartedToUpdater(kAppVersion);
  return StartResult::kRunning;
}

bool Client::CreateQueues() {
  // A thread that cannot be created is the one way a queue fails here.
  try {
    log_queue_ = std::make_unique<common::WorkQueue>(
        store_, std::string(kLogQueuePrefix),
        [this](std::uint32_t, const std::string& payload) { log_.StoreLogLine(payload); },
        shutdown_);
    control_queue_ = std::make_unique<common::WorkQueue>(
        store_, std::string(kControlQueuePrefix),
        [this](std::uint32_t n, const std::string& payload) {
          if (control_handler_) control_handler_(n, payload);
        },
        shutdown_);
    node_queue_ = std::make_unique<common::WorkQueue>(
        store_, std::string(kNodeQueuePrefix),
        [this](std::uint32_t n, const std::string& payload) {
          if (node_handler_) node_handler_(n, payload);
        },
        shutdown_);
  } catch (const std::exception&) {
    // A queue made before the failing one is dropped too, so there are either three queues or
    // none.
    log_queue_.reset();
    control_queue_.reset();
    node_queue_.reset();
    return false;
  }
  return true;
}

void Client::ApplyLoadedSettings(const AppSettings& loaded) {
  const std::string account = settings_.SavedAccount();
  const std::string password = settings_.SavedPassword();
  if (loaded.auto_login) auto_login_state_ = 2;
  log_.SetPersist(loaded.persist_connection_log);
  // Megabytes to bytes: 5 becomes 5242880. The cast comes first because 4096 shifted in 32 bits
  // would overflow.
  log_.SetDirectoryBudget(static_cast<std::uint64_t>(loaded.log_budget_mb) << 20);
  model_.Update(ViewId::kLoginPage, [&](Views& v) {
    v.login.account.text = account;
    v.login.password.text = password;
    v.login.remember_password = loaded.remember_password;
    v.login.auto_login = loaded.auto_login;
  });
  model_.Update(ViewId::kSettingsPage, [&](Views& v) {
    v.settings.boxes = loaded;
    v.settings.tip_font_size_text = std::to_string(loaded.tip_font_size);
    v.settings.card_refresh_text = std::to_string(loaded.card_refresh_seconds);
  });
  model_.Update(ViewId::kMainWindow, [&](Views& v) {
    v.main.dpi_aware = loaded.disable_dpi_scaling;
    v.main.keep_on_top = loaded.keep_on_top;
    v.main.styled_message_box = loaded.styled_message_box;
    v.main.compact_sidebar = loaded.compact_sidebar;
    v.main.dark_mode = loaded.dark_mode;
    v.main.tip_font_size = loaded.tip_font_size;
  });
}

// The flag changes under the mutex so that a waiter which has just found it unset cannot miss the
// wake-up.
void Client::SetShutdownFlag() {
  {
    common::MutexLock lock(wait_mutex_);
    shutdown_ = true;
  }
  wait_cv_.NotifyAll();
}

// An amount of zero or less waits until shutdown; otherwise the unit scales it to milliseconds, so
// 2 minutes are 120000.
void Client::WaitPumping(std::int64_t amount, WaitUnit unit) {
  using std::chrono::milliseconds;
  std::int64_t ms = amount;
  switch (unit) {
    case WaitUnit::kMilliseconds:
      break;
    case WaitUnit::kSeconds:
      ms = amount * 1000;
      break;
    case WaitUnit::kMinutes:
      ms = amount * 60 * 1000;
      break;
    case WaitUnit::kHours:
      ms = amount * 60 * 60 * 1000;
      break;
  }
  // True means the front end has done the whole wait; otherwise this thread blocks on the
  // condition variable.
  if (ms > 0 && front_end_.WaitOnUiThread(milliseconds(ms))) return;
  common::MutexLock lock(wait_mutex_);
  if (ms <= 0) {
    while (!shutdown_) wait_cv_.Wait(wait_mutex_);
  } else {
    // The deadline is fixed once, so early wake-ups loop back without lengthening the wait.
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(ms);
    while (!shutdown_ && wait_cv_.WaitUntil(wait_mutex_, deadline)) {
    }
  }
}

// The front end is given only a number and the options; TakeNotice fetches the texts by that
// number, so they are stored before ShowNotice. An empty text shows nothing.
void Client::PostNotice(std::string_view text, int options, std::string_view version_info) {
  if (text.empty()) return;
  const auto n = static_cast<std::uint32_t>(common::RandomInt(1, 999999999));
  const std::string number = std::to_string(n);
  store_.Put("msg=" + number, text);
  if ((options & kNoticeOfferUpdate) != 0) store_.Put("ver=" + number, version_info);
  front_end_.ShowNotice(n, options);
}

Client::Notice Client::TakeNotice(std::uint32_t n) {
  const std::string number = std::to_string(n);
  return Notice{store_.Take("msg=" + number), store_.Take("ver=" + number)};
}

// When both offers are set only the payment one is acted on. Either way the quit-after option is
// still checked, whichever button was pressed.
void Client::CloseNotice(int style, const std::string& version_info, bool first_button) {
  if ((style & kNoticeOfferPayment) != 0) {
    if (first_button) front_end_.OpenPath((run_dir_ / kPaymentPage).string());
    style &= ~kNoticeOfferPayment;
  } else if (style >= kNoticeOfferUpdate) {
    if (first_button && update_hand_off_) update_hand_off_(version_info);
    style &= ~kNoticeOfferUpdate;
  }
  // Only the quit-after option ends the client; an offer the box did not show does not.
  if ((style & kNoticeQuitAfter) != 0) StartQuit();
}

// The lambda refers to locals and moves tip out, so Update has to run it once, before returning.
void Client::ShowStatusPanel(bool normal, std::string_view text) {
  std::string tip = std::string(text) + "\r\n获取时间：" +
                    FormatDateTime(std::time(nullptr), kDatePattern, kTimePattern);
  model_.Update(ViewId::kStatusPanel, [&](Views& v) {
    v.panel.state = normal ? PanelState::kNormal : PanelState::kError;
    v.panel.caption = normal ? "连接服务器正常" : "连接服务器异常";
    v.panel.colour = normal ? "#1EA559" : "#FF2B2B";
    v.panel.tip = std::move(tip);
  });
}

void Client::HideToTray() {
  // Icon and window change in one update, so the model never holds a state with both hidden.
  model_.Update(ViewId::kMainWindow, [](Views& v) {
    v.main.tray_icon = true;
    v.main.tray_tip = "Portlyn 端口映射 " + std::string(kAppVersion);
    v.main.window_shown = false;
  });
}

void Client::ShowFromTray() {
  model_.Update(ViewId::kMainWindow, [](Views& v) {
    v.main.tray_icon = false;
    v.main.window_shown = true;
  });
}

void Client::ShowLoginPage() {
  model_.Update(ViewId::kMainWindow, [](Views& v) { v.main.page = Page::kLogin; });
}

// The page changes beneath the loading cover, which is lifted about a second later; the caller is
// held for that time.
void Client::ShowMainPage() {
  model_.Update(ViewId::kMainWindow, [](Views& v) { v.main.page = Page::kMain; });
  WaitPumping(1, WaitUnit::kSeconds);
  model_.Update(ViewId::kMainWindow, [](Views& v) { v.main.loading_cover = false; });
}

void Client::QuitRoutine() {
  // Only the first caller goes on; a later one returns at once without waiting for the quit to
  // finish.
  if (quitting_.exchange(true)) return;
  // The service hears the logout while the node links still stand; they close next,
  // the control connection last.
  for (auto& c : components_) c->LogOut();
  // Reverse order of adding, so the control connection's component has to be added ahead of the
  // node links'.
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) (*it)->Quit();
  model_.Update(ViewId::kMainWindow, [](Views& v) { v.main.tray_icon = false; });
  // Lines queued by the steps above (the channel's last status line) are written
  // before the store that carries them is cleared. Once the flag is already set
  // (a logout on the way out) the drains have ended and nothing would come.
  if (!shutdown_) log_.Flush(kLogFlushDeadline);
  store_.Clear();
  // Set only now, as the log queue must still drain during the flush above.
  SetShutdownFlag();
  if (options_.exit_process) options_.exit_process(0);
}

void Client::StartQuit() {
  if (quitting_) return;
  common::MutexLock lock(quit_mutex_);
  // Covers two callers that both got past the first test before QuitRoutine set quitting_. A
  // finished thread stays joinable until the destructor takes it, so no second one starts.
  if (quit_thread_.joinable() || quit_closed_) return;
  quit_thread_ = std::thread([this] { QuitRoutine(); });
}

}  // namespace portlyn::app
