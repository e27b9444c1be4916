// Small loopback tools for scripts/bench_relay.sh: local services (TCP echo, an
// HTTP responder) and load generators (many visitors at once with the client's
// memory sampled, UDP datagrams through a mapping with the sink in this process).
// Each figure is printed as "key value" lines for the script. Loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A listening socket on 127.0.0.1:port (0 picks one); prints "port N".
int Listen(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("port %u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  NonBlocking(fd);
  return fd;
}

// TCP echo (or, with http, a responder that answers every request head with a
// short reply and closes when asked to) on one epoll thread.
int Serve(std::uint16_t port, bool http) {
  int lfd = Listen(port);
  int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, std::string> pending;  // unsent echo bytes / request heads
  std::vector<char> buf(256 * 1024);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  epoll_event events[256];
  auto close_fd = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    pending.erase(fd);
  };
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event ce{};
          ce.events = EPOLLIN;
          ce.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
        continue;
      }
      std::string& out = pending[fd];
      if (events[i].events & EPOLLOUT && !out.empty()) {
        ssize_t w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (w > 0) out.erase(0, static_cast<std::size_t>(w));
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          close_fd(fd);
          continue;
        }
        if (r > 0) {
          if (http) {
            out.append(buf.data(), static_cast<std::size_t>(r));
            if (out.find("\r\n\r\n") != std::string::npos) {
              ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
              close_fd(fd);
              continue;
            }
          } else if (out.empty()) {
            ssize_t w = ::send(fd, buf.data(), static_cast<std::size_t>(r), MSG_NOSIGNAL);
            if (w < 0) w = 0;
            out.append(buf.data() + w, static_cast<std::size_t>(r - w));
          } else {
            out.append(buf.data(), static_cast<std::size_t>(r));
          }
        }
      }
      if (!http) {
        epoll_event ce{};
        ce.events = EPOLLIN | (out.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
        // Stop reading while much is queued: the peer's sending is held back.
        if (out.size() > (4u << 20)) ce.events = EPOLLOUT;
        ce.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ce);
      }
    }
  }
}

long RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// n visitors at once through port, each first proving its pair with one byte, then
// sending and receiving `bytes` with all the others; pid's resident memory before,
// with all idle, at the peak while active, and after they all left.
int Many(std::uint16_t port, int n, std::size_t bytes, int pid) {
  const long rss_before = RssKiB(pid);
  struct Visitor {
    int fd = -1;
    std::size_t sent = 0, received = 0;
  };
  std::vector<Visitor> vs(static_cast<std::size_t>(n));
  int ep = ::epoll_create1(0);
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::printf("connect_failed %d\n", i);
      return 1;
    }
    ::send(fd, "x", 1, MSG_NOSIGNAL);
    NonBlocking(fd);
    vs[static_cast<std::size_t>(i)].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  std::vector<char> buf(256 * 1024);
  epoll_event events[512];
  auto deadline = Clock::now() + std::chrono::seconds(60);
  // Phase 1: every pair echoes its byte.
  int ready = 0;
  while (ready < n && Clock::now() < deadline) {
    int k = ::epoll_wait(ep, events, 512, 100);
    for (int i = 0; i < k; ++i) {
      Visitor& v = vs[events[i].data.u32];
      ssize_t r = ::recv(v.fd, buf.data(), buf.size(), 0);
      if (r > 0 && v.received == 0) ++ready;
      if (r > 0) v.received += static_cast<std::size_t>(r);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_idle = RssKiB(pid);
  std::printf("paired %d\n", ready);
  // Phase 2: all send and receive at once.
  const std::string block(64 * 1024, 'v');
  for (auto& v : vs) {
    v.received = 0;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = static_cast<std::uint32_t>(&v - vs.data());
    ::epoll_ctl(ep, EPOLL_CTL_MOD, v.fd, &ev);
  }
  int done = 0;
  long rss_peak = rss_idle;
  auto next_sample = Clock::now();
  auto t0 = Clock::now();
  deadline = Clock::now() + std::chrono::seconds(120);
  while (done < n && Clock::now() < deadline) {
    int k = ::epoll_wait(ep, events, 512, 5);
    for (int i = 0; i < k; ++i) {
      Visitor& v = vs[events[i].data.u32];
      if ((events[i].events & EPOLLOUT) && v.sent < bytes) {
        std::size_t m = std::min(bytes - v.sent, block.size());
        ssize_t w = ::send(v.fd, block.data(), m, MSG_NOSIGNAL);
        if (w > 0) v.sent += static_cast<std::size_t>(w);
        if (v.sent == bytes) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u32 = events[i].data.u32;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, v.fd, &ev);
        }
      }
      if (events[i].events & EPOLLIN) {
        ssize_t r = ::recv(v.fd, buf.data(), buf.size(), 0);
        if (r > 0) {
          bool before = v.received >= bytes;
          v.received += static_cast<std::size_t>(r);
          if (!before && v.received >= bytes) ++done;
        }
      }
    }
    if (Clock::now() >= next_sample) {
      rss_peak = std::max(rss_peak, RssKiB(pid));
      next_sample = Clock::now() + std::chrono::milliseconds(10);
    }
  }
  const double active_s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& v : vs) ::close(v.fd);
  // Memory after they left: the lowest reading over the next two seconds.
  long rss_after = RssKiB(pid);
  auto settle = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rss_after = std::min(rss_after, RssKiB(pid));
  }
  std::printf("completed %d\nvisitors %d\nactive_seconds %.3f\n", done, n, active_s);
  std::printf("rss_before_kib %ld\nrss_idle_kib %ld\nrss_peak_kib %ld\nrss_after_kib %ld\n",
              rss_before, rss_idle, rss_peak, rss_after);
  return done == n ? 0 : 1;
}

// Datagrams of `size` to target for `seconds`, the sink bound here on sink_port
// (the mapping's local service, or the target itself for the direct figure). At
// most `window` datagrams are outstanding; a window that makes no progress for
// 20 ms is given up as lost, so the rate is one the path can carry.
int Udp(std::uint16_t target, std::uint16_t sink_port, std::size_t size, double seconds) {
  int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in s = Loopback(sink_port);
  int big = 8 << 20;
  ::setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (::bind(sink, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
    std::perror("bind sink");
    return 1;
  }
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> buf(65536);
    while (!stop) {
      pollfd p{sink, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      while (::recv(sink, buf.data(), buf.size(), MSG_DONTWAIT) > 0) ++received;
    }
  });
  int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in t = Loopback(target);
  ::connect(out, reinterpret_cast<sockaddr*>(&t), sizeof t);
  std::string payload(size, 'u');
  // Warm-up: the first datagram creates the visitor on the node and the client.
  auto warm_end = Clock::now() + std::chrono::seconds(10);
  while (received == 0 && Clock::now() < warm_end) {
    ::send(out, payload.data(), payload.size(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t base = received.load();
  constexpr std::uint64_t kWindow = 512;
  std::uint64_t sent = 0, given_up = 0;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  auto last_progress = t0;
  std::uint64_t last_received = base;
  while (Clock::now() < end) {
    std::uint64_t got = received.load() - base;
    if (got != last_received) {
      last_received = got;
      last_progress = Clock::now();
    }
    if (sent - given_up - got < kWindow) {
      if (::send(out, payload.data(), payload.size(), 0) > 0) ++sent;
    } else if (Clock::now() - last_progress > std::chrono::milliseconds(20)) {
      given_up = sent - got;
      last_progress = Clock::now();
    } else {
      std::this_thread::yield();
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  reader.join();
  const std::uint64_t got = received.load() - base;
  std::printf("sent %llu\nreceived %llu\nseconds %.3f\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(got), elapsed);
  std::printf("datagrams_per_s %.0f\nmb_per_s %.2f\nloss %.4f\n", got / elapsed,
              got * static_cast<double>(size) / elapsed / 1e6,
              sent ? 1.0 - static_cast<double>(std::min(got, sent)) / sent : 0.0);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: relay_tools_bench echo PORT | http PORT | many PORT N BYTES PID |\n"
               "       udp TARGET_PORT SINK_PORT SIZE SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  if (mode == "echo") return Serve(port, false);
  if (mode == "http") return Serve(port, true);
  if (mode == "many" && argc == 6) {
    return Many(port, std::atoi(argv[3]), static_cast<std::size_t>(std::atoll(argv[4])),
                std::atoi(argv[5]));
  }
  if (mode == "udp" && argc == 6) {
    return Udp(port, static_cast<std::uint16_t>(std::atoi(argv[3])),
               static_cast<std::size_t>(std::atoll(argv[4])), std::atof(argv[5]));
  }
  return Usage();
}
