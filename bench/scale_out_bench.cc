// Logins and node starts per second of the service on its two databases, side by
// side: SQLite (one host, one process), PostgreSQL with one control server, and
// PostgreSQL with two control servers (processes of their own data directories
// on one database, the clients spread over both). The services run in this
// process beside the clients on loopback; every client is a real sealed channel
// (an RSA-2048 key opening each), passwords are hashed with 1000 rounds so that
// the figures are the service's and its database's, not the hash's.
//   scale_out_bench [PG_STATE_DIR]   the state directory of scripts/pg_cluster.sh
//                                    start (scripts/bench_scale_out.sh makes one);
//                                    without it only SQLite is measured
//   BENCH_CLIENTS=8 BENCH_LOGINS=400 BENCH_STARTS=200   clients at once, and totals
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_mappings.h"
#include "server/config.h"
#include "server/data_dir.h"
#include "server/service.h"
#include "tests/server/temp_dir.h"
#include "tests/server/test_database.h"
#include "tests/server/test_peer.h"

namespace {

using namespace portlyn;
using namespace portlyn::server;
using namespace portlyn::server::testing;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct Figures {
  double logins_per_second = 0;
  double starts_per_second = 0;
  int failures = 0;
};

// One client's login on a control port; false when it was not accepted.
bool LogIn(ChannelPeer& peer, std::uint16_t port, const std::string& pem, const std::string& name) {
  if (!peer.Open(port, pem) || !peer.WaitFor("back auth")) return false;
  peer.Send(MakeDoc({{"type", "login"}, {"name", name}, {"password", "secret1"}}));
  Doc login = peer.WaitFor("back login");
  if (!login || login->GetText("msg") != "登录成功") return false;
  peer.token = login->GetText("token");
  peer.name = name;
  return true;
}

// Runs work(client, i) for i in [0, total) on the clients' threads; per second.
template <typename Work>
double PerSecond(int clients, int total, std::atomic<int>* failures, Work work) {
  std::atomic<int> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i; (i = next++) < total;) {
        if (!work(c, i)) ++*failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return total / seconds;
}

// controls: 1, or 2 (a second process on a copy of the data directory).
Figures Measure(const TestDatabase& db, int controls) {
  const int clients = EnvInt("BENCH_CLIENTS", 8);
  const int logins = EnvInt("BENCH_LOGINS", 400);
  const int starts = EnvInt("BENCH_STARTS", 200);
  Figures f;
  TempDir root;
  const std::string first = root.path() + "/first";
  std::string error;
  if (!InitDataDir(first, 2048, &error, db.connection())) {
    std::fprintf(stderr, "init: %s\n", error.c_str());
    std::exit(1);
  }
  SetPlan(first, "default", {"maxnat=1000"}, &error);
  for (int c = 0; c < clients; ++c) {
    AddUser(first, "bench" + std::to_string(c), "secret1", "", "default", 1000, &error);
  }
  std::string control_pem, node_pem;
  ReadTextFile(DataPath(first, kControlPublicKeyFile), &control_pem);
  ReadTextFile(DataPath(first, kNodePublicKeyFile), &node_pem);
  if (controls > 1) std::filesystem::copy(first, root.path() + "/second");

  std::vector<std::unique_ptr<Service>> services;
  std::vector<std::uint16_t> control_ports;
  for (int s = 0; s < controls; ++s) {
    ServiceOptions options;
    options.data_dir = s == 0 ? first : root.path() + "/second";
    options.role = s == 0 ? Role::kBoth : Role::kControl;
    options.ephemeral_ports = true;
    options.password_iterations = 1000;
    options.log_sink = [](std::string_view) {};
    // Every client comes from 127.0.0.1: the limits of one address would measure
    // themselves.
    options.adjust_config = [](ServerConfig& config) {
      config.limits.openings_per_second = 1000000;
      config.limits.openings_burst = 1000000;
      config.handshakes_per_address = 100000;
    };
    services.push_back(std::make_unique<Service>(options));
    auto ports = services.back()->Start(&error);
    if (!ports) {
      std::fprintf(stderr, "start: %s\n", error.c_str());
      std::exit(1);
    }
    control_ports.push_back(ports->control);
  }
  auto port_of = [&](int c) { return control_ports[static_cast<std::size_t>(c) % controls]; };
  std::atomic<int> failures{0};

  f.logins_per_second = PerSecond(clients, logins, &failures, [&](int c, int) {
    ChannelPeer peer;
    return LogIn(peer, port_of(c), control_pem, "bench" + std::to_string(c));
  });

  std::vector<std::unique_ptr<ChannelPeer>> sessions(static_cast<std::size_t>(clients));
  std::vector<std::vector<std::unique_ptr<ChannelPeer>>> links(static_cast<std::size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    sessions[c] = std::make_unique<ChannelPeer>();
    if (!LogIn(*sessions[c], port_of(c), control_pem, "bench" + std::to_string(c))) ++failures;
  }
  f.starts_per_second = PerSecond(clients, starts, &failures, [&](int c, int i) {
    return StartMapping(*sessions[c], node_pem, "TCP", i, &links[c]);
  });
  links.clear();
  sessions.clear();
  for (auto& s : services) s->Stop();
  f.failures = failures;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("clients at once %d, logins %d, node starts %d\n", EnvInt("BENCH_CLIENTS", 8),
              EnvInt("BENCH_LOGINS", 400), EnvInt("BENCH_STARTS", 200));
  std::printf("%-34s %12s %14s %9s\n", "database", "logins/s", "node starts/s", "failures");
  auto row = [](const char* what, const Figures& f) {
    std::printf("%-34s %12.1f %14.1f %9d\n", what, f.logins_per_second, f.starts_per_second,
                f.failures);
    std::fflush(stdout);
  };
  {
    ::unsetenv("PORTLYN_TEST_PG");
    TestDatabase sqlite;
    row("SQLite, one control server", Measure(sqlite, 1));
  }
  if (argc < 2) {
    std::printf("(PostgreSQL not measured: give the state directory of scripts/pg_cluster.sh)\n");
    return 0;
  }
  ::setenv("PORTLYN_TEST_PG", argv[1], 1);
  for (int controls : {1, 2}) {
    TestDatabase pg;
    if (!pg.unavailable().empty()) {
      std::printf("%s\n", pg.unavailable().c_str());
      return 1;
    }
    row(controls == 1 ? "PostgreSQL, one control server" : "PostgreSQL, two control servers",
        Measure(pg, controls));
  }
  return 0;
}
