// portlyn-cli as a separate process for the tests: the built program with commands
// on its standard input and answers and events read from its standard output.
// Test thread only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/test_support.h"
#include "common/keyed_store.h"
#include "tests/support/wait.h"

namespace portlyn::support {

using app::testing::WaitFor;

inline std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// The environment of a program the tests start: a UTF-8 locale, and the sanitizers'
// options when the tests run under one, so the child's reports land with the rest.
inline std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env = {"LANG=C.UTF-8"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

class Cli {
 public:
  // more_env is added to the child's environment (a home of the test's own, say);
  // program: another build or copy of the front end (empty: the built portlyn-cli).
  explicit Cli(std::vector<std::string> args, std::vector<std::string> more_env = {},
               const std::string& program = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string binary =
        program.empty() ? std::string(PORTLYN_BINARY_DIR) + "/src/cli/portlyn-cli" : program;
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = ChildEnvironment();
    environment.insert(environment.end(), more_env.begin(), more_env.end());
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Cli() {
    CloseInput();
    // Ended in order where possible, so that nothing of it outlives the test.
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGTERM);
      if (!Wait()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    ::close(stdout_);
  }

  void Send(const std::string& line) { SendRaw(line + "\n"); }
  void SendRaw(const std::string& text) {
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The next line of output, or nullopt at the end of output or the deadline.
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
  // Skips lines until one starts with prefix; returns it.
  std::optional<std::string> LineStartingWith(const std::string& prefix) {
    while (std::optional<std::string> line = NextLine()) {
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }
  // The answer to one command: the next line that is not an event.
  std::string Ask(const std::string& command) {
    Send(command);
    while (std::optional<std::string> line = NextLine()) {
      if (line->rfind("ok", 0) == 0 || line->rfind("error", 0) == 0) return *line;
    }
    return "<no answer>";
  }
  // Asks again, a few milliseconds apart, until the answer satisfies done or the
  // deadline passes; returns the last answer.
  std::string AskUntil(const std::string& command,
                       const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      std::string answer = Ask(command);
      if (done(answer) || answer == "<no answer>" || std::chrono::steady_clock::now() > deadline) {
        return answer;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  // Everything still on the output once the process has ended.
  std::string Rest() {
    std::string rest;
    while (std::optional<std::string> line = NextLine()) rest += *line + "\n";
    return rest;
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
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::vector<std::string> events_;
  std::optional<int> exit_code_;
};

}  // namespace portlyn::support
