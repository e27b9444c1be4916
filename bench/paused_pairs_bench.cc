// What idle paused pairs cost: N visitors relayed node -> engine -> local service,
// where the local service reads nothing, so that every pair ends up paused by
// back-pressure; then the process's CPU time (from /proc/self/stat) over a quiet
// period, and its thread count. Arguments: pairs (100), seconds (10). Not run by
// the tests.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/engine_test_util.h"

namespace {

using namespace portlyn;
using engine::test::WaitUntil;

// User plus system time of this process, in clock ticks, from /proc/self/stat.
long CpuTicks() {
  std::ifstream f("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 100;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  // A local service that accepts and never reads.
  net::Handlers lh;
  net::TcpAgent* local_ptr = nullptr;
  std::atomic<int> accepted{0};
  lh.on_connected = [&](net::ConnId id) {
    local_ptr->PauseReceive(id, true);
    ++accepted;
  };
  net::TcpAgent local(false, net::Options{}, lh);
  local_ptr = &local;
  local.Start();
  const std::uint16_t local_port = local.Listen("127.0.0.1", 0);

  common::KeyedStore store;
  store.Open();
  engine::test::FakeNode node({}, false);
  engine::EngineOptions o;
  o.store = &store;
  o.node_public_key = engine::test::KeyPair::Get().public_pem;
  o.high_water = 256u << 10;  // small marks: the pairs pause after a few MiB each
  o.low_water = 64u << 10;
  auto eng = std::make_unique<engine::Engine>(std::move(o));
  engine::test::StartParams s;
  s.local_port = local_port;
  eng->StartEngine(engine::test::Harness::Reply(s, node.port()), {});
  std::vector<net::ConnId> links;
  for (int i = 0; i < pairs; ++i) {
    const std::string wid = "w" + std::to_string(i);
    eng->OnVisitorAnnounced(7, engine::test::Harness::Visitor(s, wid));
    links.push_back(node.WaitFor(wid));
  }
  WaitUntil([&] { return accepted.load() == pairs; }, std::chrono::seconds(60));
  // Each link is fed until the node's own queue backs up: the engine stopped
  // reading it.
  const std::string chunk(64 << 10, 'x');
  for (net::ConnId link : links) {
    for (int i = 0; i < 4096 && node.agent().PendingSendBytes(link) < (1u << 20); ++i) {
      node.agent().Send(link, chunk);
      if (node.agent().PendingSendBytes(link) > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the last pauses settle
  int backed_up = 0;                                     // links the engine stopped reading
  for (net::ConnId link : links) backed_up += node.agent().PendingSendBytes(link) > 0 ? 1 : 0;
  const long t0 = CpuTicks();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long t1 = CpuTicks();
  const double cpu = static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("%d pairs, %d backed up: %.2f CPU s over %d s (%.1f%% of one core); %d threads\n",
              pairs, backed_up, cpu, seconds, 100.0 * cpu / seconds, Threads());
  eng.reset();
  local.Stop();
  return 0;
}
