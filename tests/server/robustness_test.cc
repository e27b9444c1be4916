// Bad input closes only the offending connection, is logged, and loses nothing.
#include <gtest/gtest.h>

#include "server/service_fixture.h"
#include "server/storage.h"

namespace portlyn::server::testing {
namespace {

class RobustnessTest : public ServiceFixture {
 protected:
  // A visitor waits at most 3 seconds for its link, so the test of an expired wid ends quickly
  // while the other pairings still have time.
  void Adjust(ServiceOptions* options) override { options->wid_timeout_ms = 3000; }
};

class HeartbeatTest : public ServiceFixture {
 protected:
  // Connections count as silent after 1.5 seconds, which lets the test see real time-outs.
  void Adjust(ServiceOptions* options) override { options->heartbeat_timeout_ms = 1500; }
};

// Runs a table of bad clients against the control port. After each one a session logged in
// beforehand must still get answers, and at the end its mapping must still be stored.
TEST_F(RobustnessTest, ControlConnectionsThatMisbehaveAreClosedAlone) {
  auto good = LoggedIn("grace");
  Doc added = AddMapping(good.get(), "TCP", std::to_string(FreePort()), "");
  ASSERT_TRUE(added && added->GetText("msg") == "添加映射成功");

  // One way to misbehave: act opens the connection and sends the bad input. The flag marks the
  // cases where a readable "back auth" with a reason comes before the close; the others are closed
  // without that being checked.
  struct Case {
    const char* name;
    std::function<void(ChannelPeer&)> act;
    bool expect_plain_refusal;
  };
  const Case cases[] = {
      {"garbage before the handshake",
       [&](ChannelPeer& p) {
         ASSERT_TRUE(p.pack().Connect(ports_.control));
         p.pack().Send("\x01\x02garbage");
       },
       false},
      {"a message other than auth first",
       [&](ChannelPeer& p) {
         // Uses the pack layer directly, skipping the handshake, so a well-formed login arrives
         // where auth is required.
         ASSERT_TRUE(p.pack().Connect(ports_.control));
         p.pack().Send(R"({"type":"login","name":"grace","password":"secret1"})");
       },
       false},
      {"a key sealed with the wrong public key",
       [&](ChannelPeer& p) { ASSERT_TRUE(p.Open(ports_.control, node_pem_)); }, true},
      {"an empty key",
       [&](ChannelPeer& p) {
         ASSERT_TRUE(p.pack().Connect(ports_.control));
         p.pack().Send(R"({"type":"auth","ini_name":"","ckey":"","pid":"1"})");
       },
       true},
      {"bytes that do not decrypt after the handshake",
       [&](ChannelPeer& p) {
         ASSERT_TRUE(p.Open(ports_.control, control_pem_));
         ASSERT_TRUE(p.WaitFor("back auth"));
         // Going through pack() leaves out the encryption that Send applies, so the server gets
         // bytes that do not fit the session's key.
         p.pack().Send(std::string(64, 'x'));
       },
       false},
      {"an unknown message type",
       [&](ChannelPeer& p) {
         ASSERT_TRUE(p.Open(ports_.control, control_pem_));
         ASSERT_TRUE(p.WaitFor("back auth"));
         // Encrypted properly, so the message is decrypted and parsed and fails on its type alone.
         p.Send(MakeDoc({{"type", "drop_tables"}}));
       },
       false},
      {"encrypted text that is not JSON",
       [&](ChannelPeer& p) {
         ASSERT_TRUE(p.Open(ports_.control, control_pem_));
         ASSERT_TRUE(p.WaitFor("back auth"));
         // Sealed with the session's own key, so decryption succeeds and the JSON parser is the
         // step that fails.
         p.pack().Send(common::TwoLayerCipher::Encrypt("not json", p.key()));
       },
       false},
      {"a plain request after the handshake",
       [&](ChannelPeer& p) {
         ASSERT_TRUE(p.Open(ports_.control, control_pem_));
         ASSERT_TRUE(p.WaitFor("back auth"));
         // The request itself is well formed; its fault is that it comes unencrypted after the
         // handshake.
         p.pack().Send(R"({"type":"get_server_info"})");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for every case, so no case inherits a connection or key from the one before.
    ChannelPeer bad;
    c.act(bad);
    if (c.expect_plain_refusal) {
      Doc refusal = bad.WaitFor("back auth");
      ASSERT_TRUE(refusal);
      EXPECT_FALSE(refusal->GetText("msg").empty());
    }
    EXPECT_TRUE(bad.pack().WaitClosed());
    // The logged-in session carries on.
    good->Send(MakeDoc({{"type", "check_version"}}));
    EXPECT_TRUE(good->WaitFor("back check_version"));
  }
  EXPECT_TRUE(log_.WaitFor({"closing connection", "unknown message type \"drop_tables\""}));
  EXPECT_TRUE(log_.WaitFor({"handshake refused"}));
  EXPECT_EQ(service_->storage()
                ->MappingsOfAccount(service_->storage()->FindAccountByName("grace")->id)
                .size(),
            1u);
}

TEST_F(RobustnessTest, IncompletePanelRequestsAreAnsweredPolitely) {
  auto peer = LoggedIn("heidi");
  peer->Send(MakeDoc({{"type", "get_auth_msg"}}));  // a background request: texts, no message
  Doc texts = peer->Next();
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->GetText("type"), "back get_auth_msg");
  EXPECT_TRUE(texts->GetText("msg").empty());
  EXPECT_FALSE(texts->GetText("auth_msg1").empty());
  for (const char* type : {"real_name_auth", "real_name_auth_face", "bind_invite", "out_money",
                           "ceo_card_change", "get_reward"}) {
    // Just the type, with the other fields left out. A known type with missing fields gets an
    // error text and keeps its connection, unlike the unknown type in the table above.
    peer->Send(MakeDoc({{"type", type}}));
    Doc reply = peer->Next();
    ASSERT_TRUE(reply) << type;
    EXPECT_EQ(reply->GetText("type"), "back " + std::string(type));
    EXPECT_EQ(reply->GetText("result"), "error") << type;
    EXPECT_FALSE(reply->GetText("msg").empty()) << type;
  }
  EXPECT_FALSE(peer->pack().closed());
}

TEST_F(HeartbeatTest, SilentConnectionsCloseAndHeartbeatsKeepThemOpen) {
  auto quiet = Connect();
  auto lively = Connect();
  ChannelPeer idle_link;
  ASSERT_TRUE(idle_link.Open(ports_.node_link, node_pem_, false));
  ASSERT_TRUE(idle_link.WaitFor("back auth"));
  // The condition doubles as the heartbeat source: each poll sends one for the lively connection
  // until the quiet one has closed. Both were opened under the same time-out, so the heartbeats
  // make the difference.
  bool quiet_closed = WaitUntil([&] {
    lively->SendHeartbeat();
    return quiet->pack().closed();
  });
  EXPECT_TRUE(quiet_closed);
  EXPECT_TRUE(idle_link.pack().WaitClosed());
  EXPECT_FALSE(lively->pack().closed());
  EXPECT_TRUE(log_.WaitFor({"silent for too long"}));
}

// Tries bad node links and visitor links beside one running mapping, which must keep relaying
// until its own node link misbehaves in the last step.
TEST_F(RobustnessTest, NodeLinksAndVisitorLinksThatMisbehaveAreClosedAlone) {
  auto peer = LoggedIn("ivan");
  const std::string w_port = std::to_string(FreePort());
  Doc added = AddMapping(peer.get(), "TCP", w_port, "");
  ASSERT_TRUE(added);
  auto started = StartOnNode(peer.get(), added->GetText("nnid"), "TCP");
  ASSERT_TRUE(started.reply);
  ASSERT_EQ(started.reply->GetText("msg"), "ok");
  auto& link = *started.link;

  // A node link with a key sealed for the control server is closed.
  ChannelPeer wrong_key;
  ASSERT_TRUE(wrong_key.Open(ports_.node_link, control_pem_, false));
  EXPECT_TRUE(wrong_key.pack().WaitClosed());
  // Garbage on a node link.
  PackPeer garbage;
  ASSERT_TRUE(garbage.Connect(ports_.node_link));
  garbage.Send("{\"type\":\"start_nat\"}");
  EXPECT_TRUE(garbage.WaitClosed());

  // A visitor link naming no visitor, or sending junk, is closed.
  PackPeer stranger;
  ASSERT_TRUE(stranger.Connect(ports_.data));
  // Sealed correctly with the node's key, so it can be opened and the lookup of the visitor is
  // what fails. The junk below fails before that point.
  stranger.Send(common::SealWithPublicKey("no-such-visitor", node_pem_));
  EXPECT_TRUE(stranger.WaitClosed());
  PackPeer junk;
  ASSERT_TRUE(junk.Connect(ports_.data));
  junk.Send("definitely not base64 !!!");
  EXPECT_TRUE(junk.WaitClosed());
  EXPECT_TRUE(log_.WaitFor({"unknown or expired visitor id"}));

  // A visitor whose link never comes is closed after the time-out, and its wid is dead.
  TcpVisitor slow;
  ASSERT_TRUE(slow.Connect(static_cast<std::uint16_t>(std::stoi(w_port))));
  Doc join = link.WaitFor("WSjoin_TCP");
  ASSERT_TRUE(join);
  // No link is opened for this visitor, so it is closed after the 3 seconds set in Adjust. Only
  // then is the wid tried, to show that it expired with the visitor.
  EXPECT_TRUE(slow.WaitClosed());
  auto late = OpenVisitorLink(join->GetText("wid"));
  EXPECT_TRUE(late->WaitClosed());

  // A wid is good once: a second link with the same wid is closed.
  TcpVisitor visitor;
  ASSERT_TRUE(visitor.Connect(static_cast<std::uint16_t>(std::stoi(w_port))));
  Doc join2 = link.WaitFor("WSjoin_TCP");
  ASSERT_TRUE(join2);
  auto first = OpenVisitorLink(join2->GetText("wid"));
  // The ping proves that the first link is paired before the second one tries the same wid.
  ASSERT_TRUE(visitor.Send("ping"));
  auto pack = first->Next();
  ASSERT_TRUE(pack);
  EXPECT_EQ(*pack, "ping");
  auto second = OpenVisitorLink(join2->GetText("wid"));
  EXPECT_TRUE(second->WaitClosed());

  // The node link survives all of this and keeps relaying.
  EXPECT_FALSE(link.pack().closed());
  // The rejected second link must not have disturbed the first, so the reply still travels over
  // it.
  ASSERT_TRUE(first->Send("pong"));
  EXPECT_EQ(visitor.Read(4), "pong");

  // An unknown message on the node link closes it, and with it the public side.
  link.Send(MakeDoc({{"type", "format_disk"}}), false);
  EXPECT_TRUE(link.pack().WaitClosed());
  EXPECT_TRUE(visitor.WaitClosed());
}

TEST_F(RobustnessTest, OversizedPacksCloseTheConnection) {
  // A well-behaved bystander on the control port, checked at the end to be still open.
  PackPeer peer;
  ASSERT_TRUE(peer.Connect(ports_.control));
  // A raw header claiming more than the largest pack, sent around the kit's framing.
  TcpVisitor raw;
  ASSERT_TRUE(raw.Connect(ports_.control));
  // Read with the lowest byte first this is 0x3FFFFF. No body follows, so the close must come from
  // the header alone.
  const unsigned char header[4] = {0xFF, 0xFF, 0x3F, 0x00};  // 4 MiB - 1
  ASSERT_TRUE(raw.Send(std::string_view(reinterpret_cast<const char*>(header), 4)));
  EXPECT_TRUE(raw.WaitClosed());
  TcpVisitor flagged;
  ASSERT_TRUE(flagged.Connect(ports_.data));
  // The same reading gives 0x400004: a harmless length of 4 plus the bit just above the length
  // field, so the flag is the sole reason to close.
  const unsigned char flag[4] = {0x04, 0x00, 0x40, 0x00};  // a non-zero header flag
  ASSERT_TRUE(flagged.Send(std::string_view(reinterpret_cast<const char*>(flag), 4)));
  EXPECT_TRUE(flagged.WaitClosed());
  EXPECT_FALSE(peer.closed());
}

}  // namespace
}  // namespace portlyn::server::testing
