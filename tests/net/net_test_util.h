// Helpers of the socket kit tests: polling with a deadline, raw POSIX sockets on
// loopback (for peers that misbehave on purpose) and a recorder of agent events.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/tcp_agent.h"
#include "tests/support/wait.h"

namespace portlyn::net::test {

using support::kDeadline;
using support::WaitUntil;

// The threads of this process now.
inline int ThreadCount() {
  // Linux lists the thread count in this file on a line of the form "Threads:" and a number.
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int threads = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // sscanf gives 1 only when the line starts with the label and a number follows; the blank in
    // the format also matches a tab. If no line fits, the result stays -1.
    if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
  }
  std::fclose(f);
  return threads;
}

// A datagram socket bound to the loopback address of the family (127.0.0.1 or ::1),
// port 0, with room for bursts; its descriptor (-1 on failure) and port.
inline int BindLoopbackUdp(int family, std::uint16_t* port) {
  // A failed socket call is caught only at the bind check below; until then setsockopt merely
  // returns an error for the descriptor -1.
  int fd = ::socket(family, SOCK_DGRAM, 0);
  // Asks for 4 MiB; the system may grant less, depending on its own limit.
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // Large enough for either family, and zeroed, so the port stays 0 and the system picks a free
  // one.
  sockaddr_storage a{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
  socklen_t len = 0;
  if (family == AF_INET6) {
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  // The test of fd comes first, so bind is not tried on a missing socket. On this path *port is
  // left as it was.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(family == AF_INET6 ? a6->sin6_port : a4->sin_port);
  // The caller owns the descriptor and has to close it.
  return fd;
}

// A TCP socket of its own: closed when it goes.
class RawSocket {
 public:
  RawSocket() = default;
  // Takes over the descriptor, which may be -1 for a socket that could not be made; valid() tells
  // them apart.
  explicit RawSocket(int fd) : fd_(fd) {}
  // The source is set to -1 so that just one object closes the descriptor.
  RawSocket(RawSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawSocket& operator=(RawSocket&& o) noexcept {
    if (this != &o) {
      // The socket held so far is closed before the new one is taken, or its descriptor would be
      // lost. The self check above keeps a move onto itself from closing the socket it should
      // keep.
      Close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~RawSocket() { Close(); }
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number makes a second Close, such as the destructor's, do nothing; otherwise
    // it could close an unrelated descriptor that has been given the same number since.
    fd_ = -1;
  }

  // Bound to 127.0.0.1:0; listening when listen is true. Reports the port.
  static RawSocket Bound(int type, bool listen, std::uint16_t* port) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return RawSocket(-1);
    if (listen && ::listen(fd, 128) != 0) return RawSocket(-1);
    socklen_t len = sizeof a;
    // The bind asked for port 0, so the port really chosen has to be read back.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return RawSocket(fd);
  }
  // Blocks until the handshake ends. The system of a listening peer completes it without an
  // accept, so a test may connect first and call Accept afterwards on the same thread. A refusal
  // gives an invalid socket.
  static RawSocket Connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return RawSocket(-1);
    }
    // Small writes go out at once and are not held back to be merged, so a test can send a message
    // in pieces.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return RawSocket(fd);
  }
  RawSocket Accept() const {
    pollfd p{fd_, POLLIN, 0};
    // Waits up to 20 seconds. A time-out gives 0 and an error -1; both become an invalid socket,
    // so a missing peer fails the test and does not hang it.
    if (::poll(&p, 1, 20000) != 1) return RawSocket(-1);
    return RawSocket(::accept(fd_, nullptr, nullptr));
  }
  bool WriteAll(std::string_view bytes) const {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the whole test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      // send may take only part of the bytes, so the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads exactly n bytes; false on end of stream, error or the deadline.
  bool ReadExactly(std::size_t n, std::string* out) const {
    // After a false return, out holds whatever arrived before the failure.
    out->clear();
    auto end = std::chrono::steady_clock::now() + kDeadline;
    char buf[65536];
    while (out->size() < n) {
      pollfd p{fd_, POLLIN, 0};
      // Polling in slices of 100 ms lets the deadline be checked while the peer is silent. It is
      // looked at only when nothing is readable, so data that keeps flowing is not cut off.
      if (::poll(&p, 1, 100) == 1) {
        // Never asks for more than is missing, so later bytes stay queued for the next call. For n
        // = 70000, after a full first read of 65536 the next asks for at most 4464.
        ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
        if (r <= 0) return false;
        out->append(buf, static_cast<std::size_t>(r));
      } else if (std::chrono::steady_clock::now() > end) {
        return false;
      }
    }
    return true;
  }
  // Reads and drops everything until the peer ends the stream; false at the deadline.
  bool WaitForEnd(std::size_t* total = nullptr) const {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    char buf[65536];
    std::size_t sum = 0;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        // An orderly end and a reset both count as the end of the stream.
        if (r <= 0) break;
        sum += static_cast<std::size_t>(r);
      } else if (std::chrono::steady_clock::now() > end) {
        return false;
      }
    }
    // Written only when the end was seen; at the deadline the caller's value is unchanged.
    if (total != nullptr) *total = sum;
    return true;
  }

 private:
  int fd_ = -1;
};

// Four bytes, lowest first: 300 is 0x12C and gives 2C 01 00 00.
inline std::string Header(std::uint32_t value) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return h;
}
// The length in front counts the body alone, so "abc" becomes 03 00 00 00 and then the three
// letters, and an empty body is four zero bytes.
inline std::string Pack(std::string_view body) {
  return Header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}
// Deterministic bytes that differ with seed and position.
inline std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The start value of a xorshift generator; the product wraps around at 32 bits. The added 1
  // keeps seed 0 from starting at zero, a state the shifts below could never leave.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Records the events of one agent and checks their order per connection.
class Recorder {
 public:
  // The first close of a connection. extra has a meaning only when had_extra is true, that is when
  // the agent was set and still knew the value during the close event.
  struct Close {
    Op op;
    int error;
    std::uint64_t extra;
    bool had_extra;
  };

  // The handlers keep a pointer to this recorder, so it must outlive the agent that calls them.
  // Each one enters the connection, records under the lock, runs the test's hook without the lock
  // and leaves; a second event of the same connection during a slow hook is therefore noticed as
  // an overlap.
  Handlers MakeHandlers() {
    return Handlers{[this](ConnId id) {
                      Enter(id);
                      {
                        std::lock_guard lk(mu_);
                        if (connected_.count(id) != 0 || closes_.count(id) != 0) ++order_faults_;
                        connected_.insert(id);
                      }
                      // Hook hands out a copy, so the hook can call the recorder's own methods, or
                      // be replaced meanwhile, without a deadlock on mu_.
                      if (auto hook = Hook(on_connected_)) hook(id);
                      Leave(id);
                    },
                    [this](ConnId id, const std::uint8_t* data, std::size_t len) {
                      Enter(id);
                      {
                        std::lock_guard lk(mu_);
                        // Closed ids stay in connected_, so data after a close has to be found
                        // through closes_.
                        if (connected_.count(id) == 0 || closes_.count(id) != 0) ++order_faults_;
                        // With keep_data off only counts and bytes are kept, which spares memory
                        // in tests that move a lot of data.
                        if (keep_data)
                          packs_[id].emplace_back(reinterpret_cast<const char*>(data), len);
                        ++pack_count_[id];
                        bytes_ += len;
                      }
                      if (auto hook = Hook(on_receive_)) hook(id, data, len);
                      Leave(id);
                    },
                    [this](ConnId id, Op op, int error) {
                      Enter(id);
                      std::uint64_t extra = 0;
                      // The agent is asked before mu_ is taken, so no call into it is made with
                      // the recorder's lock held.
                      bool had = agent != nullptr && agent->GetExtra(id, &extra);
                      {
                        std::lock_guard lk(mu_);
                        // emplace leaves an existing entry alone: the first close is kept and a
                        // further one only counted. A close without an earlier connect is no fault
                        // here.
                        auto [it, fresh] = closes_.emplace(id, Close{op, error, extra, had});
                        if (!fresh) ++double_closes_;
                      }
                      if (auto hook = Hook(on_close_)) hook(id, op, error);
                      Leave(id);
                    }};
  }

  // Hooks called after recording, outside the recorder's lock; settable any time.
  void OnConnected(std::function<void(ConnId)> f) { Set(on_connected_, std::move(f)); }
  void OnReceive(std::function<void(ConnId, const std::uint8_t*, std::size_t)> f) {
    Set(on_receive_, std::move(f));
  }
  void OnClose(std::function<void(ConnId, Op, int)> f) { Set(on_close_, std::move(f)); }
  TcpAgent* agent = nullptr;  // set before the agent starts
  bool keep_data = true;      // set before the agent starts

  // Counts connections ever made, as closed ones are not removed from the set.
  bool WaitConnected(std::size_t n) {
    return WaitUntil([&] { return Connected().size() >= n; });
  }
  bool WaitClosed(ConnId id) {
    return WaitUntil([&] { return HasClose(id); });
  }
  std::set<ConnId> Connected() {
    std::lock_guard lk(mu_);
    return connected_;
  }
  bool HasClose(ConnId id) {
    std::lock_guard lk(mu_);
    return closes_.count(id) != 0;
  }
  // Throws std::out_of_range when the connection has no close yet, so wait with WaitClosed first.
  Close CloseOf(ConnId id) {
    std::lock_guard lk(mu_);
    return closes_.at(id);
  }
  std::size_t CloseCount() {
    std::lock_guard lk(mu_);
    return closes_.size();
  }
  // An unknown id gives an empty list, and so does any id while keep_data is off.
  std::vector<std::string> Packs(ConnId id) {
    std::lock_guard lk(mu_);
    return packs_[id];
  }
  std::size_t PackCount(ConnId id) {
    std::lock_guard lk(mu_);
    return pack_count_[id];
  }
  std::size_t Bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }
  // Events out of order, repeated closes and overlapping events together; 0 after a correct run.
  int faults() {
    std::lock_guard lk(mu_);
    return order_faults_ + double_closes_ + overlaps_;
  }

 private:
  template <typename F>
  F Hook(const F& f) {
    std::lock_guard lk(mu_);
    return f;
  }
  template <typename F>
  void Set(F& slot, F f) {
    std::lock_guard lk(mu_);
    slot = std::move(f);
  }
  void Enter(ConnId id) {
    std::lock_guard lk(mu_);
    // insert reports false when the id is already inside a handler, which means two events of one
    // connection ran at the same time.
    if (!busy_.insert(id).second) ++overlaps_;
  }
  void Leave(ConnId id) {
    std::lock_guard lk(mu_);
    busy_.erase(id);
  }

  // Guards the members below it; agent and keep_data are read without it, which is why they must
  // be set before the start.
  std::mutex mu_;
  std::function<void(ConnId)> on_connected_;
  std::function<void(ConnId, const std::uint8_t*, std::size_t)> on_receive_;
  std::function<void(ConnId, Op, int)> on_close_;
  std::set<ConnId> connected_;
  std::map<ConnId, Close> closes_;
  std::map<ConnId, std::vector<std::string>> packs_;
  std::map<ConnId, std::size_t> pack_count_;
  std::size_t bytes_ = 0;
  std::set<ConnId> busy_;
  int order_faults_ = 0;
  int double_closes_ = 0;
  int overlaps_ = 0;
};

}  // namespace portlyn::net::test
