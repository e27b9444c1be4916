// The node page measuring a catalogue of 30 silent nodes (loopback listeners
// whose accept queue is full, so a connect gets no answer until its time-out):
// one probe at a time against the bounded pool, side by side. Loopback only.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "control/latency_probe.h"
#include "mapping/node_catalogue.h"

namespace {

constexpr int kNodes = 30;
constexpr int kTimeoutMs = 100;

class BlackHole {
 public:
  BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~BlackHole() {
    ::close(filler_);
    ::close(listener_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

void BM_SilentCatalogue(benchmark::State& state) {
  std::vector<std::unique_ptr<BlackHole>> holes;
  std::vector<portlyn::mapping::NodeRow> rows(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    holes.push_back(std::make_unique<BlackHole>());
    rows[i].name = "n" + std::to_string(i);
    rows[i].ip = "127.0.0.1";
    rows[i].port = std::to_string(holes.back()->port());
  }
  const auto workers = static_cast<std::size_t>(state.range(0));
  int failed = 0;
  for (auto _ : state) {
    std::vector<portlyn::mapping::NodeRow> measured = rows;
    portlyn::mapping::MeasureLatency(
        &measured,
        [](const std::string& host, std::uint16_t port) {
          return portlyn::control::ProbeTcpConnect(host, port, kTimeoutMs);
        },
        workers);
    failed = 0;
    for (const auto& r : measured) failed += r.sort_key == portlyn::mapping::kFailedSortKey;
  }
  state.counters["failed"] = failed;
  state.counters["nodes"] = kNodes;
}
// One probe at a time (the pool of one) against the node page's pool of 16.
BENCHMARK(BM_SilentCatalogue)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
