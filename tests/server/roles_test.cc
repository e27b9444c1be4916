// The control server and the relay node run apart (two services on one data
// directory, as "run --role control" and "run --role node" do).
#include <gtest/gtest.h>

#include "server/data_dir.h"
#include "server/service.h"
#include "server/temp_dir.h"
#include "server/test_database.h"
#include "server/test_peer.h"

namespace portlyn::server::testing {
namespace {

// Adding the mapping and reporting its start go over the control service's channel, and the start
// itself goes over the node's link. The test hands over only the nnid and the start token, so
// everything else one service learns of the other comes from what they share.
TEST(RolesTest, ControlAndNodeInSeparateServicesShareTheDatabase) {
  TestDatabase db;
  if (!db.unavailable().empty()) GTEST_SKIP() << db.unavailable();
  TempDir dir;
  std::string error;
  ASSERT_TRUE(InitDataDir(dir.path(), 2048, &error, db.connection())) << error;
  ASSERT_TRUE(AddUser(dir.path(), "yuri", "secret1", "", "default", 1000, &error)) << error;
  std::string control_pem;
  std::string node_pem;
  ASSERT_TRUE(ReadTextFile(DataPath(dir.path(), kControlPublicKeyFile), &control_pem));
  ASSERT_TRUE(ReadTextFile(DataPath(dir.path(), kNodePublicKeyFile), &node_pem));
  LogCollector log;
  // Both services are built alike except for the role. The lambda and the log sink hold references
  // to locals declared before the services, which therefore outlive them.
  auto make = [&](Role role) {
    ServiceOptions options;
    options.data_dir = dir.path();
    options.role = role;
    options.ephemeral_ports = true;
    options.log_sink = [&log](std::string_view line) { log.Add(line); };
    options.password_iterations = 1000;
    return std::make_unique<Service>(options);
  };
  auto node = make(Role::kNode);
  auto node_ports = node->Start(&error);
  ASSERT_TRUE(node_ports) << error;
  // A service reports port 0 for a listener its role does not open: the node has no control port
  // and, below, the control server has no node link port.
  EXPECT_EQ(node_ports->control, 0);
  auto control = make(Role::kControl);
  auto control_ports = control->Start(&error);
  ASSERT_TRUE(control_ports) << error;
  EXPECT_EQ(control_ports->node_link, 0);

  ChannelPeer peer;
  ASSERT_TRUE(peer.Open(control_ports->control, control_pem));
  ASSERT_TRUE(peer.WaitFor("back auth"));
  peer.Send(MakeDoc({{"type", "login"}, {"name", "yuri"}, {"password", "secret1"}}));
  Doc login = peer.WaitFor("back login");
  ASSERT_TRUE(login && login->GetText("msg") == "登录成功");
  // The requests below name no user in their own documents, so the login's token and name are put
  // on the peer before the next one is sent.
  peer.token = login->GetText("token");
  peer.name = "yuri";
  const std::uint16_t w_port = FreePort();
  peer.Send(MakeDoc({{"type", "add_nat"},
                     {"nat_name", "apart"},
                     {"protocol", "TCP"},
                     {"n_ip", "127.0.0.1"},
                     {"n_port", "22"},
                     {"w_port", std::to_string(w_port)},
                     {"server", "本地线路"},
                     {"domain", ""},
                     {"setting", "encrypt_"}}));
  Doc added = peer.WaitFor("back add_nat");
  ASSERT_TRUE(added && added->GetText("msg") == "添加映射成功");

  // The control server hands out the node's published address.
  peer.Send(MakeDoc(
      {{"type", "get_server_ip"}, {"cid", "0"}, {"protocol", "TCP"}, {"server", "本地线路"}}));
  Doc address = peer.WaitFor("back get_server_ip");
  ASSERT_TRUE(address);
  ASSERT_EQ(address->GetText("msg"), "ok");
  // The node's port is ephemeral and known only once the node has started, so an equal number here
  // shows that the control server learned it from the running node and not from a fixed setting.
  EXPECT_EQ(address->GetText("port"), std::to_string(node_ports->node_link));

  ChannelPeer link;
  // The node link is opened with the node's public key. The control key read above belongs to the
  // other channel.
  ASSERT_TRUE(link.Open(node_ports->node_link, node_pem, false));
  ASSERT_TRUE(link.WaitFor("back auth"));
  link.Send(MakeDoc({{"type", "start_nat"},
                     {"name", "yuri"},
                     {"nnid", added->GetText("nnid")},
                     {"nat_name", "apart"}}),
            false);
  Doc start = link.WaitFor("back start_nat");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->GetText("msg"), "ok");
  // The control server knows the instance the node recorded.
  peer.Send(MakeDoc({{"type", "start_nat"},
                     {"nat_token", start->GetText("token")},
                     {"nat_name", "apart"},
                     {"result", "ok"},
                     {"cid", "0"}}));
  Doc report = peer.WaitFor("back start_nat");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->GetText("msg"), "ok");

  // The node in the other process sees the confirmation in the database, opens
  // the public port and sends the whole start reply.
  Doc whole = link.WaitFor("back start_nat");
  ASSERT_TRUE(whole);
  const std::string key = whole->GetText("encrypt");
  std::unique_ptr<TcpVisitor> visitor;
  // The port may not accept at the first try, so each round makes a fresh visitor. The one whose
  // Connect succeeded stays in the pointer and is used below.
  ASSERT_TRUE(WaitUntil([&] {
    visitor = std::make_unique<TcpVisitor>();
    return visitor->Connect(w_port);
  }));
  Doc join = link.WaitFor("WSjoin_TCP");
  ASSERT_TRUE(join);
  PackPeer data;
  ASSERT_TRUE(data.Connect(node_ports->data));
  // The first pack on the data port carries the announced wid, sealed with the node's key, and
  // ties this link to the waiting visitor. Only then does payload follow. The mapping's setting is
  // "encrypt_" without compression, so the text is encrypted but not compressed, and its 16 bytes
  // are what the visitor reads.
  ASSERT_TRUE(data.Send(common::SealWithPublicKey(join->GetText("wid"), node_pem)));
  ASSERT_TRUE(data.Send(common::TwoLayerCipher::Encrypt("across the roles", key)));
  EXPECT_EQ(visitor->Read(16), "across the roles");

  control->Stop();
  node->Stop();
}

}  // namespace
}  // namespace portlyn::server::testing
