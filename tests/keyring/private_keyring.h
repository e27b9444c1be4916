// A private D-Bus session for the keyring tests: a dbus-daemon of its own on a socket
// in a temp directory (no service files, so nothing starts by activation) and, when
// asked, a gnome-keyring-daemon unlocked with a test password serving secrets on it.
// The process's session bus address points at it from the first use on, once per
// test program. Test thread only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/test_support.h"

extern char** environ;

namespace portlyn::keyring_test {

// A child process; killed and reaped when the object goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Starts program with args; stdin_text is written to its standard input, which is
  // then closed; its standard output and error go to log.
  bool Start(const std::vector<std::string>& args, const std::string& stdin_text,
             const std::filesystem::path& log) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) {
      ::close(in[1]);
      pid_ = -1;
      return false;
    }
    if (!stdin_text.empty()) {
      [[maybe_unused]] ssize_t n = ::write(in[1], stdin_text.data(), stdin_text.size());
    }
    ::close(in[1]);
    return true;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PrivateKeyring {
 public:
  static constexpr const char* kUnlockPassword = "keyring-test-password";

  // The one private session of this test program.
  static PrivateKeyring& Get() {
    static PrivateKeyring instance;
    return instance;
  }

  // Why the bus could not start; empty once it runs.
  const std::string& bus_failure() const { return bus_failure_; }

  // Starts the keyring daemon (once); the reason it could not, or empty. The caller
  // polls for the service's name on the bus.
  std::string StartKeyring() {
    if (!bus_failure_.empty()) return bus_failure_;
    if (keyring_.Running()) return {};
    const std::filesystem::path log = dir_.path() / "keyring.log";
    if (!keyring_.Start(
            {"gnome-keyring-daemon", "--unlock", "--foreground", "--components=secrets"},
            kUnlockPassword, log)) {
      return "gnome-keyring-daemon cannot be started (not installed?)";
    }
    return {};
  }
  bool KeyringRunning() { return keyring_.Running(); }
  std::string KeyringLog() const { return ReadText(dir_.path() / "keyring.log"); }
  void StopKeyring() { keyring_.Stop(); }

 private:
  PrivateKeyring() {
    const std::filesystem::path root = dir_.path();
    for (const char* sub : {"data", "runtime", "home"}) {
      std::filesystem::create_directories(root / sub);
      ::chmod((root / sub).c_str(), 0700);
    }
    const std::filesystem::path socket = root / "bus";
    std::ofstream(root / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
        << "  <listen>unix:path=" << socket.string() << "</listen>\n"
        << "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
           "</busconfig>\n";
    // Everything the daemons and libsecret look up points into the temp directory.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::unsetenv("GNOME_KEYRING_CONTROL");
    if (!bus_.Start({"dbus-daemon", "--nofork", "--config-file=" + (root / "bus.conf").string()},
                    "", root / "bus.log")) {
      bus_failure_ = "dbus-daemon cannot be started (not installed?)";
      return;
    }
    if (!app::testing::WaitFor(
            [&] { return std::filesystem::exists(socket) || !bus_.Running(); }) ||
        !bus_.Running()) {
      bus_failure_ = "dbus-daemon did not start: " + ReadText(root / "bus.log");
    }
  }
  ~PrivateKeyring() {
    keyring_.Stop();
    bus_.Stop();
  }

  app::testing::TempDir dir_;
  Child bus_;
  Child keyring_;
  std::string bus_failure_;
};

}  // namespace portlyn::keyring_test
