// The settings file portlyn.ini in the run directory: its sections, keys, defaults and
// ranges, the start-up load, the protection of the remembered login, and the service
// endpoint. Settings owns the file and the values in effect; any thread. Given a
// SecretStore, the remembered password lives there and "密码" in the file stays empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/ini_file.h"
#include "app/secret_store.h"
#include "common/crypto.h"
#include "common/thread_annotations.h"

namespace portlyn::app {

// One setting by its section and key, with the value in effect.
struct SettingRow {
  std::string_view section;
  std::string_view key;
  std::string value;
};

inline constexpr std::string_view kSettingsFileName = "portlyn.ini";
// The default text whose first 16 bytes key the protection of the remembered login.
inline constexpr std::string_view kDefaultSavedTextKey = "vault_login_field_x9";

inline constexpr std::string_view kSectionLogin = "登录信息";
inline constexpr std::string_view kSectionGeneral = "常用设置";
inline constexpr std::string_view kSectionMapping = "映射设置";
inline constexpr std::string_view kSectionService = "服务设置";

inline constexpr std::string_view kKeyAccount = "账号";
inline constexpr std::string_view kKeyPassword = "密码";
inline constexpr std::string_view kKeyReconnectInterval = "映射自动重连间隔";
inline constexpr std::string_view kKeyTipFontSize = "提示框字体大小";
inline constexpr std::string_view kKeyCardRefresh = "映射卡片刷新速度";
// The most visitors one running mapping may hold at once, whatever its node allows;
// absent or 0: derived from the process's descriptor limit. Read at start-up only.
inline constexpr std::string_view kKeyMaxVisitors = "映射最大连接数";
// The most megabytes the logs folder holds (earlier days removed first); absent or
// under 1: 200. Read at start-up only.
inline constexpr std::string_view kKeyLogBudget = "日志目录上限";
inline constexpr std::string_view kKeyServerHost = "服务器地址";
inline constexpr std::string_view kKeyServerPort = "服务器端口";
inline constexpr std::string_view kKeyControlKey = "控制公钥";
inline constexpr std::string_view kKeyNodeKey = "节点公钥";
inline constexpr std::string_view kKeyProbe = "网络探测地址";
// The public web site the network check measures, host:port.
inline constexpr std::string_view kKeyDiagnoseSite = "网络诊断地址";
// The outer round constant of the message cipher, as the service is configured.
inline constexpr std::string_view kKeyRoundConstant = "加密轮常数";
// How the node page measures a line: the time-out of each probe (milliseconds) and
// whether an ICMP echo comes before the TCP connect.
inline constexpr std::string_view kKeyLineProbeTimeout = "线路测速超时";
inline constexpr std::string_view kKeyLineProbeEcho = "线路测速 ICMP";

inline constexpr std::string_view kSwitchOn = "真";
inline constexpr std::string_view kSwitchOff = "假";

inline constexpr std::string_view kAccountHint = "账号 or 绑定邮箱";
inline constexpr std::string_view kPasswordHint = "请输入 6 - 18 位密码";

// Every switch of the file, in the order the start-up load reads them.
enum class SettingSwitch {
  kRememberPassword,
  kAutoLogin,
  kAutoRun,
  kDesktopShortcut,
  kDisableDpiScaling,
  kKeepOnTop,
  kStyledMessageBox,
  kAutoMapAfterLogin,
  kPersistConnectionLog,
  kCompactSidebar,
  kDarkMode,
  kCeoCardAutomation,
  kDesktopNotify,  // a desktop notification when a running mapping drops or comes back
};
inline constexpr int kSwitchCount = 13;

struct SwitchInfo {
  SettingSwitch id;
  std::string_view section;
  std::string_view key;
  bool default_on;
};
const SwitchInfo& InfoOf(SettingSwitch id);
// The switch stored under section/key, if any.
std::optional<SettingSwitch> FindSwitch(std::string_view section, std::string_view key);

struct AppSettings {
  bool remember_password = true;
  bool auto_login = false;
  bool auto_run = false;
  bool desktop_shortcut = false;
  bool disable_dpi_scaling = true;
  bool keep_on_top = false;
  bool styled_message_box = true;
  bool compact_sidebar = false;
  bool dark_mode = false;
  bool auto_map_after_login = true;
  bool persist_connection_log = true;
  bool ceo_card_automation = false;
  bool desktop_notify = true;
  std::int32_t tip_font_size = 12;
  std::int32_t reconnect_interval_seconds = 10;
  std::int32_t card_refresh_seconds = 2;
  std::int32_t max_visitors_per_mapping = 0;  // 0: from the descriptor limit
  std::int32_t log_budget_mb = 200;

  bool& Switch(SettingSwitch id);
  bool Switch(SettingSwitch id) const;
};

// Where the client finds the service. Defaults point at this machine.
struct ServiceEndpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 6000;
  std::filesystem::path control_key_file;  // empty in the file: control_public.pem
  std::filesystem::path node_key_file;     // empty in the file: node_public.pem
  std::string probe_host = "223.5.5.5";
  std::uint16_t probe_port = 80;
  std::string diagnose_host = "www.baidu.com";  // the network check's public site
  std::uint16_t diagnose_port = 80;
  std::uint32_t round_constant = common::kOuterRoundConstant;
  std::int32_t line_probe_timeout_ms = 500;  // 1 to 60000
  bool line_probe_echo = true;
};

// Command-line values that replace the file's service section for one run.
struct ServiceOverrides {
  std::string server;  // HOST:PORT
  std::string control_key_file;
  std::string node_key_file;
  std::string probe;                // HOST:PORT
  std::string round_constant = {};  // "0x..." or decimal
};

// "host:port" or "[v6]:port" with a port of 1 to 65535.
bool ParseHostPort(std::string_view text, std::string* host, std::uint16_t* port);

// Range rules: a tip font size outside 11..16 becomes 12, a card refresh period
// outside 1..6 becomes 2, a reconnect interval outside 1..3600 seconds becomes 10
// (0 or less would restart a mapping every second). Text that does not begin with
// a number counts as 0.
std::int32_t ReadNumberText(std::string_view text);
std::int32_t CorrectTipFontSize(std::int32_t value);
std::int32_t CorrectCardRefresh(std::int32_t value);
std::int32_t CorrectReconnectInterval(std::int32_t value);

// Base64 of the text encrypted with the two-layer cipher under key_text (its first
// 16 bytes); empty when the key is too short.
std::string SealSavedText(std::string_view text, std::string_view key_text);
// The text back; empty for anything that is not strict Base64 of a sealed text.
std::string OpenSavedText(std::string_view stored, std::string_view key_text);

class Settings {
 public:
  // secrets: where the remembered password is kept; null keeps it sealed in the file.
  Settings(const std::filesystem::path& run_dir, std::string saved_text_key,
           std::shared_ptr<SecretStore> secrets = nullptr);

  const std::filesystem::path& path() const { return file_.path(); }
  IniFile& file() { return file_; }

  // The start-up load: every key in its order, defaults for absent keys, the two
  // ranged numbers corrected and written back. Returns the values now in effect.
  AppSettings Load();
  // The service section with the run's overrides applied (relative key files are
  // taken from the run directory). Reads the file.
  ServiceEndpoint LoadService(const ServiceOverrides& overrides) const;

  AppSettings values() const;
  // Sets a switch in effect and stores it as "真" or "假".
  void StoreSwitch(SettingSwitch id, bool on);
  void StoreNumber(std::string_view key, std::int32_t value);  // one of the three numbers
  void SetNumberInEffect(std::string_view key, std::int32_t value);

  // The remembered login: empty when absent or unreadable.
  std::string SavedAccount() const;
  // The keyring's password when one is kept there, else the file's (a password
  // remembered before the keyring was in use moves there at the next store).
  std::string SavedPassword() const;
  bool StoreAccount(std::string_view account);
  // Empty text forgets the password. With a SecretStore the password goes there and
  // the file's entry is emptied; if the store refuses it, the file keeps it sealed.
  bool StorePassword(std::string_view password);

  const std::string& saved_text_key() const { return saved_text_key_; }

 private:
  std::string OpenKey(std::string_view key) const;
  std::int32_t* NumberField(std::string_view key);

  std::filesystem::path run_dir_;
  IniFile file_;
  const std::string saved_text_key_;
  const std::shared_ptr<SecretStore> secrets_;
  mutable common::Mutex mutex_;
  AppSettings values_ GUARDED_BY(mutex_);
  // The store's password once read, so later reads do not go to the service again.
  mutable std::optional<std::string> kept_password_ GUARDED_BY(mutex_);
};

}  // namespace portlyn::app
