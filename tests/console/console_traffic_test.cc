// What the console shows and does: a mapping's traffic counted as the visitor and
// the client sent it, stored and kept across a restart, the metrics well formed,
// and the operator's actions on clients, mappings and accounts.
#include <unistd.h>

#include <cstdio>

#include "console/console_fixture.h"
#include "server/relay_node.h"

namespace portlyn::server::testing {
namespace {

class ConsoleTrafficTest : public ConsoleFixture {};

// Reads packs until `total` bytes came or the link went quiet.
std::size_t Drain(PackPeer& link, std::size_t total) {
  std::size_t got = 0;
  while (got < total) {
    auto pack = link.Next();
    if (!pack) break;
    got += pack->size();
  }
  return got;
}

bool Near(std::int64_t value, std::int64_t expected) {
  return value >= expected * 99 / 100 && value <= expected * 101 / 100;
}

TEST_F(ConsoleTrafficTest, CountersMatchWhatTheVisitorSent) {
  auto peer = LoggedIn("pete");
  const std::string w_port = std::to_string(FreePort());
  Doc added = AddMapping(peer.get(), "TCP", w_port, "");
  ASSERT_TRUE(added);
  const std::string id = added->GetText("nnid");
  auto started = StartOnNode(peer.get(), id, "TCP");
  ASSERT_TRUE(started.reply && started.reply->GetText("msg") == "ok");

  TcpVisitor visitor;
  ASSERT_TRUE(visitor.Connect(static_cast<std::uint16_t>(std::stoi(w_port))));
  Doc join = started.link->WaitFor("WSjoin_TCP");
  ASSERT_TRUE(join);
  auto data = OpenVisitorLink(join->GetText("wid"));
  constexpr std::size_t kUp = 3 << 20;      // visitor -> client
  constexpr std::size_t kDown = 700 << 10;  // client -> visitor
  const std::string up(kUp, 'u');
  std::thread sender([&] { visitor.Send(up); });
  EXPECT_EQ(Drain(*data, kUp), kUp);
  sender.join();
  for (std::size_t sent = 0; sent < kDown; sent += 64 << 10) {
    ASSERT_TRUE(data->Send(std::string(std::min<std::size_t>(64 << 10, kDown - sent), 'd')));
  }
  EXPECT_EQ(visitor.Read(kDown).size(), kDown);

  const std::string in = "portlyn_mapping_bytes_total{mapping=\"" + id + "\",direction=\"in\"}";
  const std::string out = "portlyn_mapping_bytes_total{mapping=\"" + id + "\",direction=\"out\"}";
  std::string text;
  ASSERT_TRUE(WaitUntil([&] {
    text = Metrics();
    return Near(Sample(text, in), kUp) && Near(Sample(text, out), kDown);
  })) << text;
  EXPECT_TRUE(Near(Sample(text, "portlyn_node_bytes_total{node=\"local\",direction=\"in\"}"), kUp));
  EXPECT_EQ(Sample(text, "portlyn_mappings_running{protocol=\"TCP\",node=\"local\"}"), 1);
  EXPECT_EQ(Sample(text, "portlyn_clients_online"), 1);
  EXPECT_EQ(Sample(text, "portlyn_logins_total"), 1);
  EXPECT_EQ(Sample(text, "portlyn_node_up{node=\"local\"}"), 1);
  ASSERT_TRUE(
      WaitUntil([&] { return Sample(Metrics(), "portlyn_visitors_online{node=\"local\"}") == 1; }));

  // The scraped text passes the Prometheus checker (Debian's prometheus package).
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    FILE* check = ::popen("/usr/bin/promtool check metrics", "w");
    ASSERT_NE(check, nullptr);
    std::fwrite(text.data(), 1, text.size(), check);
    EXPECT_EQ(::pclose(check), 0) << "promtool check metrics failed on:\n" << text;
  } else {
    std::printf("[console] promtool is not installed: the metrics text is not checked by it\n");
  }

  // The console's views carry the same figures, and the graph of the last hour.
  ASSERT_TRUE(ConsoleLogin());
  auto mappings = Get("/api/mappings");
  ASSERT_TRUE(mappings && mappings->status == 200);
  EXPECT_NE(mappings->body.find("\"id\":\"" + id + "\""), std::string::npos);
  EXPECT_NE(mappings->body.find("\"running\":true"), std::string::npos);
  auto traffic = Get("/api/traffic?mapping=" + id);
  ASSERT_TRUE(traffic && traffic->status == 200);
  EXPECT_NE(traffic->body.find("\"in\":"), std::string::npos);
  auto clients = Get("/api/clients");
  EXPECT_NE(clients->body.find("\"account\":\"pete\""), std::string::npos);
  EXPECT_NE(clients->body.find("\"address\":\"127.0.0.1\""), std::string::npos);

  // The stored figures outlive the service.
  data.reset();
  started.link.reset();
  peer.reset();
  service_->Stop();
  service_.reset();
  ServiceOptions options;
  options.data_dir = dir_.path();
  options.ephemeral_ports = true;
  options.log_sink = [this](std::string_view line) { log_.Add(line); };
  options.password_iterations = 1000;
  Adjust(&options);
  service_ = std::make_unique<Service>(options);
  std::string error;
  auto ports = service_->Start(&error);
  ASSERT_TRUE(ports) << error;
  ports_ = *ports;
  text = Metrics();
  EXPECT_TRUE(Near(Sample(text, in), kUp)) << text;
  EXPECT_TRUE(Near(Sample(text, out), kDown)) << text;
}

TEST_F(ConsoleTrafficTest, OperatorActions) {
  auto peer = LoggedIn("quin");
  Doc added = AddMapping(peer.get(), "TCP", std::to_string(FreePort()), "");
  ASSERT_TRUE(added);
  const std::string id = added->GetText("nnid");
  const std::int64_t account = service_->storage()->FindAccountByName("quin")->id;
  ASSERT_TRUE(ConsoleLogin());
  const std::string who = R"({"account_id":")" + std::to_string(account) + R"(")";

  // Kicked: the client is told it is offline and leaves the list.
  auto res = Action("/api/clients/kick", who + R"(,"mode":"offline"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  Doc offline = peer->WaitFor("offline");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->GetText("msg"), "你的账号已被管理员下线");
  EXPECT_EQ(Get("/api/clients")->body.find("quin"), std::string::npos);
  EXPECT_EQ(Action("/api/clients/kick", who + R"(,"mode":"offline"})")->status, 404);
  // Back again, and told to quit.
  ASSERT_EQ(Login(peer.get(), "quin", "secret1")->GetText("msg"), "登录成功");
  EXPECT_EQ(Action("/api/clients/kick", who + R"(,"mode":"quit"})")->status, 200);
  EXPECT_TRUE(peer->WaitFor("kill_client"));
  ASSERT_EQ(Login(peer.get(), "quin", "secret1")->GetText("msg"), "登录成功");

  // A disabled mapping is refused at its next start; enabled, it starts.
  EXPECT_EQ(Action("/api/mappings/disable", R"({"id":")" + id + R"(","disabled":"1"})")->status,
            200);
  auto refused = StartOnNode(peer.get(), id, "TCP");
  ASSERT_TRUE(refused.reply);
  EXPECT_EQ(refused.reply->GetText("msg"), "该映射已被管理员停用");
  EXPECT_NE(Get("/api/mappings")->body.find("\"disabled\":true"), std::string::npos);
  EXPECT_EQ(Action("/api/mappings/disable", R"({"id":")" + id + R"(","disabled":"0"})")->status,
            200);
  auto started = StartOnNode(peer.get(), id, "TCP");
  ASSERT_TRUE(started.reply);
  EXPECT_EQ(started.reply->GetText("msg"), "ok");
  // Stopped: the node ends it and the owner's client is told.
  EXPECT_EQ(Action("/api/mappings/stop", R"({"id":")" + id + R"("})")->status, 200);
  EXPECT_TRUE(WaitUntil([&] { return service_->node()->InstanceCount() == 0; }));

  // Plans and locks.
  Plan gold;
  gold.name = "gold";
  ASSERT_EQ(service_->storage()->AddPlan(gold), StoreResult::kOk);
  EXPECT_EQ(Action("/api/accounts/plan", who + R"(,"plan":"gold"})")->status, 200);
  EXPECT_EQ(service_->storage()->PlanById(service_->storage()->AccountById(account)->plan_id)->name,
            "gold");
  EXPECT_EQ(Action("/api/accounts/plan", who + R"(,"plan":"nope"})")->status, 404);
  EXPECT_EQ(Action("/api/accounts/lock", who + R"(,"locked":"1"})")->status, 200);
  EXPECT_TRUE(peer->WaitFor("offline"));
  EXPECT_EQ(Login(peer.get(), "quin", "secret1")->GetText("msg"), "该账号已被停用，请联系管理员");
  EXPECT_EQ(Action("/api/accounts/lock", who + R"(,"locked":"0"})")->status, 200);
  EXPECT_EQ(Login(peer.get(), "quin", "secret1")->GetText("msg"), "登录成功");

  // The running rows of a node that is gone are cleared; those of a live one stay.
  InstanceRow ghost{"ghost-token", std::stoll(id), account, "gone-node", "本地线路", "TCP", 1};
  ASSERT_TRUE(service_->storage()->AddInstance(ghost));
  res = Action("/api/offline/clear", "{}");
  ASSERT_TRUE(res && res->status == 200);
  EXPECT_NE(res->body.find("\"removed\":1"), std::string::npos) << res->body;
  EXPECT_FALSE(service_->storage()->FindInstance("ghost-token"));
}

}  // namespace
}  // namespace portlyn::server::testing
