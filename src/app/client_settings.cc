// The Client's settings page and login page actions: each box writes its own key at
// once and then takes effect.
#include <array>

#include "app/client.h"
#include "app/desktop_entry.h"

namespace portlyn::app {
namespace {

// Matching is exact and case-sensitive: "1" gives true, "off" gives false, "ON" or an empty value
// gives no result. That third outcome lets SetSetting refuse the text instead of taking it for
// off.
std::optional<bool> ParseSwitchText(std::string_view value) {
  for (std::string_view on :
       {kSwitchOn, std::string_view("on"), std::string_view("true"), std::string_view("1")}) {
    if (value == on) return true;
  }
  for (std::string_view off :
       {kSwitchOff, std::string_view("off"), std::string_view("false"), std::string_view("0")}) {
    if (value == off) return false;
  }
  return std::nullopt;
}

// At most one sign is dropped before the length check, so "-" alone fails as empty and "--5" fails
// on its second sign. The limit of nine digits keeps the value, at most 999999999, within 32 bits,
// so a caller can convert it first and check its range afterwards.
bool IsNumberText(std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void Client::WriteAutostartEntry() { WriteDesktopEntry(autostart_dir_, executable_, run_dir_); }

void Client::WriteDesktopShortcut() { WriteDesktopEntry(desktop_dir_, executable_, run_dir_); }

// The new state is stored first, then takes effect, and the settings page box follows last. Since
// the box is set here as well, a change arriving through SetSetting shows on the page too.
void Client::SetSwitch(SettingSwitch id, bool on) {
  settings_.StoreSwitch(id, on);
  switch (id) {
    case SettingSwitch::kRememberPassword:
      // Switching off also overwrites the password already kept. Switching on stores none;
      // SaveLoginSuccess does that after a login.
      if (!on) settings_.StorePassword("");
      model_.Update(ViewId::kLoginPage, [&](Views& v) { v.login.remember_password = on; });
      break;
    case SettingSwitch::kAutoLogin:
      model_.Update(ViewId::kLoginPage, [&](Views& v) { v.login.auto_login = on; });
      // Automatic login switches password remembering on through a nested call, which stores that
      // switch and updates its boxes. The nesting ends there, as that case sets no further switch.
      // Switching automatic login off leaves remembering as it was.
      if (on) SetSwitch(SettingSwitch::kRememberPassword, true);
      break;
    case SettingSwitch::kAutoRun:
      if (on) {
        WriteAutostartEntry();
      } else {
        RemoveDesktopEntry(autostart_dir_);
      }
      break;
    case SettingSwitch::kDesktopShortcut:
      if (on) WriteDesktopShortcut();  // switching off leaves the shortcut
      break;
    case SettingSwitch::kKeepOnTop:
      model_.Update(ViewId::kMainWindow, [&](Views& v) { v.main.keep_on_top = on; });
      break;
    case SettingSwitch::kStyledMessageBox:
      model_.Update(ViewId::kMainWindow, [&](Views& v) { v.main.styled_message_box = on; });
      break;
    case SettingSwitch::kCompactSidebar:
      model_.Update(ViewId::kMainWindow, [&](Views& v) { v.main.compact_sidebar = on; });
      break;
    case SettingSwitch::kDarkMode:
      model_.Update(ViewId::kMainWindow, [&](Views& v) { v.main.dark_mode = on; });
      break;
    case SettingSwitch::kPersistConnectionLog:
      log_.SetPersist(on);
      break;
    case SettingSwitch::kDisableDpiScaling:  // takes effect at the next start
    case SettingSwitch::kAutoMapAfterLogin:
    case SettingSwitch::kCeoCardAutomation:
    case SettingSwitch::kDesktopNotify:  // read by the front end when it notifies
      break;
  }
  model_.Update(ViewId::kSettingsPage, [&](Views& v) { v.settings.boxes.Switch(id) = on; });
}

// The corrected number takes effect and is stored, while the box keeps the text exactly as typed,
// so a half-typed number is not rewritten during input. LeaveTipFontSize settles the text
// afterwards.
void Client::EditTipFontSize(std::string_view text) {
  const std::int32_t size = CorrectTipFontSize(ReadNumberText(text));
  settings_.SetNumberInEffect(kKeyTipFontSize, size);
  settings_.StoreNumber(kKeyTipFontSize, size);
  model_.Update(ViewId::kSettingsPage,
                [&](Views& v) { v.settings.tip_font_size_text = std::string(text); });
  model_.Update(ViewId::kMainWindow, [&](Views& v) { v.main.tip_font_size = size; });
}

void Client::LeaveTipFontSize() {
  model_.Update(ViewId::kSettingsPage, [](Views& v) {
    std::int32_t typed = ReadNumberText(v.settings.tip_font_size_text);
    // The text is replaced only when correction would change the number. Neither the number in
    // effect nor the stored one is touched here, so "12" has to agree with what CorrectTipFontSize
    // yields for the page to show the size in use.
    if (CorrectTipFontSize(typed) != typed) v.settings.tip_font_size_text = "12";
  });
}

void Client::EditCardRefresh(std::string_view text) {
  // Number and text are split as for the tip font size: the corrected seconds go to the settings,
  // the raw text to the box until LeaveCardRefresh.
  const std::int32_t seconds = CorrectCardRefresh(ReadNumberText(text));
  settings_.SetNumberInEffect(kKeyCardRefresh, seconds);
  settings_.StoreNumber(kKeyCardRefresh, seconds);
  model_.Update(ViewId::kSettingsPage,
                [&](Views& v) { v.settings.card_refresh_text = std::string(text); });
}

void Client::LeaveCardRefresh() {
  model_.Update(ViewId::kSettingsPage, [](Views& v) {
    std::int32_t typed = ReadNumberText(v.settings.card_refresh_text);
    if (CorrectCardRefresh(typed) != typed) v.settings.card_refresh_text = "2";
  });
}

void Client::SetLoginFields(std::string_view account, std::string_view password) {
  model_.Update(ViewId::kLoginPage, [&](Views& v) {
    v.login.account.text = std::string(account);
    v.login.password.text = std::string(password);
  });
}

void Client::SaveLoginSuccess(std::string_view user_name) {
  const AppSettings values = settings_.values();
  // Linux programs keep their installed name, so both entries start this executable.
  if (values.auto_run) WriteAutostartEntry();
  if (values.desktop_shortcut) WriteDesktopShortcut();
  std::string password;
  // The password comes from the login page field, so that field must still hold the one that
  // logged in. It is copied out in the same update that sets the account, and stored once the
  // update is over.
  model_.Update(ViewId::kLoginPage, [&](Views& v) {
    v.login.account.text = std::string(user_name);
    password = v.login.password.text;
  });
  settings_.StoreAccount(user_name);
  if (values.remember_password) settings_.StorePassword(password);
}

Status Client::SetSetting(std::string_view section, std::string_view key, std::string_view value) {
  auto fail = [](std::string_view why) {
    return Status::Refused(Refusal::kBadInput, std::string(why));
  };
  if (std::optional<SettingSwitch> id = FindSwitch(section, key)) {
    std::optional<bool> on = ParseSwitchText(value);
    if (!on) return fail("a switch takes 真 or 假 (on/off)");
    SetSwitch(*id, *on);
    return Status::Ok();
  }
  if (section == kSectionGeneral && key == kKeyTipFontSize) {
    // The pair replays typing into the box and then leaving it: the number is corrected and
    // stored, and the box text is settled, just as on the page.
    EditTipFontSize(value);
    LeaveTipFontSize();
    return Status::Ok();
  }
  if (section == kSectionMapping && key == kKeyCardRefresh) {
    EditCardRefresh(value);
    LeaveCardRefresh();
    return Status::Ok();
  }
  if (section == kSectionMapping && key == kKeyReconnectInterval) {
    if (!IsNumberText(value)) return fail("a number is needed");
    // Only the stored number changes; without a SetNumberInEffect call the running client keeps
    // its interval. A number out of range is corrected here, not refused.
    settings_.StoreNumber(kKeyReconnectInterval, CorrectReconnectInterval(ReadNumberText(value)));
    return Status::Ok();  // read at the next start
  }
  if (section == kSectionService) {
    std::string host;
    std::uint16_t port = 0;
    bool valid = false;
    if (key == kKeyServerHost) {
      valid = !value.empty() && value.find_first_of(" \t") == std::string_view::npos;
    } else if (key == kKeyServerPort) {
      // The digit test has to come first, as it limits what ReadNumberText is given. For example,
      // "70000" passes it but fails the range, and so does "0".
      valid = IsNumberText(value) && ReadNumberText(value) >= 1 && ReadNumberText(value) <= 65535;
    } else if (key == kKeyProbe || key == kKeyDiagnoseSite) {
      // The parsed host and port serve only as a check; the value is written to the file as it was
      // given.
      valid = ParseHostPort(value, &host, &port);
    } else if (key == kKeyLineProbeTimeout) {
      valid = IsNumberText(value) && ReadNumberText(value) >= 1 && ReadNumberText(value) <= 60000;
    } else if (key == kKeyLineProbeEcho) {
      // This text also goes to the file unchanged, so the other spellings ParseSwitchText takes,
      // such as "on" or "1", are refused here.
      valid = value == kSwitchOn || value == kSwitchOff;
    } else if (key == kKeyControlKey || key == kKeyNodeKey) {
      valid = true;  // empty: the default file in the run directory
    } else if (key == kKeyRoundConstant) {
      valid = common::ParseRoundConstant(value).has_value();
    } else {
      return fail("unknown setting");
    }
    if (!valid) return fail("bad value");
    // service_ stays as it is, so SettingsInEffect goes on reporting the endpoints of this run
    // after a successful write.
    if (!settings_.file().Write(section, key, value)) return fail("cannot write the settings file");
    return Status::Ok();  // the service section is read at the next start
  }
  if (section == kSectionLogin && (key == kKeyAccount || key == kKeyPassword)) {
    return fail("the remembered login is saved by a successful login");
  }
  return fail("unknown setting");
}

std::vector<SettingRow> Client::SettingsInEffect() const {
  const AppSettings values = settings_.values();
  std::vector<SettingRow> rows;
  rows.push_back({kSectionLogin, kKeyAccount, settings_.SavedAccount()});
  // The mask has a fixed length, so it tells that a password is kept but not how long it is.
  rows.push_back({kSectionLogin, kKeyPassword, settings_.SavedPassword().empty() ? "" : "******"});
  // The cast relies on the SettingSwitch values running from 0 to kSwitchCount - 1 without gaps.
  for (int i = 0; i < kSwitchCount; ++i) {
    const SwitchInfo& info = InfoOf(static_cast<SettingSwitch>(i));
    rows.push_back(
        {info.section, info.key, std::string(values.Switch(info.id) ? kSwitchOn : kSwitchOff)});
  }
  rows.push_back({kSectionGeneral, kKeyTipFontSize, std::to_string(values.tip_font_size)});
  rows.push_back(
      {kSectionMapping, kKeyReconnectInterval, std::to_string(values.reconnect_interval_seconds)});
  rows.push_back({kSectionMapping, kKeyCardRefresh, std::to_string(values.card_refresh_seconds)});
  rows.push_back({kSectionService, kKeyServerHost, service_.host});
  rows.push_back({kSectionService, kKeyServerPort, std::to_string(service_.port)});
  rows.push_back({kSectionService, kKeyControlKey, service_.control_key_file.string()});
  rows.push_back({kSectionService, kKeyNodeKey, service_.node_key_file.string()});
  // A host containing a colon is taken for an IPv6 address and bracketed, which keeps the port
  // separable: "::1" with 443 becomes "[::1]:443", while "localhost" with 80 becomes
  // "localhost:80".
  auto host_port = [](const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  };
  rows.push_back({kSectionService, kKeyProbe, host_port(service_.probe_host, service_.probe_port)});
  rows.push_back({kSectionService, kKeyDiagnoseSite,
                  host_port(service_.diagnose_host, service_.diagnose_port)});
  rows.push_back(
      {kSectionService, kKeyRoundConstant, common::RoundConstantText(service_.round_constant)});
  rows.push_back(
      {kSectionService, kKeyLineProbeTimeout, std::to_string(service_.line_probe_timeout_ms)});
  rows.push_back({kSectionService, kKeyLineProbeEcho,
                  std::string(service_.line_probe_echo ? kSwitchOn : kSwitchOff)});
  return rows;
}

}  // namespace portlyn::app
