// portlyn-cli as a separate process for the end-to-end tests: the built program
// with commands on its standard input and answers and events read from its
// standard output. Test thread only.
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

namespace portlyn::e2e {

using app::testing::WaitFor;

// Each NextLine or Wait call starts this allowance afresh, so a loop over NextLine, as in Ask, can
// last longer in total.
inline constexpr auto kCliDeadline = std::chrono::seconds(20);

// Empty fields are kept, so the result has one field more than the line has tabs: "a\t\tb" gives
// "a", "" and "b", and an empty line gives one empty field.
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
  // Only variables that are set are passed on; the child inherits nothing else from the test's
  // environment.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

class Cli {
 public:
  explicit Cli(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps the test's pipe ends out of the child. The descriptors made by dup2
    // below do not carry the flag, so the child keeps just its standard input and output.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string binary = std::string(PORTLYN_BINARY_DIR) + "/src/cli/portlyn-cli";
    // The program path becomes argv[0]. It goes in before the pointers are taken, since inserting
    // may move the strings.
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = ChildEnvironment();
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    // The child now has its own copies. Were out[1] left open here, NextLine would never see end
    // of file after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Cli() {
    ::close(stdin_);
    // After Wait has reaped the child its pid may belong to another process, so it must not be
    // signalled again.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    // A short write counts as a failure. The assertion leaves only Send, so Ask still goes on to
    // wait for an answer.
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::optional<std::string> NextLine() {
    const auto deadline = std::chrono::steady_clock::now() + kCliDeadline;
    for (;;) {
      // One read can bring several lines, so buffered ones are handed out before polling again.
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        events_.push_back(line);
        return line;
      }
      // The time left is recomputed each round, so output trickling in without a newline cannot
      // extend the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p = {stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      // At end of file or on a read error, an unfinished last line stays in buffer_ and is not
      // returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::optional<std::string> LineStartingWith(const std::string& prefix) {
    // Lines passed over are gone for later reads, but Saw still finds them in events_.
    while (std::optional<std::string> line = NextLine()) {
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }
  std::string Ask(const std::string& command) {
    Send(command);
    // Events arriving before the answer are skipped. Rows that follow an "ok" line stay unread for
    // the caller to fetch.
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
    // An empty list counts as not yet satisfied, so the check always gets an existing row.
    return WaitFor([&] {
      auto rows = List();
      return !rows.empty() && check(rows[0]);
    });
  }
  // The exit code once the process has ended within the deadline.
  std::optional<int> Wait() {
    // Nothing here closes the child's input or drains its output, so the child must already have a
    // reason to end.
    const auto deadline = std::chrono::steady_clock::now() + kCliDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal maps to 128 plus its number, as in shells: SIGTERM, 15, gives 143.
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
      // The filter goes by shape: any line with a tab or starting with "ok " is dropped, including
      // "ok sent", while a bare "ok" stays.
      if (line.find('\t') == std::string::npos && line.rfind("ok ", 0) != 0) text += line + "\n";
    }
    return text;
  }
  bool Saw(const std::string& line) const {
    // Matches whole lines already read; it does not read further.
    return std::find(events_.begin(), events_.end(), line) != events_.end();
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::vector<std::string> events_;
  bool exited_ = false;
};

}  // namespace portlyn::e2e
