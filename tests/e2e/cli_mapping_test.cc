// portlyn-cli's mapping commands as a script uses them: the built program against
// the real service in-process, commands on its standard input, answers and events
// on its standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"

namespace portlyn::e2e {
namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

class Cli {
 public:
  explicit Cli(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string binary = std::string(PORTLYN_BINARY_DIR) + "/src/cli/portlyn-cli";
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string lang = "LANG=C.UTF-8";
    char* env[] = {lang.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), env), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Cli() {
    ::close(stdin_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::optional<std::string> NextLine() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        events_.push_back(line);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p = {stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::optional<std::string> LineStartingWith(const std::string& prefix) {
    while (std::optional<std::string> line = NextLine()) {
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }
  std::string Ask(const std::string& command) {
    Send(command);
    while (std::optional<std::string> line = NextLine()) {
      if (line->rfind("ok", 0) == 0 || line->rfind("error", 0) == 0) return *line;
    }
    return "<no answer>";
  }
  // "list" as rows of fields.
  std::vector<std::vector<std::string>> List() {
    const std::string answer = Ask("list");
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    const auto count = common::TextToInt(answer.substr(3));
    for (std::int64_t i = 0; i < count; ++i) {
      std::optional<std::string> line = NextLine();
      if (!line) break;
      rows.push_back(SplitTabs(*line));
    }
    return rows;
  }
  // Polls "list" until row 0 satisfies the check.
  bool WaitRow(const std::function<bool(const std::vector<std::string>&)>& check) {
    return WaitFor([&] {
      auto rows = List();
      return !rows.empty() && check(rows[0]);
    });
  }
  // The exit code once the process has ended within the deadline.
  std::optional<int> Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  // Everything read so far except the answers of "list", for failure messages.
  std::string Transcript() const {
    std::string text;
    for (const std::string& line : events_) {
      if (line.find('\t') == std::string::npos && line.rfind("ok ", 0) != 0) text += line + "\n";
    }
    return text;
  }
  bool Saw(const std::string& line) const {
    return std::find(events_.begin(), events_.end(), line) != events_.end();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::vector<std::string> events_;
  bool exited_ = false;
};

TEST_F(EndToEndTest, CliAddsListsStopsStartsEditsCopiesAndDeletesMappings) {
  Cli cli({"--run-dir", (dir_.path() / "cli").string(), "--server",
           "127.0.0.1:" + std::to_string(ports_.control), "--control-key",
           server::DataPath(data_dir_, server::kControlPublicKeyFile), "--node-key",
           server::DataPath(data_dir_, server::kNodePublicKeyFile), "--probe", "127.0.0.1:1",
           "--yes"});
  ASSERT_TRUE(cli.LineStartingWith("panel normal"));
  EXPECT_EQ(cli.Ask("login alice secret1"), "ok sent");
  ASSERT_EQ(cli.LineStartingWith("page "), "page main");
  EXPECT_EQ(cli.Ask("list"), "ok 0");
  // Logged in already: a second login or a registration is refused, and the main
  // page stays without a loading cover.
  EXPECT_EQ(cli.Ask("login alice secret1"), "error already logged in (logout first)");
  EXPECT_EQ(cli.Ask("register bob secret2 bob@example.com 123456"),
            "error already logged in (logout first)");
  EXPECT_TRUE(cli.Ask("status").starts_with("ok main normal "));

  EXPECT_EQ(cli.Ask("add web TCP 127.0.0.1 9 random 本地线路 white compress noauto -pp=2"),
            "ok sent");
  ASSERT_TRUE(cli.LineStartingWith("notice 0 添加映射成功"));
  std::vector<std::string> row;
  ASSERT_TRUE(cli.WaitRow([&](const auto& r) {
    row = r;
    return r.size() == 9 && r[7] == "已启动" && !r[8].empty();
  })) << cli.Transcript();
  EXPECT_EQ(row[0], "0");
  EXPECT_EQ(row[2], "web");
  EXPECT_EQ(row[3], "TCP");
  EXPECT_EQ(row[4], "127.0.0.1:9");
  const auto port = common::TextToInt(row[5]);
  EXPECT_GE(port, 10000);
  EXPECT_LE(port, 60000);
  EXPECT_EQ(row[6], "本地线路");
  EXPECT_EQ(row[8], "127.0.0.1:" + row[5]);
  const auto stored = service_->storage()->FindMapping(common::TextToInt(row[1]));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->setting, "white_compress_autoStart_-pp=2");

  EXPECT_EQ(cli.Ask("copy 0"), "ok");
  EXPECT_TRUE(cli.Saw("clipboard " + row[8]));
  EXPECT_EQ(cli.Ask("stop 0"), "ok");
  ASSERT_TRUE(cli.WaitRow([](const auto& r) { return r[7] == "待启动" && r[8].empty(); }));
  EXPECT_EQ(cli.Ask("stop 0"), "ok");
  EXPECT_TRUE(cli.Saw("inform 映射未启动"));

  EXPECT_EQ(cli.Ask("edit 0 name=web2 compress=off"), "ok sent");
  ASSERT_TRUE(cli.WaitRow([](const auto& r) { return r[2] == "web2"; }));
  EXPECT_EQ(service_->storage()->FindMapping(common::TextToInt(row[1]))->setting,
            "white_autoStart_-pp=2");
  EXPECT_EQ(cli.Ask("edit 0 name=web2"), "ok unchanged");
  EXPECT_EQ(cli.Ask("edit 0 line="), "error missing LINE");
  EXPECT_EQ(cli.Ask("edit 0 colour=red"), "error unknown field colour");

  EXPECT_EQ(cli.Ask("start 0"), "ok");
  ASSERT_TRUE(cli.WaitRow([&](const auto& r) { return r[7] == "已启动" && r[8] == row[8]; }));
  EXPECT_EQ(cli.Ask("restart 0"), "ok");
  ASSERT_TRUE(cli.WaitRow([&](const auto& r) { return r[7] == "已启动" && r[8] == row[8]; }));
  EXPECT_EQ(cli.Ask("start 7"), "error no row 7");

  EXPECT_EQ(cli.Ask("delete 0"), "ok");
  EXPECT_TRUE(cli.Saw("ask ok 确定要删除这个映射吗？"));
  ASSERT_TRUE(WaitFor([&] { return cli.Ask("list") == "ok 0"; }));
  EXPECT_EQ(cli.Ask("add x SCTP 127.0.0.1 9 1 L"), "error PROTOCOL is TCP, UDP or HTTP");

  // The way out with a mapping running ends the process in order.
  const std::string udp_port = std::to_string(server::testing::FreePort(SOCK_DGRAM));
  EXPECT_EQ(cli.Ask("add game UDP 127.0.0.1 9 " + udp_port + " 本地线路"), "ok sent");
  ASSERT_TRUE(cli.WaitRow([&](const auto& r) { return r[8] == "127.0.0.1:" + udp_port; }))
      << cli.Transcript();
  EXPECT_EQ(cli.Ask("quit"), "ok");
  EXPECT_EQ(cli.Wait(), 0);
}

}  // namespace
}  // namespace portlyn::e2e
