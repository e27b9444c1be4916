// Mapping rules over the wire, the port check, and operator commands.
#include <gtest/gtest.h>

#include <thread>

#include "server/service_fixture.h"
#include "server/storage.h"

namespace portlyn::server::testing {
namespace {

// Looks for operator commands every 100 ms, so that those issued by a test are picked up well
// within its waits.
class ControlCommandsTest : public ServiceFixture {
 protected:
  void Adjust(ServiceOptions* options) override { options->command_poll_ms = 100; }
};

TEST_F(ControlCommandsTest, MappingRequestsAreValidated) {
  auto peer = LoggedIn("quinn");
  struct Case {
    std::string protocol, w_port, setting, domain, name;
    const char* refusal_part;
  };
  // One fault is expected back per row. The one-letter names break the name rule as well, as "a"
  // shows further down, yet the reply tells of the port, protocol, domain or setting. A port that
  // is not a number gets the same refusal as one outside the open range.
  const Case cases[] = {
      {"TCP", "80", "", "", "a", "开放范围"},        {"TCP", "abc", "", "", "b", "开放范围"},
      {"FTP", "20000", "", "", "c", "协议"},         {"HTTP", "", "", "", "d", "域名不能为空"},
      {"HTTP", "", "", "a b.test", "e", "域名格式"}, {"TCP", "20001", "{bad}", "", "f", "高级参数"},
      {"TCP", "20002", "", "", "", "名称不能为空"},
  };
  for (const auto& c : cases) {
    // An empty name goes out as a single blank, which the service has to treat as no name at all.
    Doc reply = AddMapping(peer.get(), c.protocol, c.w_port, c.setting, c.domain,
                           c.name.empty() ? " " : c.name);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->GetText("msg").find(c.refusal_part), std::string::npos)
        << c.refusal_part << " -> " << reply->GetText("msg");
  }
  // Names hold to the rule the editor states.
  for (const char* name : {"a", "my site"}) {
    // The port is free here, so the name is what gets refused: "a" is too short and "my site" has
    // a blank in it.
    Doc bad = AddMapping(peer.get(), "TCP", std::to_string(FreePort()), "", "", name);
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->GetText("msg").find("映射名称格式错误"), std::string::npos) << name;
  }
  Doc ok = AddMapping(peer.get(), "HTTP", "", "", "site.test", "site");
  ASSERT_TRUE(ok && ok->GetText("msg") == "添加映射成功");
  // Names are unique within an account across protocols: the HTTP mapping already holds "site", so
  // a TCP one on a free port may not take it.
  Doc same_name = AddMapping(peer.get(), "TCP", std::to_string(FreePort()), "", "", "site");
  ASSERT_TRUE(same_name);
  EXPECT_NE(same_name->GetText("msg").find("名称已存在"), std::string::npos);
  auto other = LoggedIn("rita");
  // Domains are unique across accounts and compared without regard to case, so SITE.test clashes
  // with site.test.
  Doc same_domain = AddMapping(other.get(), "HTTP", "", "", "SITE.test", "xx");
  ASSERT_TRUE(same_domain);
  EXPECT_NE(same_domain->GetText("msg").find("域名已被"), std::string::npos);

  // Another account's mapping can neither be changed nor removed.
  other->Send(
      MakeDoc({{"type", "remove_nat"}, {"nnid", ok->GetText("nnid")}, {"nat_name", "site"}}));
  Doc not_yours = other->WaitFor("back remove_nat");
  ASSERT_TRUE(not_yours);
  EXPECT_NE(not_yours->GetText("msg"), "删除映射成功");
  // The request carries a full set of members, so it is not turned down for lacking one.
  other->Send(MakeDoc({{"type", "amend_nat"},
                       {"nnid", ok->GetText("nnid")},
                       {"nat_name", "mine"},
                       {"protocol", "HTTP"},
                       {"n_ip", "127.0.0.1"},
                       {"n_port", "80"},
                       {"w_port", ""},
                       {"server", "本地线路"},
                       {"domain", "mine.test"},
                       {"setting", ""}}));
  Doc not_yours2 = other->WaitFor("back amend_nat");
  ASSERT_TRUE(not_yours2);
  EXPECT_NE(not_yours2->GetText("msg"), "修改映射成功");
  // Read from storage rather than from a reply: the domain is still the owner's and not mine.test,
  // so the refused change wrote nothing.
  EXPECT_EQ(service_->storage()->FindMapping(std::stoll(ok->GetText("nnid")))->domain, "site.test");

  // Without a login nothing is served.
  auto anonymous = Connect();
  Doc refused = AddMapping(anonymous.get(), "TCP", "20003", "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->GetText("msg"), "登录已失效，请重新登录");
}

TEST_F(ControlCommandsTest, PortCheckKnowsTakenAndOwnPorts) {
  auto peer = LoggedIn("sam");
  const std::string port = std::to_string(FreePort());
  Doc added = AddMapping(peer.get(), "TCP", port, "", "", "game");
  ASSERT_TRUE(added && added->GetText("msg") == "添加映射成功");
  struct Case {
    std::string protocol, port, nat_name;
    const char* expected_part;
  };
  // The answer depends on who asks and for what. The mapping "game" may keep its port while "new"
  // may not have it, the same number is still free for UDP, and port 5 is outside the open range.
  // HTTP needs no port, so there is nothing to check.
  const Case cases[] = {
      {"TCP", port, "game", "可以使用"},  // its own port
      {"TCP", port, "new", "已被占用"},  {"UDP", port, "new", "可以使用"},
      {"TCP", "5", "new", "开放范围"},   {"HTTP", "", "new", "无需检测"},
  };
  for (const auto& c : cases) {
    peer->Send(MakeDoc({{"type", "check_port"},
                        {"protocol", c.protocol},
                        {"server", "本地线路"},
                        {"port", c.port},
                        {"nat_name", c.nat_name}}));
    // Waiting for the reply before the next request keeps each answer matched to its row.
    Doc reply = peer->WaitFor("back check_port");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->GetText("msg").find(c.expected_part), std::string::npos)
        << c.protocol << " " << c.port << " -> " << reply->GetText("msg");
  }
}

TEST_F(ControlCommandsTest, OperatorCommandsReachTheOwnersClient) {
  auto peer = LoggedIn("tina");
  const std::string w_port = std::to_string(FreePort());
  Doc added = AddMapping(peer.get(), "TCP", w_port, "");
  ASSERT_TRUE(added);
  const std::int64_t nnid = std::stoll(added->GetText("nnid"));
  // The mapping has to be running on the node, since its link is what STOP is expected to close at
  // the end.
  auto started = StartOnNode(peer.get(), added->GetText("nnid"), "TCP");
  ASSERT_TRUE(started.reply && started.reply->GetText("msg") == "ok");

  std::string outcome;
  bool delivered = false;
  // The call waits up to 20000 ms to learn what became of the command, so it runs on a thread of
  // its own while this one reads what the client receives.
  std::thread issuer(
      [&] { delivered = IssueMappingCommand(dir_.path(), "STOP", nnid, 20000, &outcome); });
  Doc list = peer->WaitFor("back get_nat_info");
  // The join comes before the assertion because a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the whole process. It also makes delivered and outcome
  // ready to be read here.
  issuer.join();
  ASSERT_TRUE(list);
  // The client learns of the command through its mapping list, where the recycling_time member
  // carries the word STOP.
  EXPECT_NE(list->GetText("result").find("\"recycling_time\":\"STOP\""), std::string::npos);
  EXPECT_TRUE(delivered) << outcome;
  // STOP also closes the running instance on the node.
  EXPECT_TRUE(started.link->pack().WaitClosed());

  std::string bad;
  // PAUSE is not a command the service knows, and 987654 is the id of no mapping; both are
  // refused.
  EXPECT_FALSE(IssueMappingCommand(dir_.path(), "PAUSE", nnid, 100, &bad));
  EXPECT_FALSE(IssueMappingCommand(dir_.path(), "START", 987654, 100, &bad));
  // An owner who is not online is reported as such.
  peer->pack().Close();
  // The service may take a moment to notice that the client has gone, and until then a command can
  // still count as delivered. So a new RESTART is issued on each try until the outcome says
  // "undelivered"; the text decides, not the returned value.
  EXPECT_TRUE(WaitUntil([&] {
    std::string text;
    IssueMappingCommand(dir_.path(), "RESTART", nnid, 5000, &text);
    return text.find("undelivered") != std::string::npos;
  }));
}

}  // namespace
}  // namespace portlyn::server::testing
