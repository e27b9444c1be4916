// Several control servers and nodes on one database, each a service of its own
// with its own data directory (as processes on separate hosts would be): a
// line is offered while its node is alive, and an operator's command given
// through one control server reaches the client logged in at another
// (PostgreSQL: SQLite is one file on one host).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/config.h"
#include "server/data_dir.h"
#include "server/service.h"
#include "server/temp_dir.h"
#include "server/test_database.h"
#include "server/test_peer.h"

namespace portlyn::server::testing {
namespace {

constexpr const char* kSecondNode = R"(
[node.b]
name = 第二节点
public_host = 127.0.0.1

[line.4]
name = 第二线路
protocol = TCP
node = b
open_ports = 10000-60000
star = 1
)";

class ScaleOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.unavailable().empty()) GTEST_SKIP() << db_.unavailable();
    if (!db_.postgres()) GTEST_SKIP() << "separate data directories share a PostgreSQL database";
    std::string error;
    const std::string first = root_.path() + "/control-1";
    ASSERT_TRUE(InitDataDir(first, 1024, &error, db_.connection())) << error;
    std::ofstream(DataPath(first, kConfigFileName), std::ios::app) << kSecondNode;
    for (const char* name : {"control-2", "node-a", "node-b"}) {
      std::filesystem::copy(first, root_.path() + "/" + name);
    }
    ASSERT_TRUE(AddUser(first, "vera", "secret1", "", "default", 1000, &error)) << error;
    ASSERT_TRUE(ReadTextFile(DataPath(first, kControlPublicKeyFile), &control_pem_));
  }
  void TearDown() override {
    for (auto& s : services_) s->Stop();
  }

  Service* Start(const std::string& dir, Role role, const std::string& node, ServicePorts* ports) {
    ServiceOptions options;
    options.data_dir = root_.path() + "/" + dir;
    options.role = role;
    options.node_id = node;
    options.ephemeral_ports = true;
    options.password_iterations = 1000;
    options.node_alive_timeout_ms = 1500;
    options.command_poll_ms = 100;
    options.log_sink = [this](std::string_view line) { log_.Add(line); };
    services_.push_back(std::make_unique<Service>(options));
    std::string error;
    auto started = services_.back()->Start(&error);
    EXPECT_TRUE(started) << error;
    if (started) *ports = *started;
    return services_.back().get();
  }

  std::unique_ptr<ChannelPeer> LogIn(std::uint16_t port) {
    auto peer = std::make_unique<ChannelPeer>();
    EXPECT_TRUE(peer->Open(port, control_pem_));
    EXPECT_TRUE(peer->WaitFor("back auth"));
    peer->Send(MakeDoc({{"type", "login"}, {"name", "vera"}, {"password", "secret1"}}));
    Doc login = peer->WaitFor("back login");
    EXPECT_TRUE(login && login->GetText("msg") == "登录成功");
    if (login) peer->token = login->GetText("token");
    peer->name = "vera";
    return peer;
  }

  // The lines of the catalogue, "name/protocol" each.
  std::vector<std::string> Lines(ChannelPeer* peer) {
    peer->Send(MakeDoc({{"type", "get_server_info"}}));
    Doc info = peer->WaitFor("back get_server_info");
    std::vector<std::string> out;
    if (!info) return out;
    const int n = std::stoi(info->GetText("num"));
    for (int i = 1; i <= n; ++i) {
      const std::string k = std::to_string(i);
      out.push_back(info->GetText("server_" + k) + "/" + info->GetText("protocol_" + k));
    }
    return out;
  }

  TestDatabase db_;  // outlives the services
  TempDir root_;
  LogCollector log_;
  std::string control_pem_;
  std::vector<std::unique_ptr<Service>> services_;
};

TEST_F(ScaleOutTest, LinesFollowTheirNodesAndCommandsReachTheHoldingControlServer) {
  ServicePorts c1, c2, a, b;
  Start("node-a", Role::kNode, "local", &a);
  Service* node_b = Start("node-b", Role::kNode, "b", &b);
  Start("control-1", Role::kControl, "", &c1);
  Start("control-2", Role::kControl, "", &c2);
  ASSERT_FALSE(HasFailure());

  auto client = LogIn(c1.control);
  auto has = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  const std::vector<std::string> both = Lines(client.get());
  EXPECT_TRUE(has(both, "本地线路/TCP") && has(both, "第二线路/TCP"));

  // The second node goes: its line leaves the catalogue once its row is stale.
  node_b->Stop();
  EXPECT_TRUE(WaitUntil([&] { return !has(Lines(client.get()), "第二线路/TCP"); }));
  EXPECT_TRUE(has(Lines(client.get()), "本地线路/TCP"));
  client->Send(MakeDoc(
      {{"type", "get_server_ip"}, {"cid", "0"}, {"protocol", "TCP"}, {"server", "第二线路"}}));
  Doc refused = client->WaitFor("back get_server_ip");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->GetText("msg"), "映射线路的节点暂不可用，请稍后再试");
  // ... and comes back with the node.
  Start("node-b", Role::kNode, "b", &b);
  EXPECT_TRUE(WaitUntil([&] { return has(Lines(client.get()), "第二线路/TCP"); }));

  // A command given through the second control server reaches the client of the
  // first; the second never calls it undelivered.
  client->Send(MakeDoc({{"type", "add_nat"},
                        {"nat_name", "far"},
                        {"protocol", "TCP"},
                        {"n_ip", "127.0.0.1"},
                        {"n_port", "22"},
                        {"w_port", std::to_string(FreePort())},
                        {"server", "第二线路"},
                        {"domain", ""},
                        {"setting", ""}}));
  Doc added = client->WaitFor("back add_nat");
  ASSERT_TRUE(added && added->GetText("msg") == "添加映射成功");
  std::string outcome;
  EXPECT_TRUE(IssueMappingCommand(root_.path() + "/control-2", "RESTART",
                                  std::stoll(added->GetText("nnid")), 20000, &outcome))
      << outcome;
  EXPECT_NE(outcome.find("delivered"), std::string::npos) << outcome;
  EXPECT_TRUE(client->WaitFor("back get_nat_info")) << "the command's mapping list";
}

}  // namespace
}  // namespace portlyn::server::testing
