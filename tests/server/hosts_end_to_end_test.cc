// The service on "many hosts", end to end: one PostgreSQL database, two control
// servers and two nodes as separate portlyn-server processes with data directories
// of their own, each role on a loopback address of its own (control servers
// 127.0.0.2 and .3, nodes .4 and .5, visitors from .6), and the real portlyn-cli
// listing both control servers. Losing a control server or a node (SIGKILL) costs
// only its own connections: the client comes back through the other control
// server, the other node's visitors go on, and the node's mapping returns with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "server/config.h"
#include "server/data_dir.h"
#include "server/server_process.h"
#include "server/temp_dir.h"
#include "server/test_database.h"
#include "server/test_peer.h"
#include "tests/support/cli_process.h"
#include "tests/support/local_tcp_service.h"

namespace portlyn::server::testing {
namespace {

using support::Cli;

// Replaces every occurrence; the test fails when there is none.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  std::size_t at = text->find(from);
  EXPECT_NE(at, std::string::npos) << from;
  for (; at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// The settings every process shares, with the control server's own address.
std::string Settings(std::string text, const std::string& control_host) {
  ReplaceAll(&text, "listen = 0.0.0.0:6000", "listen = " + control_host + ":0");
  ReplaceAll(&text, "update_listen = 0.0.0.0:6080", "update_listen = " + control_host + ":0");
  ReplaceAll(&text, "listen = 127.0.0.1:7500", "listen = " + control_host + ":0");
  // Short enough for a test: a dead role is noticed within seconds.
  ReplaceAll(&text, "alive_timeout = 15", "alive_timeout = 2");
  ReplaceAll(&text, "[node.local]", "[node.a]");
  ReplaceAll(&text, "id = local", "id = a");
  ReplaceAll(&text, "node = local", "node = a");
  ReplaceAll(&text, "link_listen = 0.0.0.0:6001", "link_listen = 127.0.0.4:0");
  ReplaceAll(&text, "data_listen = 0.0.0.0:6002", "data_listen = 127.0.0.4:0");
  ReplaceAll(&text, "http_listen = 0.0.0.0:8080", "http_listen = 127.0.0.4:0");
  ReplaceAll(&text, "public_host = 127.0.0.1\n", "public_host = 127.0.0.4\n");
  ReplaceAll(&text, "public_bind = 0.0.0.0", "public_bind = 127.0.0.4");
  return text + R"(
[node.b]
name = 第二节点
link_listen = 127.0.0.5:0
data_listen = 127.0.0.5:0
http_listen = 127.0.0.5:0
public_host = 127.0.0.5
public_bind = 127.0.0.5

[line.4]
name = 第二线路
protocol = TCP
node = b
open_ports = 10000-60000
star = 1
)";
}

// A visitor from 127.0.0.6 through a node's public side to the echo service.
bool VisitorGoesThrough(TcpVisitor& visitor, const std::string& text) {
  return visitor.Send(text) && visitor.Read(text.size()) == text;
}
bool NewVisitorGoesThrough(const char* host, std::uint16_t port, const std::string& text) {
  TcpVisitor visitor;
  return visitor.Connect(port, host, "127.0.0.6") && VisitorGoesThrough(visitor, text);
}

class HostsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.unavailable().empty()) GTEST_SKIP() << db_.unavailable();
    if (!db_.postgres()) GTEST_SKIP() << "processes on separate hosts share a PostgreSQL database";
    std::string out;
    const std::string first = Dir("control-1");
    ASSERT_EQ(RunProgram({"init", first, "--database", db_.connection()}, &out), 0) << out;
    std::string text;
    ASSERT_TRUE(ReadTextFile(DataPath(first, kConfigFileName), &text));
    for (const char* name : {"control-2", "node-a", "node-b"}) {
      std::filesystem::copy(first, Dir(name));
    }
    for (const char* name : {"control-1", "node-a", "node-b"}) {
      std::ofstream(DataPath(Dir(name), kConfigFileName), std::ios::trunc)
          << Settings(text, "127.0.0.2");
    }
    std::ofstream(DataPath(Dir("control-2"), kConfigFileName), std::ios::trunc)
        << Settings(text, "127.0.0.3");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(RunProgram({"user", "add", first, "vera", "secret1"}, &out), 0) << out;
  }

  std::string Dir(const std::string& name) { return root_.path() + "/" + name; }

  std::unique_ptr<RunningServer> Run(const std::string& dir, std::vector<std::string> role,
                                     const char* ready, std::string* port = nullptr) {
    auto server = std::make_unique<RunningServer>(Dir(dir), std::move(role));
    auto found = server->WaitFor(std::regex(ready));
    EXPECT_TRUE(found) << dir << ":\n" << server->output();
    if (found && port) *port = *found;
    return server;
  }
  std::unique_ptr<RunningServer> RunNode(const std::string& node) {
    return Run("node-" + node, {"--role", "node", "--node", node},
               "running; node link port ([0-9]+)");
  }

  // The lines of the catalogue the client was given, "name" each.
  static std::vector<std::string> Lines(Cli& cli) {
    cli.Send("lines TCP");
    std::vector<std::string> names;
    std::optional<std::string> answer = cli.LineStartingWith("ok ");
    if (!answer) return names;
    const auto count = common::TextToInt(answer->substr(3));
    for (std::int64_t i = 0; i < count; ++i) {
      std::optional<std::string> row = cli.NextLine();
      if (!row) break;
      const auto fields = support::SplitTabs(*row);
      for (const std::string& field : fields) {
        if (field == "本地线路" || field == "第二线路") names.push_back(field);
      }
    }
    return names;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  TestDatabase db_;  // outlives the processes
  TempDir root_;
};

TEST_F(HostsEndToEndTest, ARoleThatDiesCostsOnlyItsOwnConnections) {
  auto node_a = RunNode("a");
  auto node_b = RunNode("b");
  std::string port_1, port_2;
  auto control_1 =
      Run("control-1", {"--role", "control"}, "running; control port ([0-9]+)", &port_1);
  auto control_2 =
      Run("control-2", {"--role", "control"}, "running; control port ([0-9]+)", &port_2);
  ASSERT_FALSE(HasFailure());

  // The client lists both control servers; the first is tried first.
  const std::string run_dir = root_.path() + "/client";
  std::filesystem::create_directories(run_dir);
  std::ofstream(run_dir + "/portlyn.ini")
      << "[服务设置]\n服务器地址=127.0.0.2:" << port_1 << ",127.0.0.3:" << port_2
      << "\n[映射设置]\n映射自动重连间隔=1\n";
  // The local service the mappings lead to; it answers the client's network probe
  // too, so that a lost connection is tried again at once.
  support::LocalTcpService echo;
  const std::string keys = Dir("control-1");
  Cli cli({"--run-dir", run_dir, "--control-key", DataPath(keys, kControlPublicKeyFile),
           "--node-key", DataPath(keys, kNodePublicKeyFile), "--probe",
           "127.0.0.1:" + std::to_string(echo.port()), "--yes"});
  ASSERT_TRUE(cli.LineStartingWith("panel normal"));
  ASSERT_EQ(cli.Ask("login vera secret1"), "ok sent");
  ASSERT_EQ(cli.LineStartingWith("page "), "page main") << cli.Transcript();
  EXPECT_NE(control_1->output().find("logged in"), std::string::npos);

  // A mapping on each node's line, a visitor through each.
  const std::uint16_t port_a = FreePort(), port_b = FreePort();
  ASSERT_EQ(cli.Ask("add on_a TCP 127.0.0.1 " + std::to_string(echo.port()) + " " +
                    std::to_string(port_a) + " 本地线路"),
            "ok sent");
  ASSERT_EQ(cli.Ask("add on_b TCP 127.0.0.1 " + std::to_string(echo.port()) + " " +
                    std::to_string(port_b) + " 第二线路"),
            "ok sent");
  const std::string at_a = "127.0.0.4:" + std::to_string(port_a);
  const std::string at_b = "127.0.0.5:" + std::to_string(port_b);
  // Both rows running at their nodes' addresses; the nnid of the first.
  std::string nnid_a;
  auto both_running = [&] {
    auto rows = cli.List();
    int running = 0;
    for (const auto& r : rows) {
      if (r.size() < 9 || r[7] != "已启动") continue;
      if (r[8] == at_a) nnid_a = r[1];
      running += r[8] == at_a || r[8] == at_b;
    }
    return running == 2;
  };
  ASSERT_TRUE(WaitUntil(both_running)) << cli.Transcript();
  EXPECT_TRUE(NewVisitorGoesThrough("127.0.0.4", port_a, "through a"));
  EXPECT_TRUE(NewVisitorGoesThrough("127.0.0.5", port_b, "through b"));

  // The first control server's host is lost: the client logs in again through the
  // second, and both mappings run again.
  control_1->Kill();
  EXPECT_TRUE(WaitUntil([&] {
    cli.List();  // and the client's events on the way
    return control_2->output().find("account vera restored its login") != std::string::npos;
  })) << control_2->output()
      << cli.Transcript();
  EXPECT_TRUE(WaitUntil([&] {
    return both_running() && NewVisitorGoesThrough("127.0.0.4", port_a, "again a") &&
           NewVisitorGoesThrough("127.0.0.5", port_b, "again b");
  })) << cli.Transcript();

  // An operator's command given through the second control server reaches it.
  std::string outcome;
  ASSERT_FALSE(nnid_a.empty());
  EXPECT_EQ(RunProgram({"command", Dir("control-2"), "RESTART", nnid_a}, &outcome), 0) << outcome;
  EXPECT_NE(outcome.find("delivered"), std::string::npos) << outcome;
  EXPECT_TRUE(WaitUntil([&] {
    return both_running() && NewVisitorGoesThrough("127.0.0.4", port_a, "restarted");
  })) << cli.Transcript();

  // The second node's host is lost: its line leaves the catalogue once its row is
  // stale, and a visitor of the first node talking all along is untouched.
  TcpVisitor steady;
  ASSERT_TRUE(steady.Connect(port_a, "127.0.0.4", "127.0.0.6"));
  ASSERT_TRUE(VisitorGoesThrough(steady, "before"));
  node_b->Kill();
  EXPECT_TRUE(WaitUntil([&] { return !Has(Lines(cli), "第二线路"); })) << cli.Transcript();
  EXPECT_TRUE(Has(Lines(cli), "本地线路"));
  EXPECT_TRUE(VisitorGoesThrough(steady, "after"));
  EXPECT_TRUE(NewVisitorGoesThrough("127.0.0.4", port_a, "still a"));

  // ... and the mapping comes back with the node.
  node_b = RunNode("b");
  EXPECT_TRUE(WaitUntil([&] { return Has(Lines(cli), "第二线路"); }));
  EXPECT_TRUE(WaitUntil([&] {
    return both_running() && NewVisitorGoesThrough("127.0.0.5", port_b, "b is back");
  })) << cli.Transcript();
  EXPECT_TRUE(VisitorGoesThrough(steady, "to the end"));
}

}  // namespace
}  // namespace portlyn::server::testing
