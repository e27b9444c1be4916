// One running client per run directory. The first instance holds a lock on a POSIX
// shared memory object named from the run directory and listens on a local socket
// in that directory; a later start finds the lock taken, asks the first one to come
// forward through the socket, and gives up without touching the disk.
// Owned by the Client; Acquire once from the starting thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace portlyn::app {

inline constexpr std::string_view kInstanceSocketName = "portlyn.sock";

// "/portlyn-" + Md5Text("portlyn", lower case, middle 16) + "-" + a digest of the
// run directory's full path.
std::string InstanceMarkerName(const std::filesystem::path& run_dir);

class InstanceMarker {
 public:
  enum class Result { kFirst, kOther, kFailed };

  // on_forward runs on the marker's listening thread each time another start asks.
  InstanceMarker(std::filesystem::path run_dir, std::function<void()> on_forward);
  ~InstanceMarker();  // stops the listener, removes the socket, releases the marker
  InstanceMarker(const InstanceMarker&) = delete;
  InstanceMarker& operator=(const InstanceMarker&) = delete;

  // kFirst: this process now owns the run directory and listens. kOther: another
  // live instance owns it and has been asked forward; nothing was written.
  // kFailed: no shared memory to tell. The run directory exists unless kOther.
  Result Acquire();

 private:
  Result TakeLock();
  bool Listen();
  void ListenLoop();
  static bool AskForward(const std::filesystem::path& socket_path);

  const std::filesystem::path run_dir_;
  const std::string name_;
  std::function<void()> on_forward_;
  int shm_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread listener_;
};

}  // namespace portlyn::app
