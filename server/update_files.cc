/*
 * Publishes a client build and serves published builds. PublishUpdateFile checks the name, signs
 * the bytes, puts file and signature in the updates folder and only then records the version, so a
 * failure on the way leaves the recorded version as it was. UpdateFileServer::Start binds and
 * starts a thread running Serve, which hands accepted connections one by one to Answer. An eventfd
 * written by Stop wakes the polls of both. The two halves meet in the updates folder and in
 * ServableName, which judges names on both sides.
 */
#include "server/update_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "common/crypto.h"
#include "common/release_signature.h"
#include "server/data_dir.h"
#include "server/storage.h"

namespace portlyn::server {
namespace {

using Clock = std::chrono::steady_clock;
// Covers reading the request and sending the reply's header together; the body gets extra time in
// Answer.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// Tested before each read of at most 1024 bytes, so a request can grow to 5120 bytes before it is
// dropped.
constexpr std::size_t kMaxRequest = 4096;

// A served name: letters, digits, ".", "-" and "_", not starting with a dot.
bool ServableName(std::string_view name) {
  // With no slash allowed and no dot in front, a name can only mean an entry directly in the
  // updates folder: "..", "a/b" and "" all fail.
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Clamped at 0 because poll takes a negative time-out as "wait for ever".
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends first and polls only when the socket's buffer is full, so the deadline counts only while
// waiting. After false, part of the data may already have gone out.
bool SendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; otherwise SIGPIPE could end
    // the whole process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, RemainingMs(deadline)) <= 0) return false;
  }
  return true;
}

}  // namespace

// The private key file alone decides: when it exists nothing is written, so later builds are
// signed with the same key as the first.
bool EnsureReleaseKeys(const std::string& data_dir, std::string* error) {
  const std::string private_path = DataPath(data_dir, kReleasePrivateKeyFile);
  if (std::filesystem::exists(private_path)) return true;
  auto keys = common::MakeReleaseKeyPair();
  if (!keys || !WriteTextFile(private_path, keys->private_pem, 0600) ||
      !WriteTextFile(DataPath(data_dir, kReleasePublicKeyFile), keys->public_pem, 0644)) {
    if (error) *error = "cannot make the release key pair in " + data_dir;
    return false;
  }
  return true;
}

bool PublishUpdateFile(const std::string& data_dir, const std::string& version,
                       const std::string& file, const std::string& url_base, const std::string& log,
                       std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // Only the last path component counts: "/tmp/app-1.exe" is published as "app-1.exe", and a path
  // ending in "/" gives an empty name, which is refused.
  const std::string name = std::filesystem::path(file).filename().string();
  if (!ServableName(name)) return fail("the file name may hold only letters, digits, . - _");
  std::string data;
  if (!ReadTextFile(file, &data)) return fail("cannot read " + file);
  std::string key;
  if (!EnsureReleaseKeys(data_dir, error)) return false;
  if (!ReadTextFile(DataPath(data_dir, kReleasePrivateKeyFile), &key)) {
    return fail("cannot read the release key");
  }
  const std::string signature = common::SignRelease(key, data);
  if (signature.empty()) return fail("the release key does not sign");
  const std::string folder = DataPath(data_dir, kUpdatesFolder);
  std::error_code ec;
  // The result is not looked at here; a folder that could not be made shows as a failed write
  // below.
  std::filesystem::create_directories(folder, ec);
  const std::string target = folder + "/" + name;
  if (!WriteTextFile(target + ".part", data, 0644) ||
      !WriteTextFile(target + ".sig.part", signature, 0644)) {
    return fail("cannot write into " + folder);
  }
  // Written under ".part" names first and then renamed in the same folder, so a download meets the
  // old file or the whole new one, not a half-written one.
  std::filesystem::rename(target + ".part", target, ec);
  // Skipped after a failed first rename, since a successful second one would clear ec and hide the
  // failure.
  if (!ec) std::filesystem::rename(target + ".sig.part", target + ".sig", ec);
  if (ec) return fail("cannot write into " + folder + ": " + ec.message());
  auto storage = OpenStorage(data_dir, error);
  if (!storage) return false;
  std::string base = url_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!storage->SetVersionInfo({version, base + "/" + name, common::Md5Hex(data), log})) {
    return fail("the database refused the version");
  }
  return true;
}

std::uint16_t UpdateFileServer::Start(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST demands a literal address, so Start does not wait for a name lookup.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return 0;
  listen_fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound = listen_fd_ >= 0 &&
                     ::bind(listen_fd_, found->ai_addr, found->ai_addrlen) == 0 &&
                     ::listen(listen_fd_, 64) == 0;
  ::freeaddrinfo(found);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (!bound || wake_fd_ < 0) {
    // Stop tests each descriptor and the thread by itself, so it also clears up a half-finished
    // start.
    Stop();
    return 0;
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t bound_port =
      ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Started last: the thread reads both descriptors without a lock, and they change again only
  // after Stop has joined it.
  thread_ = std::thread([this] { Serve(); });
  return bound_port;
}

// The order matters: wake, join, then close. Closing first would leave the thread polling
// descriptor numbers the process may have reused. A second call finds -1 and no thread and does
// nothing.
void UpdateFileServer::Stop() {
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void UpdateFileServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // After EINTR both revents are still 0, so the loop simply polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // The eventfd is not read back, so it stays readable and this check also catches a stop that
    // first interrupted Answer.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // Non-blocking, so a connection that vanished between poll and accept gives an error here and
    // does not hang the thread.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    Answer(fd);
    ::close(fd);
  }
}

void UpdateFileServer::Answer(int fd) {
  const Clock::time_point deadline = Clock::now() + kRequestTimeout;
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (request.size() > kMaxRequest) return;
    pollfd pfd[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(pfd, 2, RemainingMs(deadline)) <= 0 || pfd[1].revents != 0) return;
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  // For "GET /app.exe HTTP/1.1" a is 3 and b is 12, which gives the path "/app.exe". Without a
  // second space the path stays empty and the answer is 404.
  const std::size_t a = request.find(' ');
  const std::size_t b = a == std::string::npos ? a : request.find(' ', a + 1);
  const std::string method = request.substr(0, a);
  const std::string path = b == std::string::npos ? "" : request.substr(a + 1, b - a - 1);
  const bool head = method == "HEAD";
  std::string data;
  // The path keeps its leading slash as the separator after the folder. Anything ServableName
  // refuses, such as a second slash or "?x=1", ends as 404 before a file is read.
  const bool found = (method == "GET" || head) && path.size() > 1 && path[0] == '/' &&
                     ServableName(path.substr(1)) &&
                     ReadTextFile(DataPath(data_dir_, kUpdatesFolder) + path, &data);
  std::string reply =
      found ? "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(data.size()) + "\r\nConnection: close\r\n\r\n"
            : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (!SendAll(fd, reply.data(), reply.size(), deadline)) return;
  // HEAD has already been told the true length and gets no body. The body's deadline is 310
  // seconds after Answer began.
  if (found && !head) SendAll(fd, data.data(), data.size(), deadline + std::chrono::minutes(5));
}

}  // namespace portlyn::server
