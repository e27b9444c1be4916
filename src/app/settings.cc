/*
 * Reads and writes the client's settings as text in an INI file and keeps the switches and numbers
 * in effect in memory. Two tables tie each switch and ranged number to its section, key and
 * default, and both loading and storing go through them. The service endpoint is built afresh from
 * the file at each call, with the run's overrides laid on top. The remembered login is encrypted
 * and Base64-coded in the file, unless a secret store takes the password. The mutex covers only
 * the values in memory and the cached password; file and store calls run outside it.
 */
#include "app/settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "common/crypto.h"
#include "common/keyed_store.h"

namespace portlyn::app {
namespace {

// The rows must stand in the order of the SettingSwitch enumerators, because InfoOf uses the
// enumerator as the index: kDesktopNotify is 12 and must be the thirteenth row. A row out of place
// would make StoreSwitch write under another switch's key.
constexpr std::array<SwitchInfo, kSwitchCount> kSwitches = {{
    {SettingSwitch::kRememberPassword, kSectionLogin, "本地保存密码", true},
    {SettingSwitch::kAutoLogin, kSectionLogin, "自动登录", false},
    {SettingSwitch::kAutoRun, kSectionGeneral, "开机自动运行", false},
    {SettingSwitch::kDesktopShortcut, kSectionGeneral, "桌面快捷方式", false},
    {SettingSwitch::kDisableDpiScaling, kSectionGeneral, "禁用系统 DPI 缩放", true},
    {SettingSwitch::kKeepOnTop, kSectionGeneral, "保持窗口最前", false},
    {SettingSwitch::kStyledMessageBox, kSectionGeneral, "美化提示框", true},
    {SettingSwitch::kAutoMapAfterLogin, kSectionMapping, "登录自动映射", true},
    {SettingSwitch::kPersistConnectionLog, kSectionMapping, "本地化持久保存连接日志", true},
    {SettingSwitch::kCompactSidebar, kSectionGeneral, "简化左边栏", false},
    {SettingSwitch::kDarkMode, kSectionGeneral, "暗黑模式 UI", false},
    {SettingSwitch::kCeoCardAutomation, kSectionMapping, "总裁卡自动化", false},
    {SettingSwitch::kDesktopNotify, kSectionGeneral, "桌面通知", true},
}};

struct NumberInfo {
  std::string_view section;
  std::string_view key;
  std::int32_t default_value;
};
// Each default lies inside the range its Correct function accepts, so an absent key passes through
// the correction unchanged. The visitor limit and the log budget are not listed, so StoreNumber
// ignores their keys.
constexpr std::array<NumberInfo, 3> kNumbers = {{
    {kSectionMapping, kKeyReconnectInterval, 10},
    {kSectionGeneral, kKeyTipFontSize, 12},
    {kSectionMapping, kKeyCardRefresh, 2},
}};

const NumberInfo* FindNumber(std::string_view key) {
  for (const auto& n : kNumbers) {
    if (n.key == key) return &n;
  }
  return nullptr;
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Stricter than the wire decoder: anything that is not clean Base64 (line breaks
// aside) is refused as a whole, so a damaged file reads as no saved login.
std::optional<std::string> StrictBase64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  int padding = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    // Once a "=" has been seen only more padding or line breaks may follow: "QQ==" passes, "QQ=Q"
    // is refused at its last letter, and a third "=" is refused too.
    if (c == '=') {
      if (++padding > 2) return std::nullopt;
    } else if (kBase64Alphabet.find(c) == std::string_view::npos || padding > 0) {
      return std::nullopt;
    }
    clean.push_back(c);
  }
  return common::Base64Decode(clean);
}

}  // namespace

// The id is not range-checked, so it must be one of the declared enumerators.
const SwitchInfo& InfoOf(SettingSwitch id) { return kSwitches[static_cast<std::size_t>(id)]; }

std::optional<SettingSwitch> FindSwitch(std::string_view section, std::string_view key) {
  for (const auto& s : kSwitches) {
    if (s.section == section && s.key == key) return s.id;
  }
  return std::nullopt;
}

// The one place that ties an id to its field; Load and StoreSwitch both write through the returned
// reference. A new switch needs a case here as well as a table row, or it would fall through to
// remember_password.
bool& AppSettings::Switch(SettingSwitch id) {
  switch (id) {
    case SettingSwitch::kRememberPassword:
      return remember_password;
    case SettingSwitch::kAutoLogin:
      return auto_login;
    case SettingSwitch::kAutoRun:
      return auto_run;
    case SettingSwitch::kDesktopShortcut:
      return desktop_shortcut;
    case SettingSwitch::kDisableDpiScaling:
      return disable_dpi_scaling;
    case SettingSwitch::kKeepOnTop:
      return keep_on_top;
    case SettingSwitch::kStyledMessageBox:
      return styled_message_box;
    case SettingSwitch::kAutoMapAfterLogin:
      return auto_map_after_login;
    case SettingSwitch::kPersistConnectionLog:
      return persist_connection_log;
    case SettingSwitch::kCompactSidebar:
      return compact_sidebar;
    case SettingSwitch::kDarkMode:
      return dark_mode;
    case SettingSwitch::kCeoCardAutomation:
      return ceo_card_automation;
    case SettingSwitch::kDesktopNotify:
      return desktop_notify;
  }
  return remember_password;  // unreachable: every enumerator is listed
}

bool AppSettings::Switch(SettingSwitch id) const {
  // The cast lets both overloads share one switch statement; the reference is only read here, so a
  // const object is not changed.
  return const_cast<AppSettings*>(this)->Switch(id);
}

bool ParseHostPort(std::string_view text, std::string* host, std::uint16_t* port) {
  std::string_view h, p;
  // For "[::1]:80" the bracket closes at index 4, so the host is "::1" and the port text starts at
  // index 6. A colon must follow the bracket directly.
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    // The last colon splits the text. "::1:80" would give the host "::1", which still holds a
    // colon and is refused, since it could equally be an address without a port.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // a bare IPv6 needs brackets
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // Comparing end with the end of the text refuses trailing characters such as "80x"; ec catches a
  // missing number or an overflow. The outputs are written only after every check, so on false the
  // caller's values stay as they were.
  if (h.empty() || p.empty() || ec != std::errc() || end != p.data() + p.size() || value == 0 ||
      value > 65535) {
    return false;
  }
  *host = std::string(h);
  *port = static_cast<std::uint16_t>(value);
  return true;
}

std::int32_t ReadNumberText(std::string_view text) {
  std::int64_t v = common::TextToInt(text);
  // Clamping comes before the narrowing: 3000000000 becomes 2147483647, where a bare cast would
  // give a negative number. The range rules then see a number too large instead of one too small.
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::int32_t CorrectTipFontSize(std::int32_t value) {
  // A value out of range falls back to the default and not to the nearest bound: 17 becomes 12,
  // not 16.
  return value < 11 || value > 16 ? 12 : value;
}

std::int32_t CorrectCardRefresh(std::int32_t value) { return value < 1 || value > 6 ? 2 : value; }

std::int32_t CorrectReconnectInterval(std::int32_t value) {
  return value < 1 || value > 3600 ? 10 : value;
}

std::string SealSavedText(std::string_view text, std::string_view key_text) {
  std::string sealed = common::TwoLayerCipher::Encrypt(text, key_text);
  // An empty cipher result is passed on as empty text, which OpenSavedText in turn reads as
  // nothing saved.
  if (sealed.empty()) return std::string();
  return common::Base64Encode(sealed);
}

std::string OpenSavedText(std::string_view stored, std::string_view key_text) {
  std::optional<std::string> bytes = StrictBase64Decode(stored);
  if (!bytes || bytes->empty()) return std::string();
  std::string plain = common::TwoLayerCipher::Decrypt(*bytes, key_text);
  // The text ends at the first zero byte of the decrypted bytes, so a saved text containing one
  // would come back shortened.
  std::size_t zero = plain.find('\0');
  if (zero != std::string::npos) plain.resize(zero);
  return plain;
}

Settings::Settings(const std::filesystem::path& run_dir, std::string saved_text_key,
                   std::shared_ptr<SecretStore> secrets)
    : run_dir_(run_dir),
      file_(run_dir / kSettingsFileName, 0600),
      saved_text_key_(std::move(saved_text_key)),
      secrets_(std::move(secrets)) {}

// Works on one snapshot of the file and a local copy of the settings, then replaces values_ as a
// whole, so other threads see either the old set or the complete new one.
AppSettings Settings::Load() {
  IniText ini = file_.Load();
  AppSettings loaded;
  for (const auto& s : kSwitches) {
    std::optional<std::string> text = ini.Get(s.section, s.key);
    // Only the exact text "真" switches on. Any other text that is present, even an empty one,
    // means off, also for a switch whose default is on.
    loaded.Switch(s.id) = text ? *text == kSwitchOn : s.default_on;
  }
  for (const auto& n : kNumbers) {
    std::optional<std::string> text = ini.Get(n.section, n.key);
    std::int32_t value = text ? ReadNumberText(*text) : n.default_value;
    if (n.key == kKeyReconnectInterval) {
      loaded.reconnect_interval_seconds = CorrectReconnectInterval(value);
    }
    if (n.key == kKeyTipFontSize) loaded.tip_font_size = CorrectTipFontSize(value);
    if (n.key == kKeyCardRefresh) loaded.card_refresh_seconds = CorrectCardRefresh(value);
  }
  if (std::optional<std::string> text = ini.Get(kSectionMapping, kKeyMaxVisitors)) {
    // A negative limit becomes 0, which has the same meaning as an absent key.
    loaded.max_visitors_per_mapping = std::max<std::int32_t>(0, ReadNumberText(*text));
  }
  if (std::optional<std::string> text = ini.Get(kSectionGeneral, kKeyLogBudget)) {
    const std::int32_t mb = ReadNumberText(*text);
    if (mb >= 1) loaded.log_budget_mb = mb;
  }
  // The ranged numbers are written back as they are now in effect.
  file_.Write(kSectionGeneral, kKeyTipFontSize, std::to_string(loaded.tip_font_size));
  file_.Write(kSectionMapping, kKeyCardRefresh, std::to_string(loaded.card_refresh_seconds));
  file_.Write(kSectionMapping, kKeyReconnectInterval,
              std::to_string(loaded.reconnect_interval_seconds));
  common::MutexLock lock(mutex_);
  values_ = loaded;
  return loaded;
}

// Later steps win: built-in defaults, then the file, then the overrides. A value in the file that
// is malformed or out of range leaves the default in place. Nothing is cached, so each call sees
// the file as it is now.
ServiceEndpoint Settings::LoadService(const ServiceOverrides& overrides) const {
  IniText ini = file_.Load();
  ServiceEndpoint service;
  auto text = [&](std::string_view key) { return ini.Get(kSectionService, key).value_or(""); };

  if (std::string host = text(kKeyServerHost); !host.empty()) service.host = host;
  if (std::optional<std::string> port = ini.Get(kSectionService, kKeyServerPort)) {
    std::int32_t value = ReadNumberText(*port);
    if (value >= 1 && value <= 65535) service.port = static_cast<std::uint16_t>(value);
  }
  service.control_key_file = text(kKeyControlKey);
  service.node_key_file = text(kKeyNodeKey);
  if (std::string probe = text(kKeyProbe); !probe.empty()) {
    std::string host;
    std::uint16_t port = 0;
    if (ParseHostPort(probe, &host, &port)) {
      service.probe_host = host;
      service.probe_port = port;
    }
  }
  if (std::string site = text(kKeyDiagnoseSite); !site.empty()) {
    std::string host;
    std::uint16_t port = 0;
    if (ParseHostPort(site, &host, &port)) {
      service.diagnose_host = host;
      service.diagnose_port = port;
    }
  }

  if (std::optional<std::uint32_t> c = common::ParseRoundConstant(text(kKeyRoundConstant))) {
    service.round_constant = *c;
  }
  if (std::optional<std::string> timeout = ini.Get(kSectionService, kKeyLineProbeTimeout)) {
    std::int32_t value = ReadNumberText(*timeout);
    if (value >= 1 && value <= 60000) service.line_probe_timeout_ms = value;
  }
  if (std::optional<std::string> echo = ini.Get(kSectionService, kKeyLineProbeEcho)) {
    // Here only "假" switches off and any other text keeps the echo on, the reverse of how Load
    // reads the switches.
    service.line_probe_echo = *echo != kSwitchOff;
  }

  if (!overrides.server.empty()) {
    // An override that does not parse changes neither host nor port, because ParseHostPort writes
    // both or none.
    ParseHostPort(overrides.server, &service.host, &service.port);
  }
  if (std::optional<std::uint32_t> c = common::ParseRoundConstant(overrides.round_constant)) {
    service.round_constant = *c;
  }
  if (!overrides.probe.empty()) {
    ParseHostPort(overrides.probe, &service.probe_host, &service.probe_port);
  }
  if (!overrides.control_key_file.empty()) service.control_key_file = overrides.control_key_file;
  if (!overrides.node_key_file.empty()) service.node_key_file = overrides.node_key_file;
  // The default names are filled in only after file and overrides have had their turn, and before
  // the join below: joining an empty path would yield the run directory itself.
  if (service.control_key_file.empty()) service.control_key_file = "control_public.pem";
  if (service.node_key_file.empty()) service.node_key_file = "node_public.pem";
  service.control_key_file = run_dir_ / service.control_key_file;  // absolute paths stay
  service.node_key_file = run_dir_ / service.node_key_file;
  return service;
}

AppSettings Settings::values() const {
  common::MutexLock lock(mutex_);
  return values_;
}

// The value in effect changes first and the lock is released before the file is written, so
// readers of values() do not wait for the disk.
void Settings::StoreSwitch(SettingSwitch id, bool on) {
  {
    common::MutexLock lock(mutex_);
    values_.Switch(id) = on;
  }
  const SwitchInfo& info = InfoOf(id);
  file_.Write(info.section, info.key, on ? kSwitchOn : kSwitchOff);
}

// The pointer leads into values_, so the caller must hold mutex_ while calling this and for as
// long as it uses the result.
std::int32_t* Settings::NumberField(std::string_view key) {
  if (key == kKeyReconnectInterval) return &values_.reconnect_interval_seconds;
  if (key == kKeyTipFontSize) return &values_.tip_font_size;
  if (key == kKeyCardRefresh) return &values_.card_refresh_seconds;
  return nullptr;
}

// Changes memory only and applies no range rule, so the caller passes a value already corrected.
// An unknown key does nothing.
void Settings::SetNumberInEffect(std::string_view key, std::int32_t value) {
  common::MutexLock lock(mutex_);
  if (std::int32_t* field = NumberField(key)) *field = value;
}

// The counterpart that changes only the file; the value in effect stays until SetNumberInEffect or
// the next Load, which also corrects the range.
void Settings::StoreNumber(std::string_view key, std::int32_t value) {
  const NumberInfo* info = FindNumber(key);
  if (info == nullptr) return;
  file_.Write(info->section, info->key, std::to_string(value));
}

std::string Settings::OpenKey(std::string_view key) const {
  std::optional<std::string> stored = file_.Read(kSectionLogin, key);
  return stored ? OpenSavedText(*stored, saved_text_key_) : std::string();
}

std::string Settings::SavedAccount() const { return OpenKey(kKeyAccount); }
std::string Settings::SavedPassword() const {
  if (secrets_ != nullptr) {
    std::optional<std::string> kept;
    {
      common::MutexLock lock(mutex_);
      kept = kept_password_;
    }
    // A missing value means the store has not yet answered, while an empty one means it answered
    // that it keeps no password. Only the first case asks the store, so a failed read is tried
    // again next time.
    if (!kept) {
      // The service is asked without the lock held: it may take a moment.
      kept = secrets_->Load();
      common::MutexLock lock(mutex_);
      // The second check is needed because the lock was free during the read: a password cached
      // meanwhile by StorePassword must not be replaced by the older answer.
      if (kept && !kept_password_) kept_password_ = kept;
    }
    if (kept && !kept->empty()) return *kept;
  }
  return OpenKey(kKeyPassword);
}

bool Settings::StoreAccount(std::string_view account) {
  return file_.Write(kSectionLogin, kKeyAccount, SealSavedText(account, saved_text_key_));
}

bool Settings::StorePassword(std::string_view password) {
  if (secrets_ != nullptr) {
    // The store comes first and the file entry is emptied only once it has accepted, so a refused
    // save still leaves the password sealed in the file.
    const bool kept = password.empty() ? secrets_->Clear() : secrets_->Save(password);
    {
      common::MutexLock lock(mutex_);
      if (kept) {
        kept_password_ = std::string(password);
      } else {
        // After a refusal the store's content is unknown, so the cache is dropped and the next
        // SavedPassword asks again.
        kept_password_.reset();
      }
    }
    if (kept) return file_.Write(kSectionLogin, kKeyPassword, std::string());
    // The keyring refused it: the file keeps the login remembered, sealed as before.
  }
  // Empty text is written as it is, not sealed, so a forgotten password leaves an empty entry.
  return file_.Write(kSectionLogin, kKeyPassword,
                     password.empty() ? std::string() : SealSavedText(password, saved_text_key_));
}

}  // namespace portlyn::app
