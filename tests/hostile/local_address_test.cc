// The client against a node that names a local address of its own choosing in its
// start reply: the mapping's own address (what the user entered) is the only one
// visitors are relayed to. A node that follows the protocol still starts as before.
#include <cstdio>

#include "hostile/scripted_node.h"

namespace portlyn::hostile {
namespace {

// A reply naming another local host or port starts nothing: the mapping's log
// and the user are told, the service hears the refusal in the start report, a
// visitor announced for the token never reaches the port the node chose, and a
// mapping beside it still serves its visitor.
TEST_F(HostileNodeTest, StartReplyNamingAnotherLocalAddressIsRefused) {
  EchoService own;
  EchoService unmapped;  // a service of the user's that no mapping names
  const std::string nnid = AddServerMapping("redirect", "TCP", "black_", own.port());
  const std::string other_id = AddServerMapping("beside", "TCP", "black_", own.port());
  StartWith({});
  ASSERT_FALSE(HasFatalFailure());
  const int threads_before = Threads();
  const int fds_before = OpenDescriptors();
  const std::size_t rss_before = ResidentBytes();

  const ConnId other_link = LinkUp(other_id);
  StartReply beside;
  beside.token = "beside-1";
  beside.name = "beside";
  beside.local_port = own.port();
  ASSERT_TRUE(StartInstance(other_link, beside, other_id));

  struct Case {
    std::string ip;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1", unmapped.port()},  // another port of this machine
      {"127.0.0.2", own.port()},       // another host, the row's port
      {"192.168.1.1", 22},             // a host of the user's network
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + ":" + std::to_string(c.port));
    const ConnId link = LinkUp(nnid);
    ASSERT_NE(link, 0u);
    StartReply r;
    r.token = "redirect-" + std::to_string(++n);
    r.name = "redirect";
    common::JsonDoc reply;
    ASSERT_TRUE(reply.Parse(ReplyText(r, nnid)));
    reply.SetText("n_ip", c.ip);
    reply.SetText("n_port", std::to_string(c.port));
    node_->Send(link, reply.Serialise());
    const std::string why = "节点下发的本地地址 " + c.ip + ":" + std::to_string(c.port) +
                            " 与映射的本地地址 127.0.0.1:" + std::to_string(own.port()) +
                            " 不符，映射未启动";
    EXPECT_TRUE(WaitFor([&] {
      return service_log_.Count({"reports a refused start: ", why}) == 1;
    }));
    EXPECT_TRUE(WaitFor([&] {
      client_->log().Flush(std::chrono::seconds(1));
      return LogLinesWith("redirect", why) == 1;
    }));
    EXPECT_TRUE(WaitFor([&] { return front_end_.Noticed("映射【redirect】" + why); }));
    EXPECT_TRUE(WaitFor([&] { return node_->LinkClosed(link); }));
    EXPECT_FALSE(Engine().HasInstance(r.token));
    // A visitor announced for the token anyway is turned away.
    Announce(other_link, r.token, "wid-" + r.token);
    EXPECT_NE(node_->NextOfType(other_link, "back WSjoin_TCP").find("wid-" + r.token),
              std::string::npos);
    parts_.engine->StopMapping(nnid, "测试停止");
    ASSERT_TRUE(WaitFor([&] { return Idle(nnid); }));
  }
  EXPECT_EQ(unmapped.accepted(), 0);
  EXPECT_EQ(own.accepted(), 0);

  // The mapping beside it serves its visitor meanwhile.
  Announce(other_link, beside.token, "beside-visitor");
  ASSERT_TRUE(WaitFor([&] { return node_->VisitorOf("beside-visitor") != 0; }));
  const ConnId visitor = node_->VisitorOf("beside-visitor");
  ASSERT_TRUE(node_->data_agent().Send(visitor, std::string_view("ping")));
  EXPECT_TRUE(WaitFor([&] { return node_->Received(visitor) == "ping"; }));
  std::printf(
      "after %d redirecting replies: %d threads (%d before), %d fds (%d before), "
      "RSS %zu KB (%zu KB before)\n",
      n, Threads(), threads_before, OpenDescriptors(), fds_before, ResidentBytes() / 1024,
      rss_before / 1024);
  EXPECT_LE(Threads(), threads_before + 16);
  EXPECT_LE(OpenDescriptors(), fds_before + 16);
}

// A node that names the mapping's own address starts the mapping and relays its
// visitor to it, as it always did; the record shows the row's address.
TEST_F(HostileNodeTest, StartReplyNamingTheRowsAddressStillStarts) {
  EchoService own;
  const std::string nnid = AddServerMapping("conforming", "TCP", "black_", own.port());
  StartWith({});
  ASSERT_FALSE(HasFatalFailure());
  const ConnId link = LinkUp(nnid);
  StartReply r;
  r.token = "conforming-1";
  r.name = "conforming";
  r.local_port = own.port();
  ASSERT_TRUE(StartInstance(link, r, nnid));
  EXPECT_EQ(client_->store().Get("nip=" + r.token), "127.0.0.1");
  EXPECT_EQ(client_->store().Get("nport=" + r.token), std::to_string(own.port()));
  Announce(link, r.token, "conforming-visitor");
  ASSERT_TRUE(WaitFor([&] { return node_->VisitorOf("conforming-visitor") != 0; }));
  const ConnId visitor = node_->VisitorOf("conforming-visitor");
  ASSERT_TRUE(node_->data_agent().Send(visitor, std::string_view("hello")));
  EXPECT_TRUE(WaitFor([&] { return node_->Received(visitor) == "hello"; }));
  EXPECT_EQ(own.accepted(), 1);
  EXPECT_FALSE(node_->LinkClosed(link));
}

}  // namespace
}  // namespace portlyn::hostile
