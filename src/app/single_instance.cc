#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "common/crypto.h"

namespace portlyn::app {
namespace {

constexpr std::string_view kForwardMessage = "forward\n";

std::filesystem::path Identity(const std::filesystem::path& run_dir) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(run_dir, ec);
  if (ec) abs = run_dir;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(abs, ec);
  std::filesystem::path identity = ec ? abs.lexically_normal() : canonical;
  if (!identity.has_filename() && identity.has_parent_path()) identity = identity.parent_path();
  return identity;
}

// Runs use(address, length) with an address for path; a path too long for an
// address is reached through the process's handle on its directory.
template <typename F>
bool WithAddress(const std::filesystem::path& path, F&& use) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string text = path.string();
  int dir_fd = -1;
  if (text.size() >= sizeof addr.sun_path) {
    dir_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    text = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + path.filename().string();
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  bool ok = use(reinterpret_cast<const sockaddr*>(&addr), static_cast<socklen_t>(sizeof addr));
  if (dir_fd >= 0) ::close(dir_fd);
  return ok;
}

bool SameObject(int fd, const std::string& name) {
  int again = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (again < 0) return false;
  struct stat a, b;
  bool same = ::fstat(fd, &a) == 0 && ::fstat(again, &b) == 0 && a.st_dev == b.st_dev &&
              a.st_ino == b.st_ino;
  ::close(again);
  return same;
}

}  // namespace

std::string InstanceMarkerName(const std::filesystem::path& run_dir) {
  return "/portlyn-" + common::Md5Text("portlyn", false, true, true) + "-" +
         common::Md5Hex(Identity(run_dir).string()).substr(0, 16);
}

InstanceMarker::InstanceMarker(std::filesystem::path run_dir, std::function<void()> on_forward)
    : run_dir_(Identity(run_dir)),
      name_(InstanceMarkerName(run_dir)),
      on_forward_(std::move(on_forward)) {}

InstanceMarker::~InstanceMarker() {
  if (listener_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink((run_dir_ / kInstanceSocketName).c_str());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (shm_fd_ >= 0) {
    // Unlinked while still locked: a start that opened the old object finds on
    // locking it that the name no longer leads there, and tries afresh.
    ::shm_unlink(name_.c_str());
    ::close(shm_fd_);
  }
}

InstanceMarker::Result InstanceMarker::Acquire() {
  const Result lock = TakeLock();
  if (lock == Result::kOther) {
    AskForward(run_dir_ / kInstanceSocketName);
    return lock;
  }
  std::error_code ec;
  std::filesystem::create_directories(run_dir_, ec);
  // Without the socket the rule still holds; only the bringing forward is lost.
  if (lock == Result::kFirst) Listen();
  return lock;
}

InstanceMarker::Result InstanceMarker::TakeLock() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Result::kFailed;  // no shared memory here: nobody can tell
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return Result::kOther;  // a live instance holds it
    }
    if (!SameObject(fd, name_)) {  // unlinked by an instance that just ended
      ::close(fd);
      continue;
    }
    // The owner's process id, for whoever inspects the marker.
    std::int32_t pid = ::getpid();
    if (::ftruncate(fd, sizeof pid) == 0) {
      [[maybe_unused]] ssize_t n = ::pwrite(fd, &pid, sizeof pid, 0);
    }
    shm_fd_ = fd;
    return Result::kFirst;
  }
  return Result::kFailed;
}

bool InstanceMarker::Listen() {
  const std::filesystem::path path = run_dir_ / kInstanceSocketName;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::unlink(path.c_str());  // left by an instance that crashed; we hold the lock now
  bool ok = WithAddress(
      path, [&](const sockaddr* addr, socklen_t len) { return ::bind(fd, addr, len) == 0; });
  if (!ok || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    if (ok) ::unlink(path.c_str());
    return false;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  listen_fd_ = fd;
  listener_ = std::thread([this] { ListenLoop(); });
  return true;
}

void InstanceMarker::ListenLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // A short wait: the asking start writes at once and leaves.
    char buf[32];
    std::size_t got = 0;
    pollfd in = {conn, POLLIN, 0};
    while (got < kForwardMessage.size() && ::poll(&in, 1, 1000) > 0) {
      ssize_t n = ::read(conn, buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(conn);
    if (std::string_view(buf, got) == kForwardMessage && on_forward_) on_forward_();
  }
}

bool InstanceMarker::AskForward(const std::filesystem::path& socket_path) {
  // The first instance may have its lock but not yet its socket: a few short tries.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int err = ENOENT;
    bool connected = WithAddress(socket_path, [&](const sockaddr* addr, socklen_t len) {
      if (::connect(fd, addr, len) == 0) return true;
      err = errno;
      return false;
    });
    if (connected) {
      bool sent = ::send(fd, kForwardMessage.data(), kForwardMessage.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(kForwardMessage.size());
      ::close(fd);
      return sent;
    }
    ::close(fd);
    if (err != ECONNREFUSED && err != ENOENT) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace portlyn::app
