// Helpers of the shell tests: a temporary directory of the test's own, a front end
// that records every call, polling with a deadline, and file reading.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/client.h"
#include "app/ui_model.h"
#include "tests/support/wait.h"

namespace portlyn::app::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "portlyn-app-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Polls condition until it holds or the shared deadline passes.
inline bool WaitFor(const std::function<bool()>& condition) {
  return support::WaitUntil(condition);
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file of a directory tree with its content.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    files[e.path().string()] = e.is_regular_file() ? ReadFile(e.path()) : "<other>";
  }
  return files;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Threads of this process. The first thread ever started may bring helper threads
// of the run time (a sanitizer's); take a baseline with ThreadBaseline().
inline int ThreadCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

inline int ThreadBaseline() {
  std::thread([] {}).join();
  return ThreadCount();
}

class RecordingFrontEnd : public FrontEnd {
 public:
  struct Notice {
    std::uint32_t n;
    int style;
  };

  void Changed(ViewId what) override {
    std::lock_guard lock(mutex_);
    changes_.push_back(what);
  }
  void ShowNotice(std::uint32_t n, int style) override {
    std::lock_guard lock(mutex_);
    notices_.push_back({n, style});
  }
  void Inform(std::string_view text) override {
    std::lock_guard lock(mutex_);
    informed_.emplace_back(text);
  }
  bool Confirm(std::string_view text) override {
    std::lock_guard lock(mutex_);
    confirmed_.emplace_back(text);
    return confirm_answer_;
  }
  void SetClipboard(std::string_view text) override {
    std::lock_guard lock(mutex_);
    clipboard_ = text;
  }
  void OpenPath(std::string_view path) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(path);
  }
  void BringToFront() override {
    std::lock_guard lock(mutex_);
    ++forwarded_;
  }

  std::vector<ViewId> changes() const { return Locked(changes_); }
  std::vector<Notice> notices() const { return Locked(notices_); }
  std::vector<std::string> informed() const { return Locked(informed_); }
  std::vector<std::string> opened() const { return Locked(opened_); }
  int forwarded() const { return Locked(forwarded_); }

 private:
  template <typename T>
  T Locked(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  mutable std::mutex mutex_;
  std::vector<ViewId> changes_;
  std::vector<Notice> notices_;
  std::vector<std::string> informed_;
  std::vector<std::string> confirmed_;
  std::vector<std::string> opened_;
  std::string clipboard_;
  int forwarded_ = 0;
  bool confirm_answer_ = true;
};

// A client on its own run directory, with autostart and desktop folders inside the
// test's temporary directory and an exit that is only recorded.
struct TestClient {
  explicit TestClient(const std::filesystem::path& root, ClientOptions options = {}) {
    if (options.run_dir.empty()) options.run_dir = root / "run";
    options.autostart_dir = root / "autostart";
    options.desktop_dir = root / "desktop";
    options.executable = "/opt/portlyn/bin/portlyn-cli";
    options.exit_process = [this](int code) {
      std::lock_guard lock(exit_mutex);
      exit_codes.push_back(code);
    };
    client = std::make_unique<Client>(std::move(options), front_end);
  }
  std::vector<int> ExitCodes() {
    std::lock_guard lock(exit_mutex);
    return exit_codes;
  }

  RecordingFrontEnd front_end;  // outlives the client
  std::mutex exit_mutex;
  std::vector<int> exit_codes;
  std::unique_ptr<Client> client;
};

}  // namespace portlyn::app::testing
