// The built portlyn-server program as the tests run it: a command that runs to its
// end, and a running "portlyn-server run DIR ..." whose output is read line by
// line and that ends in order (SIGTERM) or at once (SIGKILL, as a lost host would).
// Test thread only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "server/test_peer.h"

namespace portlyn::server::testing {

inline const std::string kServerProgram =
    std::string(PORTLYN_BINARY_DIR) + "/server/portlyn-server";

// Runs the program to its end; its exit status (-1 when it did not end normally).
inline int RunProgram(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::string command = "'" + kServerProgram + "'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (output) output->append(buffer, n);
  }
  int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RunningServer {
 public:
  // args after "run": DIR and any options ("--role", "node", ...).
  explicit RunningServer(const std::string& dir, std::vector<std::string> options = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> args = {kServerProgram, "run", dir};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execv(kServerProgram.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~RunningServer() {
    Kill();
    if (fd_ >= 0) ::close(fd_);
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  void Drain() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Waits for a line matching the pattern; the first group of the match.
  std::optional<std::string> WaitFor(const std::regex& pattern) {
    std::optional<std::string> found;
    WaitUntil([&] {
      Drain();
      std::smatch m;
      if (std::regex_search(output_, m, pattern)) found = m[1];
      return found.has_value();
    });
    return found;
  }
  // Sends SIGTERM and returns the exit status (-1 when it did not end in time).
  int Terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ended = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    Drain();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Ends it at once: nothing of it runs on, as when its host is lost.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& output() {
    Drain();
    return output_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

}  // namespace portlyn::server::testing
