// A TCP proxy on loopback standing in for the network between the client and a
// node: it forwards connections to a target port, and can drop every connection
// (and refuse new ones at once) or blackhole them (hold them open and move no byte
// either way) until it is told to pass traffic again. One thread with poll() for
// every connection. SetMode: any thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace portlyn::chaos {

class CutProxy {
 public:
  enum class Mode { kPass, kDrop, kBlackhole };

  explicit CutProxy(std::uint16_t target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Address(0);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~CutProxy() {
    stop_ = true;
    thread_.join();
    for (Pair& p : pairs_) p.CloseBoth();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  void SetMode(Mode mode) { mode_ = mode; }

 private:
  struct Pair {
    int a = -1;  // accepted (the client's side)
    int b = -1;  // towards the target
    std::string to_b, to_a;
    bool a_done = false, b_done = false;  // that side sent its end
    void CloseBoth() {
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
      a = b = -1;
    }
  };

  static sockaddr_in Address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void Accept() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (mode_ == Mode::kDrop) {
        ::close(fd);  // as if the path refused it
        continue;
      }
      Pair p;
      p.a = fd;  // in a blackhole it waits, unconnected, for the path to come back
      pairs_.push_back(std::move(p));
    }
  }

  // Connects the pair towards the target; false when the target refuses.
  bool ConnectTarget(Pair* p) {
    // The target is on loopback: a blocking connect is immediate.
    p->b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in t = Address(target_port_);
    if (::connect(p->b, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) return false;
    ::fcntl(p->b, F_SETFL, ::fcntl(p->b, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Moves what can be moved on one side; false when the pair is finished.
  static bool Pump(int from, int to, std::string* pending, bool* from_done) {
    char buf[65536];
    while (!*from_done && pending->size() < (1u << 20)) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n > 0) {
        pending->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        *from_done = true;
      } else {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
    }
    while (!pending->empty()) {
      ssize_t n = ::send(to, pending->data(), pending->size(), MSG_NOSIGNAL);
      if (n > 0) {
        pending->erase(0, static_cast<std::size_t>(n));
      } else {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
      }
    }
    if (*from_done && pending->empty()) ::shutdown(to, SHUT_WR);
    return true;
  }

  void Run() {
    while (!stop_) {
      const Mode mode = mode_;
      if (mode == Mode::kDrop) {
        for (Pair& p : pairs_) p.CloseBoth();
        pairs_.clear();
      }
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      if (mode == Mode::kPass) {
        for (auto it = pairs_.begin(); it != pairs_.end();) {
          if (it->b < 0 && !ConnectTarget(&*it)) {
            it->CloseBoth();
            it = pairs_.erase(it);
          } else {
            ++it;
          }
        }
        for (Pair& p : pairs_) {
          fds.push_back({p.a, static_cast<short>(POLLIN | (p.to_a.empty() ? 0 : POLLOUT)), 0});
          fds.push_back({p.b, static_cast<short>(POLLIN | (p.to_b.empty() ? 0 : POLLOUT)), 0});
        }
      }
      ::poll(fds.data(), fds.size(), 20);
      Accept();
      if (mode != Mode::kPass) continue;  // a blackhole moves nothing
      for (auto it = pairs_.begin(); it != pairs_.end();) {
        if (it->b < 0) {  // accepted just now: connected on the next round
          ++it;
          continue;
        }
        const bool alive = Pump(it->a, it->b, &it->to_b, &it->a_done) &&
                           Pump(it->b, it->a, &it->to_a, &it->b_done) &&
                           !(it->a_done && it->b_done && it->to_a.empty() && it->to_b.empty());
        if (alive) {
          ++it;
        } else {
          it->CloseBoth();
          it = pairs_.erase(it);
        }
      }
    }
  }

  const std::uint16_t target_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<bool> stop_{false};
  std::list<Pair> pairs_;  // proxy thread only
  std::thread thread_;
};

}  // namespace portlyn::chaos
