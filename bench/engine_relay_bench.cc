// Relay figures of the engine on loopback, each beside its reference in one run:
// bulk throughput of a visitor through node link -> engine -> local service (and
// back), next to a direct stream between two socket-kit agents; the same with
// compression and with encryption; eight visitors at once; UDP datagrams per
// second through the engine next to datagrams sent straight to the local service.
// Each figure is the median of 3 runs (min-max shown). Not run by the tests.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/io_pool.h"
#include "common/net/udp_client.h"
#include "tests/engine/engine_test_util.h"

namespace {

using namespace portlyn;
using engine::test::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kQueueCap = 4u << 20;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Sends total bytes of `block` in chunks, never more than kQueueCap queued.
void Pump(net::TcpAgent& agent, net::ConnId id, std::size_t total, const std::string& block) {
  std::size_t sent = 0;
  while (sent < total) {
    if (agent.PendingSendBytes(id) > kQueueCap) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    std::size_t n = std::min(kChunk, total - sent);
    if (!agent.Send(id, block.data() + sent % block.size(), n)) return;
    sent += n;
  }
}

// Counts the bytes it receives; packed agents skip each link's first pack (the
// visitor's identification).
class Counter {
 public:
  explicit Counter(bool packed) : packed_(packed), agent_(packed, net::Options{}, Handlers()) {
    agent_.Start();
    port_ = agent_.Listen("127.0.0.1", 0);
  }
  ~Counter() { agent_.Stop(); }
  std::uint16_t port() const { return port_; }
  net::TcpAgent& agent() { return agent_; }
  std::size_t bytes() const { return bytes_.load(); }
  std::vector<net::ConnId> ids() { return agent_.AllConnectionIds(); }

 private:
  net::Handlers Handlers() {
    net::Handlers h;
    h.on_receive = [this](net::ConnId id, const std::uint8_t*, std::size_t n) {
      if (packed_) {
        std::lock_guard lk(mu_);
        if (std::find(seen_.begin(), seen_.end(), id) == seen_.end()) {
          seen_.push_back(id);
          return;
        }
      }
      bytes_ += n;
    };
    return h;
  }
  bool packed_;
  std::mutex mu_;
  std::vector<net::ConnId> seen_;
  std::atomic<std::size_t> bytes_{0};
  net::TcpAgent agent_;
  std::uint16_t port_ = 0;
};

struct Figure {
  double mbps = 0;         // MB/s (10^6 bytes)
  double cpu_per_gib = 0;  // process CPU seconds per GiB moved
};

Figure Measure(std::size_t total, const std::function<void()>& start,
               const std::function<std::size_t()>& received) {
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  start();
  WaitUntil([&] { return received() >= total; }, std::chrono::seconds(120));
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  return {static_cast<double>(total) / s / 1e6, cpu / (static_cast<double>(total) / (1 << 30))};
}

struct Summary {
  double median, lo, hi, cpu;
};
Summary Median3(const std::function<Figure()>& run) {
  std::vector<Figure> f;
  for (int i = 0; i < 3; ++i) f.push_back(run());
  std::sort(f.begin(), f.end(), [](const Figure& a, const Figure& b) { return a.mbps < b.mbps; });
  return {f[1].mbps, f[0].mbps, f[2].mbps, f[1].cpu_per_gib};
}

void Print(const char* name, const Summary& s, double reference) {
  std::printf("%-44s %9.1f MB/s  (%.1f-%.1f)  %5.2f CPU s/GiB  %5.2fx direct\n", name, s.median,
              s.lo, s.hi, s.cpu, s.median / reference);
}

// Visitors' bytes from the node through the engine to a counting local service.
Figure ThroughEngine(std::size_t total, int visitors, bool compress, const std::string& key) {
  engine::TransformSettings t;
  t.compress = compress;
  t.key = key;
  engine::test::Harness h(t, false);
  Counter local(false);
  engine::test::StartParams s;
  s.local_port = local.port();
  s.compress = compress;
  s.key = key;
  h.Start(s);
  std::vector<net::ConnId> links;
  for (int v = 0; v < visitors; ++v) links.push_back(h.Join(s, "w" + std::to_string(v)));
  WaitUntil([&] { return local.ids().size() == static_cast<std::size_t>(visitors); });
  // Packs as the node sends them, transformed ahead of the clock.
  std::string block = engine::test::TestBytes(1 << 20, 5);
  std::vector<std::string> packs;
  for (std::size_t off = 0; off + kChunk <= block.size(); off += kChunk) {
    std::string_view p(block.data() + off, kChunk);
    packs.push_back(t.any() ? engine::ToNode(p, t, nullptr) : std::string(p));
  }
  std::vector<std::thread> pumps;
  return Measure(
      total * static_cast<std::size_t>(visitors),
      [&] {
        for (net::ConnId link : links) {
          pumps.emplace_back([&, link] {
            std::size_t i = 0;
            for (std::size_t sent = 0; sent < total;) {
              if (h.node.agent().PendingSendBytes(link) > kQueueCap) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
              }
              h.node.agent().Send(link, packs[i++ % packs.size()]);
              sent += kChunk;
            }
          });
        }
        for (auto& p : pumps) p.join();
      },
      [&] { return local.bytes(); });
}

// Local service -> node: the local service pumps; a counting node receives.
Figure TowardsNode(std::size_t total) {
  common::KeyedStore store;
  store.Open();
  Counter node(true);
  std::atomic<net::ConnId> accepted{0};
  net::Handlers lh;
  lh.on_connected = [&](net::ConnId id) { accepted = id; };
  net::TcpAgent local(false, net::Options{}, lh);
  local.Start();
  std::uint16_t local_port = local.Listen("127.0.0.1", 0);
  engine::EngineOptions o;
  o.store = &store;
  o.node_public_key = engine::test::KeyPair::Get().public_pem;
  engine::Engine eng(o);
  engine::test::StartParams s;
  s.local_port = local_port;
  eng.StartEngine(engine::test::Harness::Reply(s, node.port()), {});
  eng.OnVisitorAnnounced(1, engine::test::Harness::Visitor(s, "w"));
  WaitUntil([&] { return accepted.load() != 0; });
  std::string block = engine::test::TestBytes(1 << 20, 9);
  Figure f = Measure(
      total, [&] { Pump(local, accepted.load(), total, block); }, [&] { return node.bytes(); });
  local.Stop();
  return f;
}

Figure Direct(std::size_t total) {
  Counter sink(false);
  net::TcpAgent source(false, net::Options{}, net::Handlers{});
  source.Start();
  net::ConnId id = source.Connect("127.0.0.1", sink.port());
  WaitUntil([&] { return source.IsConnected(id); });
  std::string block = engine::test::TestBytes(1 << 20, 5);
  return Measure(
      total, [&] { Pump(source, id, total, block); }, [&] { return sink.bytes(); });
}

// Datagrams per second: through the engine (node packs -> UDP client -> service)
// and straight from a UDP client to the service.
struct UdpFigure {
  double per_second = 0;
  double loss = 0;
};

UdpFigure UdpThroughEngine(std::size_t size, int count) {
  engine::test::Harness h;
  engine::test::LocalUdpService local(false);
  engine::test::StartParams s;
  s.protocol = "UDP";
  s.local_port = local.port();
  h.Start(s);
  net::ConnId link = h.Join(s, "u");
  std::string d(size, 'd');
  h.node.SendPayload(link, d);  // the client exists once one datagram went through
  WaitUntil([&] { return local.Count() == 1; });
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    while (h.node.agent().PendingSendBytes(link) > (256u << 10)) std::this_thread::yield();
    h.node.agent().Send(link, d);
  }
  WaitUntil([&] { return h.store.Get("downflow=tok-1") == std::to_string(size * (count + 1)); },
            std::chrono::seconds(60));
  double s_ = std::chrono::duration<double>(Clock::now() - t0).count();
  WaitUntil([&] { return local.Count() == static_cast<std::size_t>(count + 1); },
            std::chrono::milliseconds(500));
  double got = static_cast<double>(local.Count() - 1);
  return {count / s_, 1.0 - got / count};
}

// Datagrams per second the other way: the local service answers through the
// visitor's UDP client to the node, never more than a window of 512 datagrams
// ahead of what the node has received.
UdpFigure UdpTowardsNode(std::size_t size, int count) {
  engine::test::Harness h({}, false);
  std::uint16_t port = 0;
  const int fd = net::test::BindLoopbackUdp(AF_INET, &port);
  engine::test::StartParams s;
  s.protocol = "UDP";
  s.local_port = port;
  h.Start(s);
  net::ConnId link = h.Join(s, "u");
  h.node.SendPayload(link, "hello");  // tells the service the client's address
  sockaddr_in client{};
  socklen_t len = sizeof client;
  char first[16];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1 ||
      ::recvfrom(fd, first, sizeof first, 0, reinterpret_cast<sockaddr*>(&client), &len) < 0) {
    ::close(fd);
    return {};
  }
  const std::string d(size, 'd');
  auto received = [&] {
    return common::TextToInt(h.store.Get("upflow=tok-1")) / static_cast<std::int64_t>(size);
  };
  auto t0 = Clock::now();
  std::int64_t got = 0;
  std::int64_t lost = 0;  // datagrams given up on, so the window moves on
  for (int i = 0; i < count; ++i) {
    const auto stuck = Clock::now() + std::chrono::milliseconds(100);
    while (i - got - lost >= 512) {
      got = received();
      if (i - got - lost < 512) break;
      if (Clock::now() > stuck) {
        lost = i - got;
        break;
      }
      std::this_thread::yield();
    }
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), len);
  }
  WaitUntil([&] { return received() >= count; }, std::chrono::milliseconds(2000));
  double s_ = std::chrono::duration<double>(Clock::now() - t0).count();
  got = received();
  ::close(fd);
  return {static_cast<double>(got) / s_, 1.0 - static_cast<double>(got) / count};
}

UdpFigure UdpDirect(std::size_t size, int count) {
  engine::test::LocalUdpService local(false);
  net::IoPool pool(2);
  net::UdpClient client(pool, [](const std::uint8_t*, std::size_t) {});
  client.Start("127.0.0.1", local.port());
  std::string d(size, 'd');
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) client.Send(d.data(), d.size());
  double s_ = std::chrono::duration<double>(Clock::now() - t0).count();
  WaitUntil([&] { return local.Count() == static_cast<std::size_t>(count); },
            std::chrono::milliseconds(500));
  return {count / s_, 1.0 - static_cast<double>(local.Count()) / count};
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // An argument picks the rows whose name holds it ("udp": the UDP rows alone,
  // "encryption": that row and its reference, for a profiler).
  const std::string only = argc > 1 ? argv[1] : "";
  const bool udp_only = only == "udp";
  auto want = [&](const char* name) { return only.empty() || std::strstr(name, only.c_str()); };
  constexpr std::size_t kTotal = 256u << 20;
  if (!udp_only) {
    std::printf("engine relay on loopback, %zu MiB per run, median of 3 (min-max)\n\n",
                kTotal >> 20);
    Summary direct = Median3([&] { return Direct(kTotal); });
    Print("direct stream (kit agent to kit agent)", direct, direct.median);
    auto row = [&](const char* name, const std::function<Figure()>& run) {
      if (want(name)) Print(name, Median3(run), direct.median);
    };
    row("visitor node -> engine -> local", [&] { return ThroughEngine(kTotal, 1, false, ""); });
    row("visitor local -> engine -> node", [&] { return TowardsNode(kTotal); });
    row("8 visitors node -> engine -> local",
        [&] { return ThroughEngine(kTotal / 8, 8, false, ""); });
    row("node -> local, compression on", [&] { return ThroughEngine(kTotal / 4, 1, true, ""); });
    row("node -> local, encryption on",
        [&] { return ThroughEngine(kTotal / 4, 1, false, "0123456789abcdef"); });
    std::printf("\n");
    if (!only.empty()) return 0;
  }
  for (std::size_t size : {std::size_t{64}, std::size_t{1200}}) {
    UdpFigure e = UdpThroughEngine(size, 100000);
    UdpFigure d = UdpDirect(size, 100000);
    std::printf(
        "UDP %4zu B: engine %9.0f dgram/s %7.1f MB/s loss %.2f%% | direct %9.0f dgram/s "
        "%7.1f MB/s loss %.2f%% | %.2fx\n",
        size, e.per_second, e.per_second * size / 1e6, e.loss * 100, d.per_second,
        d.per_second * size / 1e6, d.loss * 100, e.per_second / d.per_second);
    UdpFigure back = UdpTowardsNode(size, 100000);
    std::printf(
        "UDP %4zu B: local -> engine -> node %9.0f dgram/s %7.1f MB/s loss %.2f%% (window "
        "512) | %.2fx direct\n",
        size, back.per_second, back.per_second * size / 1e6, back.loss * 100,
        back.per_second / d.per_second);
  }
  return 0;
}
