// The control channel against a scripted service on loopback: real sockets and
// framing, the real cipher and RSA sealing, a whole client around the channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "control/latency_probe.h"
#include "peer.h"

namespace portlyn::control::testing {
namespace {

using Result = ControlChannel::ActionResult;

// The literals in these tests are UTF-8 while the channel carries GBK, so raw bytes and digests
// are compared only after this conversion.
std::string GbkText(std::string_view utf8) { return common::Utf8ToGbk(utf8); }

// "client_info" as the client must send it, with the login members when given.
std::string ClientInfoText(app::Client& client, std::string_view token = {},
                           std::string_view name = {}) {
  // The tests compare whole texts, so the order of these calls is part of what is expected.
  common::JsonDoc doc;
  doc.SetText("type", "client_info");
  doc.SetText("version", "1.2.3");
  doc.SetText("os", client.os_name());
  doc.SetText("pid", client.process_id_text());
  // The token decides for both members: with an empty token the name is left out too, even if one
  // was passed.
  if (!token.empty()) {
    doc.SetText("token", token);
    doc.SetText("name", name);
  }
  return doc.Serialise();
}

// A loopback port with nothing listening on it.
std::uint16_t ClosedPort() {
  // Listening on port 0 lets the system choose a free port. Stopping the agent then leaves that
  // number with no listener.
  net::TcpAgent agent(false, net::Options{.threads = 1}, net::Handlers{});
  agent.Start();
  std::uint16_t port = agent.Listen("127.0.0.1", 0);
  agent.Stop();
  return port;
}

TEST(ControlChannelTest, AuthIsPlainWithMembersInOrderAndSealsOneKeyOnEveryConnection) {
  // The account is put into the settings beforehand because "auth" takes its ini_name from there,
  // before any login.
  Harness h({.prepare_settings = [](app::Settings& s) { s.StoreAccount("测试账号"); }});
  Session first = h.Accept();
  ASSERT_NE(first.id, 0u);

  // Plain GBK JSON, exactly these members in this order.
  common::JsonDoc expected;
  expected.SetText("type", "auth");
  expected.SetText("ini_name", "测试账号");
  expected.SetText("ckey", first.ckey);
  expected.SetText("pid", h.client().process_id_text());
  // Comparing the raw bytes makes an added, missing or moved member fail, and so does any sealing
  // of the message.
  EXPECT_EQ(first.auth_raw, expected.SerialiseWire());
  EXPECT_NE(first.auth_raw.find(GbkText("测试账号")), std::string::npos);
  EXPECT_EQ(first.key, h.client().channel_key());
  EXPECT_EQ(first.key.size(), 32u);

  // The next connection carries the same key, sealed anew.
  h.peer().Drop(first.id);
  Session second = h.Accept();
  ASSERT_NE(second.id, 0u);
  EXPECT_EQ(second.key, h.client().channel_key());
  // Equal sealed texts would mean that the first one was kept and sent again. The key inside must
  // stay the same, the seal around it must not.
  EXPECT_NE(second.ckey, first.ckey);
}

// Occurrences of text in the client's log files so far.
int LogCount(app::Client& client, std::string_view text) {
  // Lines may still be waiting to be written, so the log is flushed before the files are read.
  client.log().Flush(std::chrono::seconds(5));
  int count = 0;
  std::error_code failed;
  // With the error code passed in, a log directory that cannot be opened gives an empty loop and a
  // count of 0, not an exception.
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(client.log().log_dir(), failed)) {
    if (!e.is_regular_file()) continue;
    const std::string body = app::testing::ReadFile(e.path());
    // The search resumes one byte after each hit, so overlapping hits count too: "aa" is found
    // twice in "aaa".
    for (std::size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) {
      ++count;
    }
  }
  return count;
}

// One client lives through three states of the key file, in this order: missing, present but not a
// key, and valid. It is never restarted, so each pass has to look at the file again.
TEST(ControlChannelTest, AMissingControlKeyIsNamedWithItsReasonAndTakenOnceItIsThere) {
  TempDir keys;
  // The "svc" directory does not exist yet either, which gives the ENOENT reason expected below.
  const std::filesystem::path key = keys.path() / "svc" / "control_public.pem";
  Harness h({.control_key_file = key.string()});
  // Reads the panel afresh on each call, as WaitFor() needs when it polls.
  const auto tip = [&] { return h.client().model().Get(&app::Views::panel).tip; };
  const std::string said = "控制公钥文件 " + key.string() + " 无法使用：" + std::strerror(ENOENT);
  ASSERT_TRUE(WaitFor([&] { return tip().find(said) != std::string::npos; })) << tip();
  EXPECT_EQ(h.client().model().Get(&app::Views::panel).state, app::PanelState::kError);
  // Pass after pass: the log says it once, and no box tells the user to update.
  const int panels = h.front_end().ChangesOf(app::ViewId::kStatusPanel);
  // Waits for at least four more panel changes, for example from 5 to 9. Only after several passes
  // with the same error does a log count of 1 show that it is not repeated.
  ASSERT_TRUE(
      WaitFor([&] { return h.front_end().ChangesOf(app::ViewId::kStatusPanel) > panels + 3; }));
  EXPECT_EQ(LogCount(h.client(), said), 1);
  EXPECT_TRUE(h.front_end().notices().empty());
  EXPECT_EQ(h.channel().control_key_error(), said);

  // A file that is not a key is said so.
  // Each file is put in place whole, as an installer would.
  const auto put = [&](std::string_view text) {
    // The text is written under another name and then renamed over the key, so a pass cannot read
    // a half-written file and report the wrong reason.
    app::testing::WriteFile(keys.path() / "new.pem", text);
    std::filesystem::rename(keys.path() / "new.pem", key);
  };
  // The rename needs its target directory, which has been missing until now.
  std::filesystem::create_directories(key.parent_path());
  put("not a key");
  ASSERT_TRUE(WaitFor([&] { return tip().find("没有 PEM 格式的公钥") != std::string::npos; }))
      << tip();

  // Once the key is there the next pass connects with it.
  put(h.public_pem());
  Session s = h.Accept();
  ASSERT_NE(s.id, 0u);
  EXPECT_EQ(s.key, h.client().channel_key());
  // A successful load also clears the stored error, so an old reason does not linger beside a
  // working connection.
  EXPECT_EQ(h.channel().control_key_error(), "");
}

TEST(ControlChannelTest, HeartbeatsAreTheSixteenPlainBytesAboutOnceASecond) {
  // The real one-second turn.
  Harness h({.loop_tick = std::chrono::milliseconds(1000),
             .supervisor_tick = std::chrono::milliseconds(1000)});
  Session s = h.Connect();
  // The login comes first because the heartbeat must stay the same plain text even when there is a
  // token that could be added.
  h.client().SetLoginFields("acc", "pw");
  ASSERT_EQ(h.channel().Login(), Result::kSent);
  ASSERT_FALSE(s.NextOfType("login").empty());
  s.Reply(R"({"type":"back login","msg":"登录成功","token":"T","name":"N","login_time":"1"})");

  const auto start = std::chrono::steady_clock::now();
  int heartbeats = 0;
  while (heartbeats < 3) {
    std::optional<std::string> pack = h.peer().NextPack(s.id);
    ASSERT_TRUE(pack.has_value());
    // Sealed requests arrive on the same connection and are passed over. Only an exact match of
    // length and text counts as a heartbeat.
    if (pack->size() != 16 || *pack != kHeartbeatText) continue;  // a sealed request
    ++heartbeats;
  }
  // The bound below is the whole seconds elapsed plus 2. Three heartbeats within 0.9 s give 0 + 2
  // = 2 and fail, while 1.4 s gives 1 + 2 = 3 and passes.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Logged in, and still neither token nor version nor cipher; never more often
  // than once a second.
  EXPECT_LE(heartbeats, static_cast<int>(seconds) + 2);
}

TEST(ControlChannelTest, EnvelopeAddsTheLoginOnlyWhenLoggedInAndRefusesWhileNotReady) {
  Harness h;
  // Accept() stops after "auth", so the test can act before the service has answered. The steps to
  // a ready channel are then played by hand.
  Session s = h.Accept();
  // Connected but not ready: the user's request is refused and not sent.
  h.client().SetLoginFields("acc", "pw");
  EXPECT_EQ(h.channel().Login(), Result::kRefused);
  EXPECT_TRUE(h.front_end().HasNotice(kNoticeReconnecting));
  // A refused login leaves the button usable for another try. Only a login that was really sent
  // disables it, until the reply comes.
  EXPECT_TRUE(h.client().model().Get(&app::Views::login).login_enabled);

  // The handshake runs in a fixed order: "back auth" brings out "client_info", and "back
  // client_info" makes the channel ready.
  s.Reply(R"({"type":"back auth","msg":"ok"})");
  EXPECT_EQ(s.NextRequest(), ClientInfoText(h.client()));
  s.Reply(R"({"type":"back client_info"})");
  ASSERT_TRUE(WaitFor([&] { return h.channel().channel_ready(); }));

  ASSERT_EQ(h.channel().Login(), Result::kSent);
  // The refused login was never sent: this is the first request after client_info.
  EXPECT_EQ(s.NextRequest(), R"({"type":"login","name":"acc","password":"pw","version":"1.2.3"})");
  EXPECT_FALSE(h.client().model().Get(&app::Views::login).login_enabled);
  s.Reply(R"({"type":"back login","msg":"登录成功","token":"TK","name":"用户甲",)"
          R"("login_time":"1700000000"})");
  // The client sends this sync by itself after a successful login. The digests are empty because
  // no section has been received yet.
  EXPECT_EQ(s.NextOfType("get_all_info"),
            R"({"type":"get_all_info","con_md5":"","ac_md5":"","shop_md5":"","nat_md5":"",)"
            R"("token":"TK","name":"用户甲","version":"1.2.3"})");
  EXPECT_TRUE(h.client().model().Get(&app::Views::login).login_enabled);

  // A caller's own "name" keeps its place and takes the login name.
  ASSERT_TRUE(h.channel().SendRequest(R"({"type":"probe","name":"x","z":"1"})", false));
  EXPECT_EQ(s.NextOfType("probe"),
            R"({"type":"probe","name":"用户甲","z":"1","token":"TK","version":"1.2.3"})");
  // This request has no "name" of its own, so the envelope appends it between the token and the
  // version.
  ASSERT_TRUE(h.channel().FetchTemplates());
  EXPECT_EQ(s.NextOfType("get_template_info"),
            R"({"type":"get_template_info","token":"TK","name":"用户甲","version":"1.2.3"})");
}

TEST(ControlChannelTest, DroppedConnectionReconnectsRestoresTheLoginAndBecomesReady) {
  Harness h;
  Session s = h.Connect();
  const std::string first_sync = h.LogIn(s, "TK1");
  common::JsonDoc first;
  ASSERT_TRUE(first.Parse(first_sync));
  // No user information has been received, so the member is left out altogether, unlike the other
  // digests, which are sent empty.
  EXPECT_FALSE(first.Has("user_md5"));

  const std::string user_info =
      R"({"type":"back get_user_info","name":"用户甲","speed":"5","buffer":"10","maxcon":"100",)"
      R"("buffer_num":"20","maxnat":"9"})";
  s.Reply(user_info);
  ASSERT_TRUE(WaitFor([&] { return h.channel().UserInfo("maxnat") == "9"; }));
  // The digest covers the GBK bytes of the whole message, not its UTF-8 form, so both sides must
  // hash the same encoding.
  const std::string user_md5 = common::Md5Hex(GbkText(user_info));
  EXPECT_EQ(h.channel().digests().user_md5, user_md5);

  h.peer().Drop(s.id);
  Session again = h.Accept();
  ASSERT_NE(again.id, 0u);
  // The key belongs to the client and not to the connection, so it survives the drop.
  EXPECT_EQ(again.key, s.key);
  again.Reply(R"({"type":"back auth","msg":"ok"})");
  // Logged in: the client information carries the login too.
  EXPECT_EQ(again.NextRequest(), ClientInfoText(h.client(), "TK1", "用户甲"));
  again.Reply(R"({"type":"back client_info"})");
  // A ready channel does not yet mean a restored login: the relogin is still unanswered at this
  // point.
  ASSERT_TRUE(WaitFor([&] { return h.channel().channel_ready(); }));

  // Until the restore answers, user requests meet the recovery notice.
  EXPECT_NE(h.channel().relogin_state(), 0);
  // The call returns false and sends nothing, which is why the next request read from the
  // connection is the relogin.
  EXPECT_FALSE(h.channel().FetchNodeCatalogue());
  EXPECT_TRUE(h.front_end().HasNotice(kNoticeRestoring));
  // The login survives the drop: a second login is refused as such.
  EXPECT_EQ(h.channel().Login(), Result::kLoggedIn);
  ASSERT_TRUE(WaitFor([&] {
    return h.client().model().Get(&app::Views::panel).tip.find("登录状态：正在恢复登录") !=
           std::string::npos;
  }));

  // The token and login_time are those of the first login's reply, kept across the drop. The
  // password is not sent again.
  EXPECT_EQ(again.NextRequest(),
            R"({"type":"relogin","token":"TK1","name":"用户甲","login_time":"1700000000",)"
            R"("agents":"0","version":"1.2.3"})");
  again.Reply(R"({"type":"back relogin","result":"ok"})");
  // The digest taken before the drop goes out again. A drop keeps the digests, while a logout
  // empties them.
  EXPECT_EQ(again.NextRequest(), R"({"type":"get_all_info","user_md5":")" + user_md5 +
                                     R"(","con_md5":"","ac_md5":"","shop_md5":"","nat_md5":"",)"
                                     R"("token":"TK1","name":"用户甲","version":"1.2.3"})");
  EXPECT_EQ(h.channel().relogin_state(), 0);
  EXPECT_TRUE(h.channel().LoggedIn());
  // The same call that was refused during the restore is accepted now that relogin_state() is back
  // to 0.
  ASSERT_TRUE(h.channel().FetchNodeCatalogue());
  EXPECT_EQ(again.NextOfType("get_server_info"),
            R"({"type":"get_server_info","token":"TK1","name":"用户甲","version":"1.2.3"})");
}

TEST(ControlChannelTest, PlainBackAuthShowsItsMessageThenEndsTheClient) {
  Harness h;
  Session s = h.Accept();
  // Nothing sealed has been opened on this connection yet, so an unsealed "back auth" is still
  // accepted here.
  s.Plain(R"({"type":"back auth","msg":"客户端已被禁止使用"})");
  ASSERT_TRUE(WaitFor([&] { return !h.front_end().notices().empty(); }));
  const TimelineFrontEnd::Notice notice = h.front_end().notices().front();
  EXPECT_EQ(notice.text, "客户端已被禁止使用");
  EXPECT_EQ(notice.style, app::kNoticeQuitAfter);
  // The message alone does not end the client; that waits until its box is closed.
  EXPECT_FALSE(h.client().shutdown_flag());
  // The user closes the box: the client goes.
  h.client().CloseNotice(notice.style, notice.version_info, true);
  EXPECT_TRUE(WaitFor([&] { return h.client().shutdown_flag().load(); }));
}

// Once a sealed message has opened on the connection, a plain "back auth" can only
// have been put into the stream by someone else: it neither shows nor ends anything.
TEST(ControlChannelTest, PlainBackAuthAfterTheHandshakeIsIgnored) {
  Harness h;
  Session s = h.Connect();
  s.Plain(R"({"type":"back auth","msg":"插入的明文"})");
  // This second message serves as a marker. It is shown even when plain, and it follows the first
  // on the same connection, so once it appears the first has been handled and its absence means
  // something.
  s.Plain(R"({"type":"error type","msg":"其后的明文"})");
  ASSERT_TRUE(WaitFor([&] { return h.front_end().HasNotice("其后的明文"); }));
  EXPECT_FALSE(h.front_end().HasNotice("插入的明文"));
  EXPECT_TRUE(h.channel().channel_ready());
  EXPECT_FALSE(h.client().shutdown_flag());
}

TEST(ControlChannelTest, PlainMessagesOfOtherTypesAreDroppedAndOfflineLogsOutLocally) {
  Harness h;
  Session s = h.Connect();
  h.LogIn(s);
  // Fills one digest first, so that finding it empty after the sealed "offline" proves it was
  // cleared.
  s.Reply(R"({"type":"back get_constant_info","bwlist":"b","apt":"a","free_card_info":"f"})");
  ASSERT_TRUE(WaitFor([&] { return !h.channel().digests().con_md5.empty(); }));

  s.Plain(R"({"type":"offline","msg":"明文下线"})");
  s.Plain(R"({"type":"back check_port","msg":"明文回复"})");
  // Sent last and sealed: when its notice shows, the two plain messages before it have already
  // been dropped.
  s.Reply(R"({"type":"back check_port","msg":"端口可用"})");
  ASSERT_TRUE(WaitFor([&] { return h.front_end().HasNotice("端口可用"); }));
  EXPECT_FALSE(h.front_end().HasNotice("明文下线"));
  EXPECT_FALSE(h.front_end().HasNotice("明文回复"));
  EXPECT_TRUE(h.channel().LoggedIn());
  EXPECT_EQ(h.channel().service_texts().bwlist, "b");

  // The same type as the plain message above, now sealed, and this time it takes effect.
  s.Reply(R"({"type":"offline","msg":"账号已在别处登录"})");
  ASSERT_TRUE(WaitFor([&] { return !h.channel().LoggedIn(); }));
  EXPECT_TRUE(WaitFor([&] { return h.front_end().HasNotice("账号已在别处登录"); }));
  EXPECT_TRUE(
      WaitFor([&] { return h.client().model().Get(&app::Views::main).page == app::Page::kLogin; }));
  EXPECT_TRUE(h.channel().digests().con_md5.empty());
  EXPECT_FALSE(h.client().shutdown_flag());
  EXPECT_TRUE(h.channel().channel_ready());  // the connection stays
}

TEST(ControlChannelTest, LogoutEmptiesEveryDigestSoTheNextSyncAsksForAll) {
  Harness h;
  Session s = h.Connect();
  h.LogIn(s, "TK1");
  const std::vector<std::string> sections = {
      R"({"type":"back get_user_info","maxnat":"3"})",
      R"({"type":"back get_constant_info","apt":"常量"})",
      R"({"type":"back get_activity_info","check_in_txt1":"签到"})",
      R"({"type":"back get_shop_info","shop_money":"1.00"})",
      R"({"type":"back get_nat_info","result":"{\"nnid\":\"1\"}","process_info":"nginx[网页]"})",
  };
  for (const std::string& text : sections) s.Reply(text);
  // Only the last section carries process_info, so once it is set the four sections before it have
  // been handled too.
  ASSERT_TRUE(WaitFor([&] { return !h.channel().service_texts().process_info.empty(); }));
  const SectionDigests d = h.channel().digests();
  // Each section must fill its own digest. The five texts differ, so a digest stored in the wrong
  // field would not match.
  EXPECT_EQ(d.user_md5, common::Md5Hex(GbkText(sections[0])));
  EXPECT_EQ(d.con_md5, common::Md5Hex(GbkText(sections[1])));
  EXPECT_EQ(d.ac_md5, common::Md5Hex(GbkText(sections[2])));
  EXPECT_EQ(d.shop_md5, common::Md5Hex(GbkText(sections[3])));
  EXPECT_EQ(d.nat_md5, common::Md5Hex(GbkText(sections[4])));
  EXPECT_EQ(h.channel().service_texts().process_info, "nginx[网页]");
  EXPECT_EQ(h.client().model().Get(&app::Views::main).page, app::Page::kMain);

  h.channel().Logout();
  EXPECT_EQ(s.NextOfType("logout"),
            R"({"type":"logout","token":"TK1","name":"用户甲","version":"1.2.3"})");
  // No reply to "logout" was sent: the client drops its login by itself and does not wait for the
  // service.
  EXPECT_FALSE(h.channel().LoggedIn());
  const SectionDigests empty = h.channel().digests();
  for (const std::string* digest :
       {&empty.user_md5, &empty.con_md5, &empty.ac_md5, &empty.shop_md5, &empty.nat_md5}) {
    EXPECT_EQ(*digest, "");
  }
  EXPECT_EQ(h.channel().Login(), Result::kSent);
  // Takes the request off the connection before answering it, so the reply cannot come ahead of
  // the login.
  s.NextOfType("login");
  s.Reply(
      R"({"type":"back login","msg":"登录成功","token":"TK2","name":"用户甲","login_time":"2"})");
  // The sync looks like the one after a first login: user_md5 is absent and the other four are
  // empty, although all five were filled before the logout.
  EXPECT_EQ(s.NextOfType("get_all_info"),
            R"({"type":"get_all_info","con_md5":"","ac_md5":"","shop_md5":"","nat_md5":"",)"
            R"("token":"TK2","name":"用户甲","version":"1.2.3"})");
}

int CountdownNumber(const std::string& tip) {
  static const std::string kPrefix =
      "本地网络状态：异常（待接入互联网）\r\n连接终端状态：异常（预计 ";
  // Any other panel text gives -1, which keeps it apart from a real 0. After the prefix, std::stoi
  // stops at the first character that is not a digit, so the rest of the tip does not matter.
  if (tip.rfind(kPrefix, 0) != 0) return -1;
  return std::stoi(tip.substr(kPrefix.size()));
}

TEST(ControlChannelTest, SupervisorCountsDownFrom29To0WhenTheProbeFailsAndWaitsMeanwhile) {
  const std::uint16_t closed = ClosedPort();
  // The echo part would answer for any loopback address: the TCP part alone decides.
  Harness h({.server = "127.0.0.1:" + std::to_string(closed),
             .probe = [closed](const std::string& host, std::uint16_t) {
               return ProbeTcpConnect(host, closed);
             }});
  // Searches the whole recorded timeline and not the current panel, so a 0 that was shown only
  // briefly is not missed.
  auto countdown_done = [&] {
    for (const auto& e : h.front_end().timeline()) {
      if (e.kind == TimelineFrontEnd::Entry::Kind::kPanel && CountdownNumber(e.panel) == 0) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(countdown_done));
  // A copy is examined, because the client goes on running and adding entries.
  const auto timeline = h.front_end().timeline();
  std::vector<int> numbers;
  bool counting = false;
  for (const auto& e : timeline) {
    if (e.kind == TimelineFrontEnd::Entry::Kind::kPanel) {
      const int n = CountdownNumber(e.panel);
      if (n >= 0) numbers.push_back(n);
      // True from 29 down to 1. A connect event in that span fails the test, while one after the 0
      // is allowed.
      counting = n > 0;
      // Stops at the first 0, since the next round may start counting again and would spoil the
      // list.
      if (n == 0) break;
    } else if (counting) {
      EXPECT_NE(e.event, ChannelEvent::kConnectStarted) << "connect during the countdown";
    }
  }
  std::vector<int> expected;
  for (int n = 29; n >= 0; --n) expected.push_back(n);
  // Comparing the full list of 30 numbers catches a skipped, repeated or misplaced one, not just
  // wrong ends.
  EXPECT_EQ(numbers, expected);
  EXPECT_FALSE(h.channel().channel_ready());
}

TEST(ControlChannelTest, NoNewConnectionStartsWhileALoopOfTheOldOneStillRuns) {
  // Slow loops and a quick supervisor: the supervisor must wait for the loops.
  Harness h({.loop_tick = std::chrono::milliseconds(700),
             .supervisor_tick = std::chrono::milliseconds(10)});
  Session s = h.Connect();
  // Entries up to here belong to the first connection, whose own connect event must not be taken
  // for the new one.
  const std::size_t before = h.front_end().timeline().size();
  h.peer().Drop(s.id);
  Session again = h.Accept();
  ASSERT_NE(again.id, 0u);

  const auto timeline = h.front_end().timeline();
  bool closed = false, heartbeat_ended = false, status_ended = false, restarted = false;
  // Ends at the first new connect event. The flags are set in timeline order, so whatever is still
  // false there had not happened before the connect.
  for (std::size_t i = before; i < timeline.size() && !restarted; ++i) {
    if (timeline[i].kind != TimelineFrontEnd::Entry::Kind::kEvent) continue;
    switch (timeline[i].event) {
      case ChannelEvent::kClosed:
        closed = true;
        break;
      case ChannelEvent::kHeartbeatLoopEnded:
        heartbeat_ended = true;
        break;
      case ChannelEvent::kStatusLoopEnded:
        status_ended = true;
        break;
      case ChannelEvent::kConnectStarted:
        restarted = true;
        EXPECT_TRUE(closed);
        EXPECT_TRUE(heartbeat_ended) << "connect while the old heartbeat loop ran";
        EXPECT_TRUE(status_ended) << "connect while the old status loop ran";
        break;
      case ChannelEvent::kHandshake:
        break;
    }
  }
  // Without this check the loop could find no connect event at all and pass without testing
  // anything.
  EXPECT_TRUE(restarted);
  // The new connection is served by one fresh pair of loops.
  again.Reply(R"({"type":"back auth","msg":"ok"})");
  EXPECT_FALSE(again.NextOfType("client_info").empty());
}

TEST(ControlChannelTest, AutomaticLoginFromTheSettingsFileOnceReady) {
  // Account, password and switch are all stored beforehand; the test itself never calls Login().
  Harness h({.prepare_settings = [](app::Settings& s) {
    s.StoreAccount("auto账号");
    s.StorePassword("secret");
    s.StoreSwitch(app::SettingSwitch::kAutoLogin, true);
  }});
  Session s = h.Connect();
  // Connect() has brought the channel to ready, and the login then leaves without any user action.
  EXPECT_EQ(s.NextOfType("login"),
            R"({"type":"login","name":"auto账号","password":"secret","version":"1.2.3"})");
  EXPECT_EQ(h.client().auto_login_state().load(), 1);
}

TEST(ControlChannelTest, QuitRoutineLogsOutBeforeItStopsTheConnection) {
  Harness h;
  Session s = h.Connect();
  h.LogIn(s, "TKQ");
  // Runs the whole quit path instead of calling Logout() directly, since the order of its steps is
  // what matters here.
  h.client().QuitRoutine();
  // The stop cuts the connection at once: the logout must have left before it.
  EXPECT_EQ(s.NextOfType("logout"),
            R"({"type":"logout","token":"TKQ","name":"用户甲","version":"1.2.3"})");
  EXPECT_FALSE(h.channel().LoggedIn());
}

TEST(LatencyProbeTest, ReachableListenerGivesMillisecondsAndAClosedPortFails) {
  // No handlers are needed: the probe only has to complete a TCP connect, and nothing is exchanged
  // after it.
  net::TcpAgent listener(false, net::Options{.threads = 1}, net::Handlers{});
  listener.Start();
  const std::uint16_t open = listener.Listen("127.0.0.1", 0);
  const std::string ms = ProbeTcpConnect("127.0.0.1", open);
  ASSERT_NE(ms, kProbeFailed);
  // On loopback the time can round down to 0 ms, so 0 counts as success and must not be taken for
  // a failure.
  EXPECT_GE(std::stoi(ms), 0);
  EXPECT_NE(ProbeLatency("127.0.0.1", open), kProbeFailed);
  // Only the TCP probe is used for the closed port, because ProbeLatency() could still get an echo
  // answer from a loopback address.
  EXPECT_EQ(ProbeTcpConnect("127.0.0.1", ClosedPort()), kProbeFailed);
}

}  // namespace
}  // namespace portlyn::control::testing
