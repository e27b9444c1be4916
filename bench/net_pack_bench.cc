// Pack throughput of the socket kit on loopback, side by side with plain Asio
// sockets moving the same bytes without framing, in the same run.
//
// For each pack size: a sending pack agent (one worker) fed by one producer
// thread that stops at kHighWater queued bytes and goes on below kLowWater (as a
// relay with back-pressure; HW_MIB and LW_MIB in the environment change them),
// and a receiving pack agent (one worker) that only counts whole packs. The plain Asio pair has one
// thread per side too: the writer keeps one async_write of one buffer in flight, the reader counts
// what async_read_some brings into a 64 KiB buffer. A third row, the kit's plain stream agents,
// separates the cost of framing from the kit's own. Each variant runs kRounds times, interleaved;
// the best round counts (the machine is shared). CPU is the process's user and system time per GB
// moved. Arguments: MiB per run (512), or MiB, variant (plain, pack, stream) and pack size for one
// run alone (for profiling).
#include <sys/resource.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/tcp_agent.h"

namespace {

using portlyn::net::ConnId;
using portlyn::net::Handlers;
using portlyn::net::Options;
using portlyn::net::TcpAgent;
using Clock = std::chrono::steady_clock;

// The producer stops at kHighWater queued bytes and goes on below kLowWater, as a
// relay with back-pressure does.
std::size_t kHighWater = 4u << 20;
std::size_t kLowWater = 1u << 20;
constexpr int kRounds = 5;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Figure {
  double seconds = 0;
  double cpu = 0;  // process CPU seconds, user and system
  std::size_t bytes = 0;
  std::size_t packs = 0;
  double MBps() const { return bytes / seconds / 1e6; }
  double PacksPerSecond() const { return packs / seconds; }
  double CpuPerGB() const { return cpu / (bytes / 1e9); }
};

void WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// packed = true: pack agents; false: the kit's plain stream agents.
Figure RunKit(bool packed, std::size_t pack_size, std::size_t total) {
  std::atomic<std::size_t> got_bytes{0};
  std::atomic<std::size_t> got_packs{0};
  Options o;
  o.threads = 1;
  TcpAgent receiver(packed, o,
                    Handlers{{},
                             [&](ConnId, const std::uint8_t*, std::size_t n) {
                               got_bytes.fetch_add(n, std::memory_order_relaxed);
                               got_packs.fetch_add(1, std::memory_order_relaxed);
                             },
                             {}});
  receiver.Start();
  std::uint16_t port = receiver.Listen("127.0.0.1", 0);
  std::atomic<bool> connected{false};
  TcpAgent sender(packed, o, Handlers{[&](ConnId) { connected = true; }, {}, {}});
  sender.Start();
  ConnId id = sender.Connect("127.0.0.1", port);
  WaitFor(connected);

  std::string payload(pack_size, 'p');
  double c0 = CpuSeconds();
  auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < total; sent += pack_size) {
    if (sender.PendingSendBytes(id) > kHighWater) {
      while (sender.PendingSendBytes(id) > kLowWater) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    if (!sender.Send(id, payload)) std::abort();
  }
  while (got_bytes.load() < total) std::this_thread::sleep_for(std::chrono::microseconds(50));
  Figure f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = CpuSeconds() - c0;
  f.bytes = total;
  f.packs = total / pack_size;
  return f;
}

Figure RunPlainAsio(std::size_t pack_size, std::size_t total) {
  using asio::ip::tcp;
  asio::io_context rio(1);
  asio::io_context wio(1);
  tcp::acceptor acceptor(rio, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket rsock(rio);
  tcp::socket wsock(wio);
  std::atomic<std::size_t> got{0};
  std::vector<char> rbuf(64 * 1024);
  std::string payload(pack_size, 'p');

  std::function<void()> read_more = [&] {
    rsock.async_read_some(asio::buffer(rbuf), [&](const asio::error_code& ec, std::size_t n) {
      if (ec) return;
      if (got.fetch_add(n, std::memory_order_relaxed) + n < total) read_more();
    });
  };
  acceptor.async_accept(rsock, [&](const asio::error_code& ec) {
    if (!ec) {
      rsock.set_option(tcp::no_delay(true));
      read_more();
    }
  });
  std::thread rthread([&] { rio.run(); });
  wsock.connect(acceptor.local_endpoint());
  wsock.set_option(tcp::no_delay(true));

  std::size_t written = 0;
  std::function<void()> write_more = [&] {
    asio::async_write(wsock, asio::buffer(payload), [&](const asio::error_code& ec, std::size_t) {
      written += pack_size;
      if (!ec && written < total) write_more();
    });
  };
  double c0 = CpuSeconds();
  auto t0 = Clock::now();
  write_more();
  std::thread wthread([&] { wio.run(); });
  wthread.join();
  rthread.join();
  Figure f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = CpuSeconds() - c0;
  f.bytes = total;
  f.packs = total / pack_size;
  return f;
}

Figure Best(const std::vector<Figure>& runs) {
  return *std::max_element(runs.begin(), runs.end(),
                           [](const Figure& a, const Figure& b) { return a.MBps() < b.MBps(); });
}

double LeastCpu(const std::vector<Figure>& runs) {
  double best = runs[0].CpuPerGB();
  for (const auto& r : runs) best = std::min(best, r.CpuPerGB());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  std::size_t total = total_mib << 20;
  if (const char* hw = std::getenv("HW_MIB")) kHighWater = std::strtoul(hw, nullptr, 10) << 20;
  if (const char* lw = std::getenv("LW_MIB")) kLowWater = std::strtoul(lw, nullptr, 10) << 20;
  // Optional: one variant and one size alone, for profiling ("plain", "pack" or
  // "stream", size in bytes).
  if (argc > 3) {
    std::string v = argv[2];
    std::size_t size = std::strtoul(argv[3], nullptr, 10);
    Figure f = v == "plain" ? RunPlainAsio(size, total) : RunKit(v == "pack", size, total);
    std::printf("%s %zu: %.0f MB/s, %.0f packs/s, %.2f CPU s/GB\n", v.c_str(), size, f.MBps(),
                f.PacksPerSecond(), f.CpuPerGB());
    return 0;
  }
  std::printf("pack throughput on loopback, %zu MiB per run, best of %d rounds\n", total_mib,
              kRounds);
  std::printf("%-8s %-23s %9s %10s %9s %10s %9s\n", "pack", "path", "MB/s", "packs/s", "vs plain",
              "CPU s/GB", "vs plain");
  for (std::size_t size : {1024u, 16u * 1024u, 256u * 1024u}) {
    std::vector<Figure> plain, framed, stream;
    for (int r = 0; r < kRounds; ++r) {
      plain.push_back(RunPlainAsio(size, total));
      framed.push_back(RunKit(true, size, total));
      stream.push_back(RunKit(false, size, total));
    }
    Figure p = Best(plain), f = Best(framed), s = Best(stream);
    double p_cpu = LeastCpu(plain), f_cpu = LeastCpu(framed), s_cpu = LeastCpu(stream);
    const char* label = size == 1024 ? "1 KiB" : size == 16384 ? "16 KiB" : "256 KiB";
    auto row = [&](const char* path, const Figure& x, double cpu) {
      std::printf("%-8s %-23s %9.0f %10.0f %9.2f %10.2f %9.2f\n", label, path, x.MBps(),
                  x.PacksPerSecond(), x.MBps() / p.MBps(), cpu, cpu / p_cpu);
    };
    row("plain Asio, no framing", p, p_cpu);
    row("kit pack agents", f, f_cpu);
    row("kit plain stream", s, s_cpu);
    std::fflush(stdout);
  }
  return 0;
}
