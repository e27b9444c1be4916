// portlyn-server as a process of its own for the chaos suite: "run DIR --role R",
// its output in a log file; it can be killed with any signal and started again.
// Test thread only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli_process.h"

namespace portlyn::chaos {

class ServerProcess {
 public:
  ServerProcess(std::string data_dir, std::string role, std::filesystem::path log)
      : data_dir_(std::move(data_dir)), role_(std::move(role)), log_(std::move(log)) {}
  ~ServerProcess() { Stop(SIGTERM); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool Start() {
    const std::string binary = std::string(PORTLYN_BINARY_DIR) + "/server/portlyn-server";
    std::vector<std::string> args = {binary, "run", data_dir_, "--role", role_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> environment = support::ChildEnvironment();
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  // Ends the process with the signal and reaps it.
  void Stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  const std::string data_dir_;
  const std::string role_;
  const std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace portlyn::chaos
