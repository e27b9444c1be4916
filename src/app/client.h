// Client: one running client and everything it owns process-wide: the keyed store,
// the three work queues, the settings, the log writer, the UI model, the per-run keys
// and the components (control channel, engine) that attach to it. Start() runs the
// start-up order; QuitRoutine() is the one orderly way out; the destructor stops and
// joins every thread. Two clients on different run directories are independent.
// Start, Add*/Set* hooks: the owning thread. Everything else: any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/log_writer.h"
#include "app/settings.h"
#include "app/status.h"
#include "app/ui_model.h"
#include "common/keyed_store.h"
#include "common/thread_annotations.h"
#include "common/work_queue.h"

namespace portlyn::app {

class InstanceMarker;

// The version text, defined in app_version.cc alone: a build of another version
// (the updater's tests serve one) links its own copy of that one object.
extern const std::string_view kAppVersion;
inline constexpr std::string_view kControlQueuePrefix = "terminal_";
inline constexpr std::string_view kNodeQueuePrefix = "server_";

struct ClientOptions {
  std::filesystem::path run_dir;  // empty: DefaultRunDir()
  ServiceOverrides service;       // this run's replacements for the service section
  // Keys the protection of the remembered login (its first 16 bytes count).
  std::string saved_text_key = std::string(kDefaultSavedTextKey);
  // Where the remembered password is kept (the desktop's keyring); null: the file.
  std::shared_ptr<SecretStore> secret_store;
  std::filesystem::path autostart_dir;  // empty: DefaultAutostartDir()
  std::filesystem::path desktop_dir;    // empty: DefaultDesktopDir()
  std::filesystem::path executable;     // empty: the running executable
  // Ends the process with the code once QuitRoutine is done. A front end supplies
  // it; a test leaves it empty and destroys the client instead.
  std::function<void(int code)> exit_process;
};

// A part of the client that the shell creates, starts and stops in order: the
// control channel, the node link agent, the engine. Hooks run in the order the
// components were added (Quit in reverse). The way out logs out first (LogOut of
// every component, with the stops it brings), then quits the components in reverse:
// the engine's node links close before the control client stops. The destructor
// must stop and join every thread the component started; it runs after the queues
// have stopped draining.
class Component {
 public:
  virtual ~Component() = default;
  virtual void Create() {}        // socket objects; before the store opens
  virtual void Start() {}         // supervisors and loops; the queues exist
  virtual void FirstConnect() {}  // on the first-connection thread
  virtual void AfterStartUp() {}  // the last start-up step (crash capture)
  virtual void LogOut() {}        // QuitRoutine's first step: log out a logged-in user
  virtual void Quit() {}          // QuitRoutine: stop and destroy sockets
};

enum class WaitUnit { kMilliseconds, kSeconds, kMinutes, kHours };

class Client {
 public:
  enum class StartResult {
    kRunning,        // started; QuitRoutine or the destructor ends it
    kOtherInstance,  // another client owns the run directory and was asked forward
  };

  // front_end must outlive the client.
  Client(ClientOptions options, FrontEnd& front_end);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Before Start.
  Component* AddComponent(std::unique_ptr<Component> component);
  // The first component of type T, or null (front ends reach the channel's actions).
  template <typename T>
  T* FindComponent() const {
    for (const auto& c : components_) {
      if (auto* found = dynamic_cast<T*>(c.get())) return found;
    }
    return nullptr;
  }
  void SetControlMessageHandler(common::WorkQueue::Handler handler);
  void SetNodeMessageHandler(common::WorkQueue::Handler handler);
  // The update hand-off, given the version information of a notice.
  void SetUpdateHandOff(std::function<void(const std::string& version_info)> hand_off);

  StartResult Start();

  // Values fixed at start-up.
  std::string_view app_version() const { return kAppVersion; }
  const std::string& os_name() const { return os_name_; }
  const std::string& process_id_text() const { return process_id_text_; }
  const std::string& server_host() const { return service_.host; }
  std::uint16_t server_port() const { return service_.port; }
  const ServiceEndpoint& service() const { return service_; }
  const std::string& channel_key() const { return channel_key_; }
  const std::string& node_link_key() const { return node_link_key_; }
  const std::filesystem::path& run_dir() const { return run_dir_; }
  const std::filesystem::path& executable() const { return executable_; }

  common::KeyedStore& store() { return store_; }
  // Null until start-up has created them.
  common::WorkQueue* log_queue() { return log_queue_.get(); }
  common::WorkQueue* control_queue() { return control_queue_.get(); }
  common::WorkQueue* node_queue() { return node_queue_.get(); }
  LogWriter& log() { return log_; }
  Settings& settings() { return settings_; }
  UiModel& model() { return model_; }
  FrontEnd& front_end() { return front_end_; }
  // Held while mapping rows are inserted, replaced or deleted (readers take none).
  common::Mutex& model_lock() RETURN_CAPABILITY(model_lock_) { return model_lock_; }
  // Held for the whole of each engine start.
  common::Mutex& engine_start_lock() RETURN_CAPABILITY(engine_start_lock_) {
    return engine_start_lock_;
  }

  const std::atomic<bool>& shutdown_flag() const { return shutdown_; }
  void SetShutdownFlag();
  // 0 nothing pending, 2 automatic login pending, 1 taken over by the supervisor.
  std::atomic<int>& auto_login_state() { return auto_login_state_; }

  // Waits the amount (a non-positive amount: until shutdown). On the front end's UI
  // thread its event loop runs meanwhile; elsewhere it sleeps and wakes at shutdown.
  void WaitPumping(std::int64_t amount, WaitUnit unit = WaitUnit::kMilliseconds);

  // Notices: the text waits under "msg=" + n (and the version information under
  // "ver=" + n) until the front end takes it; options are the kNotice* values.
  void PostNotice(std::string_view text, int options = 0, std::string_view version_info = {});
  struct Notice {
    std::string text;
    std::string version_info;
  };
  Notice TakeNotice(std::uint32_t n);
  // The user closed the notice; first_button is the left one of a two-button box.
  void CloseNotice(int style, const std::string& version_info, bool first_button);

  void ShowStatusPanel(bool normal, std::string_view text);
  // The hide-to-tray button: the tray icon is set with its tip and the window hidden.
  void HideToTray();
  // A left click on the tray icon: the window shown again and the tray icon removed.
  void ShowFromTray();
  void ShowLoginPage();
  void ShowMainPage();

  // The switch boxes and number boxes of the settings and login pages.
  void SetSwitch(SettingSwitch id, bool on);
  void EditTipFontSize(std::string_view text);
  void LeaveTipFontSize();
  void EditCardRefresh(std::string_view text);
  void LeaveCardRefresh();
  void SetLoginFields(std::string_view account, std::string_view password);
  // After a successful login: autorun, shortcut, account and (when remembered)
  // password, in this order. The account field first takes user_name.
  void SaveLoginSuccess(std::string_view user_name);
  // The remembered account; empty when absent or unreadable.
  std::string SavedAccount() const { return settings_.SavedAccount(); }

  // One setting by its section and key, with the effect of its box; refused with a
  // reason for unknown keys, bad values and the remembered login.
  Status SetSetting(std::string_view section, std::string_view key, std::string_view value);
  // Every key of the file with the value in effect (the password only as "******").
  std::vector<SettingRow> SettingsInEffect() const;

  // The orderly way out: components quit (logout, sockets), tray icon removed, the
  // queued log lines written, the store cleared, ShutdownFlag set, exit_process(0).
  // Runs once; later calls return at once.
  void QuitRoutine();
  // Runs QuitRoutine on a thread of its own (the client joins it).
  void StartQuit();
  // QuitRoutine has begun: nothing is to be started again.
  bool quitting() const { return quitting_.load(); }

 private:
  void ApplyLoadedSettings(const AppSettings& loaded);
  bool CreateQueues();
  void WriteAutostartEntry();
  void WriteDesktopShortcut();

  const ClientOptions options_;
  const std::filesystem::path run_dir_;
  const std::filesystem::path executable_;
  const std::filesystem::path autostart_dir_;
  const std::filesystem::path desktop_dir_;
  FrontEnd& front_end_;
  common::ThreadChecker owner_thread_;  // Start and the Add*/Set* hooks

  std::atomic<bool> shutdown_{false};
  // The sleep of WaitPumping: shutdown_ is set under wait_mutex_, so a sleeper that
  // has just read it false cannot miss the wake.
  common::Mutex wait_mutex_;
  common::CondVar wait_cv_;

  common::KeyedStore store_;
  UiModel model_;
  Settings settings_;
  LogWriter log_;
  common::Mutex model_lock_;
  common::Mutex engine_start_lock_;
  std::atomic<int> auto_login_state_{0};

  std::string os_name_;
  std::string process_id_text_;
  std::string channel_key_;
  std::string node_link_key_;
  ServiceEndpoint service_;

  common::WorkQueue::Handler control_handler_;
  common::WorkQueue::Handler node_handler_;
  std::function<void(const std::string&)> update_hand_off_;
  std::vector<std::unique_ptr<Component>> components_;

  std::unique_ptr<InstanceMarker> marker_;
  std::unique_ptr<common::WorkQueue> log_queue_;
  std::unique_ptr<common::WorkQueue> control_queue_;
  std::unique_ptr<common::WorkQueue> node_queue_;
  std::thread first_connect_thread_;
  common::Mutex quit_mutex_;
  std::thread quit_thread_ GUARDED_BY(quit_mutex_);
  bool quit_closed_ GUARDED_BY(quit_mutex_) = false;  // the destructor has taken the quit thread
  std::atomic<bool> quitting_{false};
};

}  // namespace portlyn::app
