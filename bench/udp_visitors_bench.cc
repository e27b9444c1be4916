// Many UDP clients at once on one IoPool, as a UDP mapping holds one per visitor.
//
// 10,000 clients (or the count given as the first argument) start on a pool of two
// threads against an echo service in this process; each sends one datagram and
// gets it back, then a second one. Printed: the process's thread count at the start
// of main, with the pool and the echo service running, and with every client
// started and answered; resident memory (/proc/self/statm) and heap in use
// (mallinfo2) per client, before and after the datagrams went through. Kernel
// socket buffers are not in either figure. Not run by the tests.
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/io_pool.h"
#include "common/net/udp_client.h"
#include "tests/net/net_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Mem {
  double rss = 0;
  double heap = 0;
};

Mem Measure() {
  Mem m;
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  m.rss = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
  m.heap = static_cast<double>(mallinfo2().uordblks);
  return m;
}

// Echoes every datagram on 127.0.0.1:port from a thread of its own.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 16 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void Run() {
    char buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  using portlyn::net::IoPool;
  using portlyn::net::UdpClient;
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int threads_main = portlyn::net::test::ThreadCount();
  IoPool pool(2);
  Echo echo;
  const int threads_pool = portlyn::net::test::ThreadCount();
  std::atomic<long> answers{0};
  const Mem m0 = Measure();
  std::vector<std::unique_ptr<UdpClient>> clients;
  clients.reserve(static_cast<std::size_t>(n));
  int started = 0;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<UdpClient>(
        pool, [&answers](const std::uint8_t*, std::size_t) { ++answers; }));
    started += clients.back()->Start("127.0.0.1", echo.port()) ? 1 : 0;
  }
  const Mem m1 = Measure();
  const int threads_started = portlyn::net::test::ThreadCount();
  auto wait_for = [&](long target) {
    auto end = Clock::now() + std::chrono::seconds(30);
    while (answers.load() < target && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  const std::string datagram(64, 'v');
  for (auto& c : clients) c->Send(datagram.data(), datagram.size());
  wait_for(started);
  const long first = answers.load();
  for (auto& c : clients) c->Send(datagram.data(), datagram.size());
  wait_for(2L * started);
  const Mem m2 = Measure();
  const int threads_after = portlyn::net::test::ThreadCount();

  std::printf("UDP clients on one pool of %d threads: %d started, %ld / %ld answers\n", pool.size(),
              started, first, answers.load());
  std::printf(
      "threads: main %d | pool and echo running %d | %d clients started %d | after "
      "traffic %d\n",
      threads_main, threads_pool, n, threads_started, threads_after);
  const double k = 1024.0 * static_cast<double>(n);
  std::printf("per client, started: RSS %.2f KiB, heap %.2f KiB\n", (m1.rss - m0.rss) / k,
              (m1.heap - m0.heap) / k);
  std::printf("per client, after two datagrams each way: RSS %.2f KiB, heap %.2f KiB\n",
              (m2.rss - m0.rss) / k, (m2.heap - m0.heap) / k);
  clients.clear();
  return 0;
}
