#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/client.h"
#include "app/desktop_entry.h"
#include "common/crypto.h"
#include "test_support.h"

namespace portlyn::app {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TestClient;
using testing::WriteFile;

std::filesystem::path IniPath(const TempDir& dir) { return dir.path() / "run" / "portlyn.ini"; }

std::optional<std::string> Stored(const TempDir& dir, std::string_view section,
                                  std::string_view key) {
  return IniFile(IniPath(dir)).Read(section, key);
}

TEST(SettingsTest, FreshRunDirectoryStartsWithTheDefaults) {
  TempDir dir;
  TestClient t(dir.path());
  ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);

  const AppSettings s = t.client->settings().values();
  EXPECT_TRUE(s.remember_password);
  EXPECT_FALSE(s.auto_login);
  EXPECT_TRUE(s.disable_dpi_scaling);
  EXPECT_TRUE(s.styled_message_box);
  EXPECT_TRUE(s.auto_map_after_login);
  EXPECT_TRUE(s.persist_connection_log);
  EXPECT_FALSE(s.dark_mode);
  EXPECT_FALSE(s.auto_run);
  EXPECT_FALSE(s.desktop_shortcut);
  EXPECT_FALSE(s.keep_on_top);
  EXPECT_FALSE(s.compact_sidebar);
  EXPECT_FALSE(s.ceo_card_automation);
  EXPECT_EQ(s.tip_font_size, 12);
  EXPECT_EQ(s.card_refresh_seconds, 2);
  EXPECT_EQ(s.reconnect_interval_seconds, 10);
  EXPECT_EQ(t.client->auto_login_state().load(), 0);

  const Views v = t.client->model().Read([](const Views& views) { return views; });
  EXPECT_TRUE(v.login.account.IsEmpty());
  EXPECT_EQ(v.login.account.placeholder, "账号 or 绑定邮箱");
  EXPECT_TRUE(v.login.password.IsEmpty());
  EXPECT_TRUE(v.login.remember_password);
  EXPECT_FALSE(v.main.dark_mode);
  EXPECT_TRUE(v.main.dpi_aware);
  EXPECT_TRUE(v.main.styled_message_box);
  EXPECT_EQ(v.main.tip_font_size, 12);
  EXPECT_EQ(v.main.version_caption, "版本 1.2.3");
  EXPECT_EQ(v.settings.tip_font_size_text, "12");
  EXPECT_EQ(v.settings.card_refresh_text, "2");

  // The two ranged numbers are written back; the file is the user's alone.
  EXPECT_EQ(Stored(dir, "常用设置", "提示框字体大小"), "12");
  EXPECT_EQ(Stored(dir, "映射设置", "映射卡片刷新速度"), "2");
  struct stat st;
  ASSERT_EQ(::stat(IniPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(t.client->server_host(), "127.0.0.1");
  EXPECT_EQ(t.client->server_port(), 6000);
}

TEST(SettingsTest, OutOfRangeNumbersAreCorrectedAndWrittenBack) {
  struct Case {
    const char* stored_font;
    const char* stored_card;
    const char* stored_reconnect;
    int font;
    int card;
    int reconnect;
  };
  const Case cases[] = {
      {"20", "0", "0", 12, 2, 10},      {"11", "1", "1", 11, 1, 1},
      {"16", "6", "3600", 16, 6, 3600}, {"10", "7", "3601", 12, 2, 10},
      {"abc", "x2", "soon", 12, 2, 10}, {"14px", "3s", "30s", 14, 3, 30},
      {"-13", "-2", "-5", 12, 2, 10},   {"99999999999", "", "99999999999", 12, 2, 10},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "run");
    WriteFile(IniPath(dir), std::string("[常用设置]\n提示框字体大小=") + c.stored_font +
                                "\n[映射设置]\n映射卡片刷新速度=" + c.stored_card +
                                "\n映射自动重连间隔=" + c.stored_reconnect + "\n");
    TestClient t(dir.path());
    ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
    const AppSettings s = t.client->settings().values();
    EXPECT_EQ(s.tip_font_size, c.font) << c.stored_font;
    EXPECT_EQ(s.card_refresh_seconds, c.card) << c.stored_card;
    EXPECT_EQ(s.reconnect_interval_seconds, c.reconnect) << c.stored_reconnect;
    EXPECT_EQ(Stored(dir, "常用设置", "提示框字体大小"), std::to_string(c.font));
    EXPECT_EQ(Stored(dir, "映射设置", "映射卡片刷新速度"), std::to_string(c.card));
    EXPECT_EQ(Stored(dir, "映射设置", "映射自动重连间隔"), std::to_string(c.reconnect));
  }
}

TEST(SettingsTest, SwitchesReadOnlyTheOnWordAsOn) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "run");
  WriteFile(IniPath(dir),
            "[登录信息]\n本地保存密码=yes\n自动登录=真\n"
            "[常用设置]\n美化提示框=\n暗黑模式 UI=真\n保持窗口最前=1\n");
  TestClient t(dir.path());
  ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
  const AppSettings s = t.client->settings().values();
  EXPECT_FALSE(s.remember_password);
  EXPECT_TRUE(s.auto_login);
  EXPECT_FALSE(s.styled_message_box);
  EXPECT_TRUE(s.dark_mode);
  EXPECT_FALSE(s.keep_on_top);
  // Automatic login waits for the supervisor; both boxes show it.
  EXPECT_EQ(t.client->auto_login_state().load(), 2);
  const Views v = t.client->model().Read([](const Views& views) { return views; });
  EXPECT_TRUE(v.login.auto_login);
  EXPECT_TRUE(v.settings.boxes.auto_login);
  EXPECT_TRUE(v.main.dark_mode);
}

void ExpectSealed(const std::optional<std::string>& stored) {
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size() % 4, 0u) << *stored;
  const std::string bytes = common::Base64Decode(*stored);
  EXPECT_EQ(bytes.size() % 8, 0u);
  EXPECT_GE(bytes.size(), 32u);
}

TEST(SettingsTest, LoginSuccessSavesTheLoginAndTheBoxesKeepIt) {
  TempDir dir;
  TestClient t(dir.path());
  ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
  t.client->SetLoginFields("typed@example.org", "secret-123");
  t.client->SaveLoginSuccess("alice");

  ExpectSealed(Stored(dir, "登录信息", "账号"));
  ExpectSealed(Stored(dir, "登录信息", "密码"));
  EXPECT_EQ(t.client->SavedAccount(), "alice");
  EXPECT_EQ(t.client->settings().SavedPassword(), "secret-123");
  EXPECT_EQ(t.client->model().Read([](const Views& v) { return v.login.account.text; }), "alice");
  // Nothing in the file reads as the texts themselves.
  const std::string file = ReadFile(IniPath(dir));
  EXPECT_EQ(file.find("alice"), std::string::npos);
  EXPECT_EQ(file.find("secret-123"), std::string::npos);

  t.client->SetSwitch(SettingSwitch::kRememberPassword, false);
  EXPECT_EQ(Stored(dir, "登录信息", "密码"), "");
  EXPECT_EQ(Stored(dir, "登录信息", "本地保存密码"), "假");
  EXPECT_FALSE(t.client->model().Read([](const Views& v) { return v.login.remember_password; }));

  // A later login does not store the password while the box is unticked.
  t.client->SaveLoginSuccess("alice");
  EXPECT_EQ(Stored(dir, "登录信息", "密码"), "");

  t.client->SetSwitch(SettingSwitch::kAutoLogin, true);
  EXPECT_EQ(Stored(dir, "登录信息", "自动登录"), "真");
  EXPECT_EQ(Stored(dir, "登录信息", "本地保存密码"), "真");
  const Views v = t.client->model().Read([](const Views& views) { return views; });
  EXPECT_TRUE(v.login.auto_login);
  EXPECT_TRUE(v.login.remember_password);
  EXPECT_TRUE(v.settings.boxes.auto_login);
  EXPECT_TRUE(v.settings.boxes.remember_password);
}

TEST(SettingsTest, RememberedLoginIsShownAtTheNextStart) {
  TempDir dir;
  {
    TestClient t(dir.path());
    ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
    t.client->SetLoginFields("bob", "pw-456789");
    t.client->SaveLoginSuccess("bob");
  }
  TestClient t(dir.path());
  ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
  const LoginPageView login = t.client->model().Get(&Views::login);
  EXPECT_EQ(login.account.text, "bob");
  EXPECT_EQ(login.password.text, "pw-456789");

  // Another key text cannot read it: the login counts as not remembered.
  TempDir other;
  std::filesystem::create_directories(other.path() / "run");
  std::filesystem::copy_file(IniPath(dir), other.path() / "run" / "portlyn.ini");
  ClientOptions options;
  options.saved_text_key = "another-key-text-0123";
  TestClient u(other.path(), options);
  ASSERT_EQ(u.client->Start(), Client::StartResult::kRunning);
  EXPECT_TRUE(u.client->model().Get(&Views::login).account.IsEmpty());
  EXPECT_EQ(u.client->SavedAccount(), "");
}

TEST(SettingsTest, OpenSavedTextRefusesAnythingButASealedText) {
  const std::string key(kDefaultSavedTextKey);
  const std::string sealed = SealSavedText("账号名", key);
  ASSERT_FALSE(sealed.empty());
  std::string wrapped = sealed;
  wrapped.insert(8, "\r\n");
  struct Case {
    const char* name;
    std::string stored;
    std::string expected;
  };
  const Case cases[] = {
      {"sealed", sealed, "账号名"},
      {"line breaks skipped", wrapped, "账号名"},
      {"empty", "", ""},
      {"outside the alphabet", sealed.substr(0, 8) + "*" + sealed.substr(9), ""},
      {"three paddings", sealed + "===", ""},
      {"letter after padding", sealed.substr(0, sealed.size() - 4) + "AA=A", ""},
      {"truncated", sealed.substr(0, sealed.size() - 4), ""},
      {"plain text", "alice", ""},
      {"other key", SealSavedText("账号名", "0123456789abcdef"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenSavedText(c.stored, key), c.expected) << c.name;
  }
  EXPECT_EQ(SealSavedText("x", "short"), "");  // a key under 16 bytes seals nothing
}

TEST(SettingsTest, AutorunAndShortcutAreDesktopEntries) {
  TempDir dir;
  TestClient t(dir.path());
  ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
  const auto autostart = dir.path() / "autostart" / "portlyn.desktop";
  const auto shortcut = dir.path() / "desktop" / "portlyn.desktop";

  t.client->SetSwitch(SettingSwitch::kAutoRun, true);
  const std::string entry = ReadFile(autostart);
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(entry.find("Exec=\"/opt/portlyn/bin/portlyn-cli\" --run-dir \"" +
                       (dir.path() / "run").string() + "\"\n"),
            std::string::npos)
      << entry;
  EXPECT_EQ(Stored(dir, "常用设置", "开机自动运行"), "真");
  t.client->SetSwitch(SettingSwitch::kAutoRun, false);
  EXPECT_FALSE(std::filesystem::exists(autostart));
  EXPECT_EQ(Stored(dir, "常用设置", "开机自动运行"), "假");

  t.client->SetSwitch(SettingSwitch::kDesktopShortcut, true);
  EXPECT_TRUE(std::filesystem::exists(shortcut));
  t.client->SetSwitch(SettingSwitch::kDesktopShortcut, false);
  EXPECT_TRUE(std::filesystem::exists(shortcut));  // never removed

  // The login-success writer sets both again when they are ticked.
  std::filesystem::remove(shortcut);
  t.client->SetSwitch(SettingSwitch::kAutoRun, true);
  t.client->SetSwitch(SettingSwitch::kDesktopShortcut, true);
  std::filesystem::remove(shortcut);
  std::filesystem::remove(autostart);
  t.client->SaveLoginSuccess("alice");
  EXPECT_TRUE(std::filesystem::exists(autostart));
  EXPECT_TRUE(std::filesystem::exists(shortcut));
}

TEST(SettingsTest, DesktopEntryQuotesItsArguments) {
  const std::string text = DesktopEntryText("/a b/p\"q$%\\r", "/run dir");
  EXPECT_NE(text.find("Exec=\"/a b/p\\\\\"q\\\\$%%\\\\\\\\r\" --run-dir \"/run dir\"\n"),
            std::string::npos)
      << text;
}

TEST(SettingsTest, NumberBoxesFollowTheirRules) {
  TempDir dir;
  TestClient t(dir.path());
  ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
  t.client->EditTipFontSize("1");  // on the way to typing 14
  EXPECT_EQ(t.client->settings().values().tip_font_size, 12);
  EXPECT_EQ(Stored(dir, "常用设置", "提示框字体大小"), "12");
  t.client->EditTipFontSize("14");
  EXPECT_EQ(t.client->settings().values().tip_font_size, 14);
  EXPECT_EQ(t.client->model().Get(&Views::main).tip_font_size, 14);
  EXPECT_EQ(Stored(dir, "常用设置", "提示框字体大小"), "14");
  t.client->LeaveTipFontSize();
  EXPECT_EQ(t.client->model().Get(&Views::settings).tip_font_size_text, "14");

  t.client->EditCardRefresh("9");
  EXPECT_EQ(t.client->model().Get(&Views::settings).card_refresh_text, "9");
  EXPECT_EQ(t.client->settings().values().card_refresh_seconds, 2);
  EXPECT_EQ(Stored(dir, "映射设置", "映射卡片刷新速度"), "2");
  t.client->LeaveCardRefresh();
  EXPECT_EQ(t.client->model().Get(&Views::settings).card_refresh_text, "2");
}

TEST(SettingsTest, SwitchesApplyAtOnce) {
  TempDir dir;
  TestClient t(dir.path());
  ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
  t.client->SetSwitch(SettingSwitch::kDarkMode, true);
  t.client->SetSwitch(SettingSwitch::kKeepOnTop, true);
  t.client->SetSwitch(SettingSwitch::kCompactSidebar, true);
  t.client->SetSwitch(SettingSwitch::kStyledMessageBox, false);
  t.client->SetSwitch(SettingSwitch::kPersistConnectionLog, false);
  const MainWindowView main = t.client->model().Get(&Views::main);
  EXPECT_TRUE(main.dark_mode);
  EXPECT_TRUE(main.keep_on_top);
  EXPECT_TRUE(main.compact_sidebar);
  EXPECT_FALSE(main.styled_message_box);
  EXPECT_FALSE(t.client->log().persist());
  EXPECT_EQ(Stored(dir, "常用设置", "暗黑模式 UI"), "真");
  EXPECT_EQ(Stored(dir, "常用设置", "美化提示框"), "假");
  EXPECT_EQ(Stored(dir, "映射设置", "本地化持久保存连接日志"), "假");
}

TEST(SettingsTest, ServiceEndpointFromFileAndOverrides) {
  TempDir dir;
  Settings settings(dir.path(), std::string(kDefaultSavedTextKey));
  ServiceEndpoint d = settings.LoadService({});
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 6000);
  EXPECT_EQ(d.control_key_file, dir.path() / "control_public.pem");
  EXPECT_EQ(d.node_key_file, dir.path() / "node_public.pem");
  EXPECT_EQ(d.probe_host, "223.5.5.5");
  EXPECT_EQ(d.probe_port, 80);
  EXPECT_EQ(d.diagnose_host, "www.baidu.com");
  EXPECT_EQ(d.diagnose_port, 80);
  EXPECT_EQ(d.round_constant, 0x7F4A7C15u);
  EXPECT_EQ(d.line_probe_timeout_ms, 500);
  EXPECT_TRUE(d.line_probe_echo);

  WriteFile(dir.path() / "portlyn.ini",
            "[服务设置]\n服务器地址=ctl.example.net\n服务器端口=7000\n控制公钥=keys/c.pem\n"
            "节点公钥=/etc/portlyn/n.pem\n网络探测地址=[::1]:8080\n加密轮常数=0x12345678\n"
            "线路测速超时=250\n线路测速 ICMP=假\n网络诊断地址=127.0.0.3:8081\n");
  ServiceEndpoint f = settings.LoadService({});
  EXPECT_EQ(f.host, "ctl.example.net");
  EXPECT_EQ(f.port, 7000);
  EXPECT_EQ(f.control_key_file, dir.path() / "keys/c.pem");
  EXPECT_EQ(f.node_key_file, "/etc/portlyn/n.pem");
  EXPECT_EQ(f.probe_host, "::1");
  EXPECT_EQ(f.probe_port, 8080);
  EXPECT_EQ(f.round_constant, 0x12345678u);
  EXPECT_EQ(f.line_probe_timeout_ms, 250);
  EXPECT_FALSE(f.line_probe_echo);
  EXPECT_EQ(f.diagnose_host, "127.0.0.3");
  EXPECT_EQ(f.diagnose_port, 8081);

  ServiceEndpoint o = settings.LoadService({"127.0.0.2:6001", "/k/c.pem", "n.pem", "127.0.0.1:9"});
  EXPECT_EQ(o.host, "127.0.0.2");
  EXPECT_EQ(o.port, 6001);
  EXPECT_EQ(o.control_key_file, "/k/c.pem");
  EXPECT_EQ(o.node_key_file, dir.path() / "n.pem");
  EXPECT_EQ(o.probe_host, "127.0.0.1");
  EXPECT_EQ(o.probe_port, 9);
  EXPECT_EQ(o.round_constant, 0x12345678u);
  ServiceOverrides constant;
  constant.round_constant = "0x9E3779B9";
  EXPECT_EQ(settings.LoadService(constant).round_constant, 0x9E3779B9u);
  EXPECT_EQ(IniFile(dir.path() / "portlyn.ini").Read("服务设置", "服务器端口"), "7000");

  WriteFile(dir.path() / "portlyn.ini",
            "[服务设置]\n服务器端口=70000\n网络探测地址=nowhere\n加密轮常数=0\n"
            "线路测速超时=0\n");
  ServiceEndpoint bad = settings.LoadService({});
  EXPECT_EQ(bad.port, 6000);
  EXPECT_EQ(bad.line_probe_timeout_ms, 500);
  EXPECT_EQ(bad.probe_host, "223.5.5.5");
  EXPECT_EQ(bad.round_constant, 0x7F4A7C15u);
}

TEST(SettingsTest, HostPortTexts) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:6000", true, "127.0.0.1", 6000},
      {"[::1]:80", true, "::1", 80},
      {"name.example:1", true, "name.example", 1},
      {"h:65535", true, "h", 65535},
      {"h:0", false, "", 0},
      {"h:65536", false, "", 0},
      {"h", false, "", 0},
      {":80", false, "", 0},
      {"h:", false, "", 0},
      {"::1:80", false, "", 0},
      {"h:8x", false, "", 0},
      {"[::1]80", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    std::uint16_t port = 0;
    EXPECT_EQ(ParseHostPort(c.text, &host, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(SettingsTest, SetSettingTextByName) {
  TempDir dir;
  TestClient t(dir.path());
  ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    bool ok;
    const char* stored;  // the file afterwards; null: not checked
  };
  const Case cases[] = {
      {"常用设置", "暗黑模式 UI", "真", true, "真"},
      {"常用设置", "暗黑模式 UI", "off", true, "假"},
      {"常用设置", "暗黑模式 UI", "maybe", false, "假"},
      {"常用设置", "提示框字体大小", "15", true, "15"},
      {"常用设置", "提示框字体大小", "30", true, "12"},
      {"映射设置", "映射卡片刷新速度", "4", true, "4"},
      {"映射设置", "映射自动重连间隔", "30", true, "30"},
      {"映射设置", "映射自动重连间隔", "soon", false, "30"},
      {"映射设置", "映射自动重连间隔", "0", true, "10"},
      {"映射设置", "映射自动重连间隔", "-3", true, "10"},
      {"服务设置", "服务器地址", "127.0.0.9", true, "127.0.0.9"},
      {"服务设置", "服务器端口", "0", false, nullptr},
      {"服务设置", "服务器端口", "6100", true, "6100"},
      {"服务设置", "网络探测地址", "127.0.0.1:80", true, "127.0.0.1:80"},
      {"服务设置", "网络探测地址", "127.0.0.1", false, "127.0.0.1:80"},
      {"服务设置", "网络诊断地址", "127.0.0.1:8080", true, "127.0.0.1:8080"},
      {"服务设置", "网络诊断地址", "nowhere", false, "127.0.0.1:8080"},
      {"服务设置", "控制公钥", "/k.pem", true, "/k.pem"},
      {"服务设置", "加密轮常数", "0x12345678", true, "0x12345678"},
      {"服务设置", "加密轮常数", "0", false, "0x12345678"},
      {"服务设置", "加密轮常数", "soon", false, "0x12345678"},
      {"服务设置", "线路测速超时", "300", true, "300"},
      {"服务设置", "线路测速超时", "0", false, "300"},
      {"服务设置", "线路测速超时", "60001", false, "300"},
      {"服务设置", "线路测速 ICMP", "假", true, "假"},
      {"服务设置", "线路测速 ICMP", "maybe", false, "假"},
      {"服务设置", "其他", "1", false, nullptr},
      {"登录信息", "账号", "mallory", false, nullptr},
      {"登录信息", "密码", "x", false, nullptr},
      {"nowhere", "k", "v", false, nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    const app::Status status = t.client->SetSetting(c.section, c.key, c.value);
    error = status.text();
    EXPECT_EQ(status.ok(), c.ok) << c.section << "/" << c.key << "=" << c.value;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
    if (c.stored != nullptr) {
      EXPECT_EQ(Stored(dir, c.section, c.key), c.stored) << c.key;
    }
  }
  EXPECT_EQ(Stored(dir, "登录信息", "账号"), std::nullopt);
}

}  // namespace
}  // namespace portlyn::app

namespace portlyn::app {
namespace {

TEST(DesktopEntryTest, DesktopFolderFromTheUserDirectories) {
  testing::TempDir dir;
  const std::filesystem::path home = "/home/u";
  EXPECT_EQ(DesktopDirFrom(dir.path(), home), "/home/u/Desktop");  // no user-dirs.dirs
  const std::pair<std::string, std::string> cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/桌面\"\n", "/home/u/桌面"},
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIR=\"/data/desk\"\n", "/data/desk"},
      {"XDG_DESKTOP_DIR=\"relative\"\n", "/home/u/Desktop"},
  };
  for (const auto& [text, expected] : cases) {
    testing::WriteFile(dir.path() / "user-dirs.dirs", text);
    EXPECT_EQ(DesktopDirFrom(dir.path(), home), expected) << text;
  }
}

}  // namespace
}  // namespace portlyn::app
