// Memory of idle connections held by one pack agent.
//
// Measured: the agent's process, resident memory from /proc/self/statm and the
// heap in use from mallinfo2, before and after N connections are accepted and
// have gone quiet; the difference divided by N. The peers are plain sockets in a
// child process, so the parent's figures hold only the agent's end. Kernel socket
// memory is not in either figure (an idle socket has no buffered data).
// Three points: after the connects; after one small pack went through every
// connection (buffers taken and given back); and, if the descriptor limit allows,
// with a second agent in this process holding the other ends (per end).
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/buffer_pool.h"
#include "common/net/tcp_agent.h"

namespace {

using portlyn::net::ConnId;
using portlyn::net::Handlers;
using portlyn::net::Options;
using portlyn::net::TcpAgent;

struct Mem {
  double rss = 0;   // bytes resident
  double heap = 0;  // bytes of heap in use
};

Mem Measure() {
  Mem m;
  long pages_total = 0, pages_rss = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages_total, &pages_rss) != 2) pages_rss = 0;
    std::fclose(f);
  }
  m.rss = static_cast<double>(pages_rss) * static_cast<double>(sysconf(_SC_PAGESIZE));
  struct mallinfo2 mi = mallinfo2();
  // Socket buffers come from the buffer pool, apart from the allocator.
  m.heap = static_cast<double>(mi.uordblks + mi.hblkhd + portlyn::net::BufferPool::taken_bytes());
  return m;
}

bool WaitUntil(const std::function<bool()>& cond, int seconds = 120) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::size_t RaiseFdLimit(std::size_t want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < want) {
    rlimit more{want, want};
    if (setrlimit(RLIMIT_NOFILE, &more) == 0) return want;
  }
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

// Child: opens n connections, reports on `ready`, sends one pack on each when the
// parent asks, and holds them until the parent closes `go`. Only system calls.
[[noreturn]] void Child(std::uint16_t port, int n, int* fds, int ready, int go) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (int i = 0; i < n; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fds[i] < 0 || ::connect(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
  }
  char c = 'c';
  if (::write(ready, &c, 1) != 1) _exit(3);
  if (::read(go, &c, 1) != 1) _exit(0);
  const char pack[] =
      "\x0c\x00\x00\x00"
      "hello, agent";
  for (int i = 0; i < n; ++i) {
    if (::send(fds[i], pack, sizeof pack - 1, MSG_NOSIGNAL) != sizeof pack - 1) _exit(4);
  }
  if (::write(ready, &c, 1) != 1) _exit(3);
  while (::read(go, &c, 1) > 0) {
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::size_t limit = RaiseFdLimit(static_cast<std::size_t>(2 * n + 200));
  if (limit < static_cast<std::size_t>(n) + 100) {
    std::printf("descriptor limit %zu is too low for %d connections\n", limit, n);
    return 1;
  }
  std::printf("idle connections: %d, descriptor limit %zu\n", n, limit);

  std::atomic<int> connected{0};
  std::atomic<int> packs{0};
  Options o;
  o.threads = 2;
  o.max_connections = static_cast<std::size_t>(n) + 10;
  TcpAgent server(true, o,
                  Handlers{[&](ConnId) { ++connected; },
                           [&](ConnId, const std::uint8_t*, std::size_t) { ++packs; },
                           {}});
  server.Start();
  std::uint16_t port = server.Listen("127.0.0.1", 0);
  {
    // Warm the agent's pools and threads with one connection, then let it go.
    TcpAgent warm(true, o, Handlers{});
    warm.Start();
    warm.Connect("127.0.0.1", port);
    WaitUntil([&] { return connected == 1; });
    warm.Stop();
    WaitUntil([&] { return server.ConnectionCount() == 0; });
    connected = 0;
  }

  std::vector<int> fds(static_cast<std::size_t>(n));  // allocated before the fork
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return 1;
  Mem before = Measure();
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(go[1]);
    Child(port, n, fds.data(), ready[1], go[0]);
  }
  close(ready[1]);
  close(go[0]);
  char c;
  if (read(ready[0], &c, 1) != 1) {
    std::printf("the child could not open its connections\n");
    return 1;
  }
  if (!WaitUntil([&] { return connected == n; })) {
    std::printf("only %d of %d connections arrived\n", connected.load(), n);
    return 1;
  }
  // Busy connections give their buffers back after a quiet second or two.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Mem idle = Measure();
  if (write(go[1], "s", 1) != 1 || read(ready[0], &c, 1) != 1) return 1;
  WaitUntil([&] { return packs == n; });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Mem after_traffic = Measure();
  close(go[1]);
  waitpid(pid, nullptr, 0);
  WaitUntil([&] { return server.ConnectionCount() == 0; });

  auto per = [&](double a, double b, int count) { return (a - b) / count / 1024.0; };
  std::printf("%-44s %10s %10s\n", "", "RSS KiB", "heap KiB");
  std::printf("%-44s %10.2f %10.2f\n", "per connection, idle after connect",
              per(idle.rss, before.rss, n), per(idle.heap, before.heap, n));
  std::printf("%-44s %10.2f %10.2f\n", "per connection, idle after one pack each",
              per(after_traffic.rss, before.rss, n), per(after_traffic.heap, before.heap, n));
  std::printf("goal: at most 16 KiB per connection\n");

  // Both ends held by agents in this process, as many as the descriptor limit allows.
  int both = std::min(n, static_cast<int>((limit - 200) / 2));
  if (both > 0) {
    connected = 0;
    std::atomic<int> client_connected{0};
    TcpAgent client(true, o, Handlers{[&](ConnId) { ++client_connected; }, {}, {}});
    client.Start();
    Mem b = Measure();
    for (int i = 0; i < both; ++i) client.Connect("127.0.0.1", port);
    if (!WaitUntil([&] { return connected == both && client_connected == both; })) {
      std::printf("both-ends run: only %d/%d connected\n", connected.load(),
                  client_connected.load());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    Mem a = Measure();
    std::printf("%-44s %10.2f %10.2f\n",
                ("per end, " + std::to_string(both) + " connections, both ends agents").c_str(),
                per(a.rss, b.rss, 2 * both), per(a.heap, b.heap, 2 * both));
    client.Stop();
  }
  server.Stop();
  return 0;
}
