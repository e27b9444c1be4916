// portlyn-cli as scripts use it: the built program with its own run directory,
// commands on its standard input, answers and events on its standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/test_support.h"
#include "cli/cli_front_end.h"
#include "cli/output.h"
#include "support/fake_actions.h"
#include "tests/support/cli_process.h"

namespace {

// The control channel's service and internet probe stay on loopback, where nothing
// answers.
const std::vector<std::string> kLoopbackService = {"--server", "127.0.0.1:1", "--probe",
                                                   "127.0.0.1:1"};

std::vector<std::string> WithLoopbackService(std::vector<std::string> args) {
  args.insert(args.begin(), kLoopbackService.begin(), kLoopbackService.end());
  return args;
}

// The status answer up to the panel's caption: its tip carries the time.
std::string StatusHead(const std::string& answer) {
  const std::string caption = "连接服务器异常";
  const std::size_t at = answer.find(caption);
  return at == std::string::npos ? answer : answer.substr(0, at + caption.size());
}

using portlyn::app::testing::ReadFile;
using portlyn::app::testing::Snapshot;
using portlyn::app::testing::TempDir;

// One running portlyn-cli with the desktop folders of the test's own home.
class Cli : public portlyn::support::Cli {
 public:
  Cli(const std::filesystem::path& home, std::vector<std::string> args,
      std::vector<std::string> more_env = {})
      : portlyn::support::Cli(std::move(args), HomeEnvironment(home, std::move(more_env))) {}

 private:
  static std::vector<std::string> HomeEnvironment(const std::filesystem::path& home,
                                                  std::vector<std::string> more_env) {
    more_env.insert(more_env.end(),
                    {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                     "XDG_DATA_HOME=" + (home / "data").string()});
    return more_env;
  }
};

// The status answer up to the caption once the panel shows. Its first state comes
// from the control channel's own thread, in no fixed order with the login page.
std::string ShownStatusHead(Cli& cli) {
  return StatusHead(
      cli.AskUntil("status", [](const std::string& answer) { return !answer.ends_with(" none"); }));
}

// The files under dir apart from the log folder, where a running client's own
// status lines go on meanwhile.
std::map<std::string, std::string> SnapshotWithoutLogs(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files = Snapshot(dir);
  std::erase_if(files, [](const auto& f) { return f.first.find("/logs") != std::string::npos; });
  return files;
}

class CliTest : public ::testing::Test {
 protected:
  std::filesystem::path RunDir() const { return home_.path() / "run"; }
  std::vector<std::string> Args(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = WithLoopbackService({"--run-dir", RunDir().string()});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  TempDir home_;
};

TEST_F(CliTest, AnswersEachCommandOnOneLine) {
  Cli cli(home_.path(), Args());
  ASSERT_EQ(cli.LineStartingWith("page "), "page login");
  ASSERT_EQ(ShownStatusHead(cli), "ok login error 连接服务器异常");
  struct Case {
    std::string command;
    std::string answer;
  };
  const Case cases[] = {
      {"help",
       "ok commands: help status settings set quit login logout register postcode "
       "changepassword list add edit start stop restart delete copy visitors kick kickall stats "
       "lines autoline checkport randomport templates localprobe ports acl diagnose version update "
       "notices checkin shop orders refund flow verify reward card invite export import "
       "(help COMMAND tells more)"},
      {"help acl",
       "ok acl ROW black|white [set FILE|-]: shows the black or white list of the running "
       "mapping at ROW as its node keeps it, or saves one from a file or from standard input "
       "up to a line holding only \".\""},
      {"help stats",
       "ok stats ROW: gives the card's figures of the running mapping at ROW as one JSON "
       "object"},
      {"help  set",
       "ok set SECTION KEY VALUE: changes one setting of portlyn.ini, with the "
       "effect its box has"},
      {"help frobnicate", "error unknown command frobnicate (try help)"},
      {"help stats now", "error usage: help [COMMAND]"},
      {"status", "ok login error 连接服务器异常"},
      {"   status   ", "ok login error 连接服务器异常"},
      {"set 常用设置 \"暗黑模式 UI\" 真", "ok"},
      {"set 常用设置 暗黑模式 UI 真", "error usage: set SECTION KEY VALUE"},
      {"set 常用设置 \"暗黑模式 UI\" 也许", "error a switch takes 真 or 假 (on/off)"},
      {"set 常用设置 提示框字体大小 20", "ok"},
      {"set 常用设置 开机自动运行 on", "ok"},
      {"set 登录信息 账号 mallory", "error the remembered login is saved by a successful login"},
      {"set 常用设置 \"暗黑模式 UI", "error unclosed quote"},
      {"status now", "error usage: status"},
      {"frobnicate", "error unknown command frobnicate (try help)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusHead(cli.Ask(c.command)), c.answer) << c.command;
  }
  const std::string ini = ReadFile(RunDir() / "portlyn.ini");
  EXPECT_NE(ini.find("暗黑模式 UI=真\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("提示框字体大小=12\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("mallory"), std::string::npos);
  // The autostart entry lands in the configuration folder of the environment.
  const std::string entry = ReadFile(home_.path() / "config" / "autostart" / "portlyn.desktop");
  EXPECT_NE(entry.find("/src/cli/portlyn-cli\" --run-dir \"" + RunDir().string() + "\""),
            std::string::npos)
      << entry;
  EXPECT_EQ(cli.Ask("quit"), "ok");
  EXPECT_EQ(cli.Wait(), 0);
}

TEST_F(CliTest, FreshRunDirectoryShowsTheDefaultsAndTheOverrides) {
  Cli cli(home_.path(), Args({"--server", "127.0.0.1:7001", "--probe=127.0.0.1:9", "--control-key",
                              "/keys/c.pem"}));
  const std::string answer = cli.Ask("settings");
  const std::string expected =
      "ok {\"登录信息\":{\"账号\":\"\",\"密码\":\"\",\"本地保存密码\":\"真\",\"自动登录\":\"假\"},"
      "\"常用设置\":{\"开机自动运行\":\"假\",\"桌面快捷方式\":\"假\",\"禁用系统 DPI 缩放\":\"真\","
      "\"保持窗口最前\":\"假\",\"美化提示框\":\"真\",\"简化左边栏\":\"假\",\"暗黑模式 UI\":\"假\","
      "\"桌面通知\":\"真\",\"提示框字体大小\":\"12\"},"
      "\"映射设置\":{\"登录自动映射\":\"真\",\"本地化持久保存连接日志\":\"真\",\"总裁卡自动化\":"
      "\"假\","
      "\"映射自动重连间隔\":\"10\",\"映射卡片刷新速度\":\"2\"},"
      "\"服务设置\":{\"服务器地址\":\"127.0.0.1\",\"服务器端口\":\"7001\","
      "\"控制公钥\":\"/keys/c.pem\",\"节点公钥\":\"" +
      (RunDir() / "node_public.pem").string() +
      "\",\"网络探测地址\":\"127.0.0.1:9\",\"网络诊断地址\":\"www.baidu.com:80\",\"加密轮常数\":"
      "\"0x7F4A7C15\","
      "\"线路测速超时\":\"500\",\"线路测速 ICMP\":\"真\"}}";
  EXPECT_EQ(answer, expected);
  // The overrides are for this run only.
  EXPECT_EQ(ReadFile(RunDir() / "portlyn.ini").find("7001"), std::string::npos);
  ::kill(cli.pid(), SIGTERM);
  EXPECT_EQ(cli.Wait(), 0);
}

TEST_F(CliTest, SecondStartOnTheSameRunDirectoryExitsAtOnce) {
  Cli first(home_.path(), Args());
  ASSERT_EQ(first.LineStartingWith("page "), "page login");
  ASSERT_EQ(ShownStatusHead(first), "ok login error 连接服务器异常");
  const auto before = SnapshotWithoutLogs(home_.path());

  Cli second(home_.path(), Args());
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(second.Rest(), "");  // nothing on its output either
  EXPECT_EQ(first.LineStartingWith("forward"), "forward");
  EXPECT_EQ(SnapshotWithoutLogs(home_.path()), before);

  // Another run directory is another client.
  Cli other(home_.path(), WithLoopbackService({"--run-dir", (home_.path() / "other").string()}));
  EXPECT_EQ(other.LineStartingWith("page "), "page login");
  EXPECT_EQ(other.Ask("quit"), "ok");
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_EQ(first.Ask("quit"), "ok");
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(CliTest, EndOfInputDoesNotStopIt) {
  Cli cli(home_.path(), Args());
  cli.SendRaw("status");  // the last line may lack its line break
  cli.CloseInput();
  std::optional<std::string> answer = cli.LineStartingWith("ok ");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->starts_with("ok loading ") || answer->starts_with("ok login ")) << *answer;
  // Still there: a second start is answered by this one.
  Cli second(home_.path(), Args());
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(cli.LineStartingWith("forward"), "forward");
  ::kill(cli.pid(), SIGINT);
  EXPECT_EQ(cli.Wait(), 0);
}

TEST_F(CliTest, SignalsEndItInOrder) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir home;
    Cli cli(home.path(), WithLoopbackService({"--run-dir", (home.path() / "run").string()}));
    ASSERT_EQ(cli.LineStartingWith("page "), "page login");
    ::kill(cli.pid(), sig);
    EXPECT_EQ(cli.Wait(), 0) << sig;
    // Gone in order: its socket and lock are released for the next start.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "run" / "portlyn.sock"));
    Cli next(home.path(), WithLoopbackService({"--run-dir", (home.path() / "run").string()}));
    EXPECT_EQ(next.LineStartingWith("page "), "page login");
  }
}

// A reader that stops reading holds neither the client nor its quit: answers wait in a
// bounded buffer, and SIGTERM still ends it in order within the deadline.
TEST_F(CliTest, SignalsEndItWhileItsOutputIsNotRead) {
  TempDir home;
  Cli cli(home.path(), WithLoopbackService({"--run-dir", (home.path() / "run").string()}));
  ASSERT_EQ(cli.LineStartingWith("page "), "page login");
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "help\n";  // about 1 MB of answers, never read
  cli.SendRaw(many);
  ::kill(cli.pid(), SIGTERM);
  EXPECT_EQ(cli.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "run" / "portlyn.sock"));
}

TEST_F(CliTest, BadArgumentsExitWithTwo) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--server", "nowhere"}, std::vector<std::string>{"--frobnicate"},
        std::vector<std::string>{"--round-constant", "0"}}) {
    Cli cli(home_.path(), args);
    EXPECT_EQ(cli.Wait(), 2);
  }
  Cli version(home_.path(), {"--version"});
  EXPECT_EQ(version.NextLine(), "portlyn-cli 1.2.3");
  EXPECT_EQ(version.Wait(), 0);
}

// A key text under 16 bytes would store every remembered login empty: refused at
// start, before anything is written.
TEST_F(CliTest, ShortSavedTextKeyIsRefusedAtStart) {
  struct Case {
    std::string key;
    bool starts;
  };
  const Case cases[] = {
      {"fifteen bytes!!", false},
      {"x", false},
      {"sixteen bytes!!!", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TempDir home;
    Cli cli(home.path(), WithLoopbackService({"--run-dir", (home.path() / "run").string()}),
            {"PORTLYN_SAVED_TEXT_KEY=" + c.key});
    if (c.starts) {
      EXPECT_EQ(cli.LineStartingWith("page "), "page login");
      EXPECT_EQ(cli.Ask("quit"), "ok");
      EXPECT_EQ(cli.Wait(), 0);
    } else {
      EXPECT_EQ(cli.Wait(), 2);
      EXPECT_EQ(cli.Rest(), "");
      EXPECT_FALSE(std::filesystem::exists(home.path() / "run" / "portlyn.ini"));
    }
  }
}

}  // namespace

// The front end itself: what it prints for changes of the status panel.
namespace portlyn::cli {
namespace {

// A client whose front end prints into memory.
class CliFrontEndTest : public ::testing::Test {
 protected:
  CliFrontEndTest() { front_end_.Attach(&actions_); }
  // What the front end has printed so far.
  std::string_view Printed() {
    std::fflush(memory_.stream);
    return std::string_view(memory_.buffer, memory_.size);
  }

  struct Memory {  // closed after the client and its front end are gone
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&buffer, &size);
    ~Memory() {
      std::fclose(stream);
      std::free(buffer);
    }
  };
  TempDir dir_;
  Memory memory_;
  Output out_{memory_.stream};
  CliFrontEnd front_end_{out_, false};
  app::Client client_{[this] {
                        app::ClientOptions o;
                        o.run_dir = dir_.path();
                        return o;
                      }(),
                      front_end_};
  fakes::FakeActions actions_{&client_.model()};
};

TEST_F(CliFrontEndTest, PanelLineWhenItSaysSomethingNewNotWhenItsClockMoves) {
  struct Step {
    bool normal;
    std::string text;
    bool new_line;
  };
  const std::string connected = "本地网络状态：正常\r\n连接终端状态：正常\r\n在线时间：";
  const std::string countdown = "本地网络状态：异常（待接入互联网）\r\n连接终端状态：异常（预计 ";
  const Step steps[] = {
      {false, "正在尝试首次连接服务器，请耐心等待结果", true},
      {false, "正在尝试首次连接服务器，请耐心等待结果", false},
      {true, connected + "00:00:00:01", true},
      {true, connected + "00:00:00:02", false},
      {true, connected + "00:01:00:59", false},
      {true, connected + "00:01:01:00\r\n登录状态：正在恢复登录", true},
      {true, connected + "00:01:01:01\r\n登录状态：正在恢复登录", false},
      {true, connected + "00:01:01:02", true},
      {false, countdown + "29 秒后尝试重连）", true},
      {false, countdown + "28 秒后尝试重连）", false},
      {false, countdown + "0 秒后尝试重连）", false},
      {false, "本地网络状态：正常\r\n连接终端状态：异常（正在尝试重连）", true},
      {true, connected + "00:00:00:01", true},
  };
  int expected = 0;
  int printed = 0;
  for (const Step& s : steps) {
    client_.ShowStatusPanel(s.normal, s.text);
    front_end_.ProcessEvents();
    expected += s.new_line ? 1 : 0;
    int lines = 0;
    for (std::string_view rest = Printed(); !rest.empty();) {
      const std::size_t end = rest.find('\n');
      if (rest.starts_with("panel ")) ++lines;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    EXPECT_EQ(lines, expected) << s.text;
    printed = lines;
  }
  EXPECT_EQ(printed, 7);
  // "status" reads the panel as it is now, clock and all.
  const app::StatusPanelView panel = client_.model().Get(&app::Views::panel);
  EXPECT_TRUE(panel.tip.starts_with(connected + "00:00:00:01\r\n获取时间：")) << panel.tip;
}

// A burst of log lines wakes the main loop once and prints every line once, in
// order, however many change events it raised.
TEST_F(CliFrontEndTest, BurstOfLogLinesWakesOnceAndPrintsEachLineOnce) {
  front_end_.ProcessEvents();  // what the start-up queued
  const std::size_t start = Printed().size();
  auto wakes = [&] {
    std::uint64_t count = 0;
    return ::read(front_end_.event_fd(), &count, sizeof count) == sizeof count ? count : 0;
  };
  wakes();
  std::string expected;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 50; ++i) {
      const std::string line = "line " + std::to_string(round) + "." + std::to_string(i);
      client_.log().AppendToLogBox(2, line, false);
      expected += "log 3 " + line + "\n";
    }
    EXPECT_EQ(wakes(), 1u) << round;
    front_end_.ProcessEvents();
  }
  EXPECT_EQ(Printed().substr(start), expected);
}

}  // namespace
}  // namespace portlyn::cli
