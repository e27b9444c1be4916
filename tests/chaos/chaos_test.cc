// Faults survived: a client (portlyn-cli, a process of its own) logged in with a
// TCP, an HTTP and a UDP mapping running, against the service run as two processes
// (the control role and the node role), its path to the node through a proxy that
// can drop or blackhole it. After each fault the client must come back by itself:
// every mapping runs again and visitors that start afterwards move checksummed data
// without losing or changing a byte. Each recovery time is printed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "chaos/cut_proxy.h"
#include "chaos/server_process.h"
#include "relay_e2e/relay_world.h"
#include "server/config.h"
#include "server/data_dir.h"
#include "tests/support/cli_process.h"

namespace portlyn::chaos {
namespace {

using relay_e2e::Checksum;
using relay_e2e::LocalTcpService;
using relay_e2e::LocalUdpService;
using relay_e2e::StreamVisitor;
using relay_e2e::TestBytes;
using relay_e2e::UdpVisitor;
using server::testing::Clock;
using server::testing::FreePort;

constexpr const char* kDomain = "chaos.relay.test";
constexpr auto kRecoveryLimit = std::chrono::seconds(90);

void Replace(std::string* text, const std::string& from, const std::string& to) {
  const std::size_t at = text->find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text->replace(at, from.size(), to);
}

std::string HttpHead(std::size_t body) {
  return std::string("POST /chaos HTTP/1.1\r\nHost: ") + kDomain +
         "\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
}

class ChaosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client that dies under a fault fails the test instead of ending the program
    // (and leaving the service's processes behind) at the next command written to it.
    std::signal(SIGPIPE, SIG_IGN);
    data_dir_ = (dir_.path() / "service").string();
    std::string error;
    ASSERT_TRUE(server::InitDataDir(data_dir_, 2048, &error)) << error;
    ASSERT_TRUE(server::AddUser(data_dir_, "alice", "secret1", "", "default", 1000, &error))
        << error;
    ASSERT_TRUE(server::SetPlan(data_dir_, "default",
                                {"speed=10000", "buffer=5", "buffer_num=10000", "jd_buffer=10000",
                                 "maxcon=2000", "maxnat=20"},
                                &error))
        << error;
    control_port_ = FreePort();
    link_port_ = FreePort();
    data_port_ = FreePort();
    http_port_ = FreePort();
    link_proxy_ = std::make_unique<CutProxy>(link_port_);
    data_proxy_ = std::make_unique<CutProxy>(data_port_);
    WriteServiceSettings();
    if (HasFatalFailure()) return;
    control_ = std::make_unique<ServerProcess>(data_dir_, "control", dir_.path() / "control.log");
    node_ = std::make_unique<ServerProcess>(data_dir_, "node", dir_.path() / "node.log");
    ASSERT_TRUE(control_->Start());
    ASSERT_TRUE(node_->Start());
    ASSERT_TRUE(app::testing::WaitFor(
        [&] { return Accepts(control_port_) && Accepts(link_port_) && Accepts(http_port_); }));

    cli_ = std::make_unique<support::Cli>(std::vector<std::string>{
        "--run-dir", (dir_.path() / "client").string(), "--server",
        "127.0.0.1:" + std::to_string(control_port_), "--control-key",
        server::DataPath(data_dir_, server::kControlPublicKeyFile), "--node-key",
        server::DataPath(data_dir_, server::kNodePublicKeyFile), "--probe",
        "127.0.0.1:" + std::to_string(probe_target_.port()), "--yes"});
    // The shortest reconnect interval the settings allow.
    ASSERT_EQ(cli_->Ask("set 映射设置 映射自动重连间隔 1"), "ok");
    ASSERT_TRUE(app::testing::WaitFor([&] {
      return cli_->Ask("login alice secret1") == "ok sent" && cli_->LineStartingWith("page main");
    })) << cli_->Transcript();
    const std::string tcp_port = std::to_string(FreePort());
    const std::string udp_port = std::to_string(FreePort(SOCK_DGRAM));
    tcp_public_ = static_cast<std::uint16_t>(std::stoi(tcp_port));
    udp_public_ = static_cast<std::uint16_t>(std::stoi(udp_port));
    ASSERT_EQ(cli_->Ask("add tcp TCP 127.0.0.1 " + std::to_string(tcp_local_.port()) + " " +
                        tcp_port + " 本地线路"),
              "ok sent");
    ASSERT_TRUE(cli_->WaitRow([](const auto&) { return true; }));
    ASSERT_EQ(cli_->Ask("add web HTTP 127.0.0.1 " + std::to_string(http_local_.port()) + " " +
                        kDomain + " 本地线路"),
              "ok sent");
    // The editor closes when the service's answer to an add arrives: the next add
    // waits for it.
    ASSERT_TRUE(app::testing::WaitFor([&] { return cli_->List().size() >= 2; }))
        << cli_->Transcript();
    ASSERT_EQ(cli_->Ask("add udp UDP 127.0.0.1 " + std::to_string(udp_local_.port()) + " " +
                        udp_port + " 本地线路"),
              "ok sent");
    const double first = AwaitRecovery("first start");
    ASSERT_GE(first, 0) << cli_->Transcript();
    CheckVisitors("after the first start");
  }

  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "---- client\n%s", cli_ ? cli_->Transcript().c_str() : "");
      for (const char* log : {"control.log", "node.log"}) {
        std::string text = app::testing::ReadFile(dir_.path() / log);
        if (text.size() > 4000) text = text.substr(text.size() - 4000);
        std::fprintf(stderr, "---- %s (end)\n%s\n", log, text.c_str());
      }
    }
    cli_.reset();
    node_.reset();
    control_.reset();
  }

  // The service's settings: every listener on loopback at the ports chosen here,
  // the node announced to clients at the proxies' ports, and a node that gives up on
  // a silent link after 4 seconds.
  void WriteServiceSettings() {
    const std::string path = server::DataPath(data_dir_, server::kConfigFileName);
    std::string text = app::testing::ReadFile(path);
    const auto at = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    Replace(&text, "listen = 0.0.0.0:6000", "listen = " + at(control_port_));
    Replace(&text, "listen = 127.0.0.1:7500", "listen = 127.0.0.1:0");
    Replace(&text, "id = local\nheartbeat_timeout = 30", "id = local\nheartbeat_timeout = 4");
    Replace(&text, "link_listen = 0.0.0.0:6001", "link_listen = " + at(link_port_));
    Replace(&text, "data_listen = 0.0.0.0:6002", "data_listen = " + at(data_port_));
    Replace(&text, "http_listen = 0.0.0.0:8080", "http_listen = " + at(http_port_));
    Replace(&text, "public_bind = 0.0.0.0",
            "public_bind = 127.0.0.1\nlink_public_port = " + std::to_string(link_proxy_->port()) +
                "\ndata_public_port = " + std::to_string(data_proxy_->port()));
    Replace(&text, "open_ports = 8080-8080",
            "open_ports = " + std::to_string(http_port_) + "-" + std::to_string(http_port_));
    app::testing::WriteFile(path, text);
  }

  static bool Accepts(std::uint16_t port) {
    StreamVisitor v;
    return v.Connect(port);
  }

  bool AllRunning() {
    const auto rows = cli_->List();
    if (rows.size() != 3) return false;
    for (const auto& r : rows) {
      if (r.size() < 9 || r[7] != "已启动" || r[8].empty()) return false;
    }
    return true;
  }

  // One short exchange on each mapping.
  bool ProbeTcp(std::uint16_t port, const std::string& head, const std::string& body) {
    StreamVisitor v;
    if (!v.Connect(port) || !v.Send(head + body)) return false;
    const std::string back = v.Read(head.size() + body.size(), std::chrono::seconds(2));
    return back == head + body;
  }
  bool ProbeUdp() {
    UdpVisitor v(udp_public_);
    return v.Send("probe") &&
           v.Receive(std::chrono::seconds(1)) == std::optional<std::string>("probe");
  }
  bool ProbeAll() {
    return ProbeTcp(tcp_public_, "", "probe-tcp") &&
           ProbeTcp(http_port_, HttpHead(10), "probe-http") && ProbeUdp();
  }

  // Waits until every mapping runs and answers; the seconds since the fault ended,
  // printed, or -1 after the limit.
  double AwaitRecovery(const std::string& what) {
    const Clock::time_point since = Clock::now();
    while (Clock::now() - since < kRecoveryLimit) {
      if (AllRunning() && ProbeAll()) {
        const double seconds = std::chrono::duration<double>(Clock::now() - since).count();
        std::printf("[chaos] %s: recovered in %.1f s\n", what.c_str(), seconds);
        std::fflush(stdout);
        return seconds;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << what << ": no recovery within " << kRecoveryLimit.count() << " s";
    return -1;
  }

  // One visitor sends the bytes while it reads them back; every byte compared.
  void EchoStream(std::uint16_t port, const std::string& bytes) {
    StreamVisitor v;
    ASSERT_TRUE(v.Connect(port));
    v.SendAsync(bytes);
    const std::string back = v.Read(bytes.size());
    EXPECT_TRUE(v.JoinSender());
    EXPECT_EQ(back.size(), bytes.size());
    EXPECT_EQ(Checksum(back), Checksum(bytes));
  }

  // Visitors started now: a megabyte through TCP, a quarter through HTTP, and
  // datagrams one by one through UDP, every byte compared.
  void CheckVisitors(const std::string& when) {
    SCOPED_TRACE(when);
    const std::uint32_t seed = ++rounds_;
    EchoStream(tcp_public_, TestBytes(1 << 20, seed));
    const std::string body = TestBytes(256 << 10, seed + 100);
    EchoStream(http_port_, HttpHead(body.size()) + body);
    {
      UdpVisitor v(udp_public_);
      int lost = 0;
      for (int i = 0; i < 40; ++i) {
        const std::string datagram = TestBytes(1200, seed * 1000 + i);
        bool echoed = false;
        // A datagram may be dropped by a busy machine: sent again, never changed.
        for (int attempt = 0; attempt < 3 && !echoed; ++attempt) {
          ASSERT_TRUE(v.Send(datagram));
          while (std::optional<std::string> back = v.Receive(std::chrono::seconds(2))) {
            if (*back == datagram) {
              echoed = true;
              break;
            }
            ASSERT_EQ(back->size(), datagram.size()) << "a changed datagram";
          }
        }
        if (!echoed) ++lost;
      }
      EXPECT_EQ(lost, 0);
    }
  }

  app::testing::TempDir dir_;
  std::string data_dir_;
  std::uint16_t control_port_ = 0, link_port_ = 0, data_port_ = 0, http_port_ = 0;
  std::uint16_t tcp_public_ = 0, udp_public_ = 0;
  LocalTcpService tcp_local_;
  LocalTcpService http_local_;
  // What the client probes to tell whether this machine is online: reachable, as
  // the internet is while only the service fails.
  LocalTcpService probe_target_{LocalTcpService::Mode::kSink};
  LocalUdpService udp_local_{true};
  std::unique_ptr<CutProxy> link_proxy_, data_proxy_;
  std::unique_ptr<ServerProcess> control_, node_;
  std::unique_ptr<support::Cli> cli_;
  std::uint32_t rounds_ = 0;
};

TEST_F(ChaosTest, ServiceKilledWithSignal9AndStartedAgain) {
  control_->Stop(SIGKILL);
  node_->Stop(SIGKILL);
  ASSERT_TRUE(control_->Start());
  ASSERT_TRUE(node_->Start());
  ASSERT_GE(AwaitRecovery("service killed (-9) and started again"), 0);
  CheckVisitors("after the service came back");
}

TEST_F(ChaosTest, NodeRoleStoppedAndStartedAgain) {
  node_->Stop(SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the client meets a closed node
  ASSERT_TRUE(node_->Start());
  ASSERT_GE(AwaitRecovery("node role stopped and started again"), 0);
  CheckVisitors("after the node came back");
}

TEST_F(ChaosTest, PathToTheNodeDroppedThenBlackholed) {
  struct Cut {
    CutProxy::Mode mode;
    const char* what;
  };
  for (const Cut& cut : {Cut{CutProxy::Mode::kDrop, "path to the node dropped for 5 s"},
                         Cut{CutProxy::Mode::kBlackhole, "path to the node blackholed for 8 s"}}) {
    link_proxy_->SetMode(cut.mode);
    data_proxy_->SetMode(cut.mode);
    // Longer than the node's silence limit, so the node has given the links up.
    std::this_thread::sleep_for(std::chrono::seconds(cut.mode == CutProxy::Mode::kDrop ? 5 : 8));
    link_proxy_->SetMode(CutProxy::Mode::kPass);
    data_proxy_->SetMode(CutProxy::Mode::kPass);
    ASSERT_GE(AwaitRecovery(cut.what), 0);
    CheckVisitors(std::string("after: ") + cut.what);
  }
}

TEST_F(ChaosTest, DiskFullWhileTheClientWritesLogs) {
  // Every file the client writes stops growing (as on a full disk): a write past
  // one byte fails with EFBIG.
  const pid_t pid = cli_->pid();
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &old), 0);
  const rlimit full{1, old.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &full, nullptr), 0);
  // Visitors and a node restart make the client log while nothing can be written.
  CheckVisitors("while the disk is full");
  node_->Stop(SIGTERM);
  ASSERT_TRUE(node_->Start());
  ASSERT_GE(AwaitRecovery("node restarted while the client's disk is full"), 0);
  CheckVisitors("after recovering with a full disk");
  EXPECT_EQ(cli_->Ask("status").rfind("ok main", 0), 0u) << cli_->Transcript();

  // Room again: the client writes its logs again.
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &old, nullptr), 0);
  const std::filesystem::path logs = dir_.path() / "client" / "logs";
  const auto total = [&] {
    std::uintmax_t sum = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs, ec)) sum += e.file_size(ec);
    return sum;
  };
  const std::uintmax_t before = total();
  node_->Stop(SIGTERM);
  ASSERT_TRUE(node_->Start());
  ASSERT_GE(AwaitRecovery("node restarted after the disk had room again"), 0);
  EXPECT_TRUE(app::testing::WaitFor([&] { return total() > before; }));
}

}  // namespace
}  // namespace portlyn::chaos
