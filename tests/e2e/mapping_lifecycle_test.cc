// Mappings from login to logout against the real service: the list at login and
// the automatic start, a mapping's way to its connect address, stop, restart and
// automatic reconnection, the service's commands and refusals, and the teardown of
// every instance at logout.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "server/relay_node.h"

namespace portlyn::e2e {
namespace {

using mapping::kNatId;
using mapping::kStartMode;

bool Contains(const std::vector<std::string>& seen, std::string_view text) {
  return std::find(seen.begin(), seen.end(), text) != seen.end();
}

TEST_F(EndToEndTest, LoginShowsTheListAndStartsRowsWithoutAutoStartOncePerLogin) {
  const std::string web = AddServerMapping("web", "TCP", "black_");
  const std::string quiet = AddServerMapping("quiet", "TCP", "black_autoStart_");
  const std::string game = AddServerMapping("game", "UDP", "white_compress_");
  StartAndLogin();

  ASSERT_EQ(parts_.list->table().Size(), 3u);
  EXPECT_EQ(parts_.list->table().Row(0)->nat_name, "web");
  EXPECT_EQ(parts_.list->table().Row(1)->setting, "black_autoStart_");
  EXPECT_EQ(parts_.list->table().Row(2)->protocol, app::Protocol::kUdp);

  // Started automatically: through "获取中" to the connect address.
  std::vector<std::string> seen;
  ASSERT_TRUE(Watch(
      web, [&] { return Running(web); }, &seen))
      << Info(web);
  EXPECT_TRUE(Contains(seen, "获取中"));
  EXPECT_EQ(State(kStartMode, web), "自动");
  ASSERT_TRUE(WaitFor([&] { return Running(game); })) << Info(game);
  EXPECT_TRUE(Idle(quiet));
  // The cards show the same, once their next refresh has run.
  ASSERT_TRUE(WaitFor([&] {
    const auto cards = client_->model().Get(&app::Views::cards);
    return cards.rows.size() == 3 && cards.rows[0].status == "已启动" &&
           cards.rows[0].connect_address == Address(web) && cards.rows[1].status == "待启动" &&
           cards.rows[2].connect_address == Address(game);
  }));

  // Stopped by the user, "web" stays stopped when a later list arrives (the
  // service's START for "quiet" brings the whole list).
  ASSERT_TRUE(parts_.list->RowAction(mapping::kStop, Row(web)));
  ASSERT_TRUE(WaitFor([&] { return Idle(web) && State(kNatId, web).empty(); }));
  Command(quiet, "START");
  ASSERT_TRUE(WaitFor([&] { return Running(quiet); })) << Info(quiet);
  EXPECT_TRUE(Idle(web));

  // A new login runs the pass again.
  parts_.channel->Logout();
  EXPECT_EQ(parts_.list->table().Size(), 0u);
  Login();
  ASSERT_EQ(parts_.list->table().Size(), 3u);
  ASSERT_TRUE(WaitFor([&] { return Running(web) && Running(game); }));
  EXPECT_TRUE(Idle(quiet));
}

TEST_F(EndToEndTest, AddedMappingStartsByItselfAndStopStartRestartCopyAndDeleteAct) {
  StartAndLogin();
  EXPECT_EQ(parts_.list->table().Size(), 0u);

  // Added through the editor: it starts at once, automatically.
  ASSERT_TRUE(parts_.list->OpenEditor(-1));
  mapping::EditorFields fields = parts_.list->editor().fields();
  fields.name = "added";
  fields.local_port = "9";
  fields.remote_port = std::to_string(server::testing::FreePort());
  fields.line = "本地线路";
  parts_.list->editor().SetFields(fields);
  ASSERT_EQ(parts_.list->SubmitMapping().kind, mapping::SubmitOutcome::Kind::kSent);
  ASSERT_TRUE(WaitFor([&] { return parts_.list->table().Size() == 1; }));
  const std::string nnid = parts_.list->table().NnidAt(0);
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);
  EXPECT_EQ(State(kStartMode, nnid), "自动");
  EXPECT_TRUE(front_end_.Noticed("添加映射成功"));
  EXPECT_FALSE(parts_.list->editor().open());

  // Stop: "待启动" / "待启动", the node link gone.
  ASSERT_TRUE(parts_.list->RowAction(mapping::kStop, 0));
  ASSERT_TRUE(WaitFor([&] { return Idle(nnid) && State(kNatId, nnid).empty(); }));
  EXPECT_EQ(State(kStartMode, nnid), "手动");
  ASSERT_TRUE(parts_.list->RowAction(mapping::kCopyAddress, 0));
  EXPECT_EQ(front_end_.informed().back(), "映射未启动");

  // A manual start goes "启动中", then "获取中", then to the address.
  std::vector<std::string> seen;
  ASSERT_TRUE(parts_.list->RowAction(mapping::kStart, 0));
  ASSERT_TRUE(Watch(
      nnid, [&] { return Running(nnid); }, &seen))
      << Info(nnid);
  // "启动中" may be over before the first look; nothing else comes between.
  EXPECT_TRUE(Contains(seen, "获取中"));
  for (const std::string& info : seen) {
    EXPECT_TRUE(info == "启动中" || info == "获取中" || info == Address(nnid)) << info;
  }
  EXPECT_EQ(State(kStartMode, nnid), "手动");
  ASSERT_TRUE(parts_.list->RowAction(mapping::kStart, 0));
  EXPECT_EQ(front_end_.informed().back(), "映射已启动");
  ASSERT_TRUE(parts_.list->RowAction(mapping::kCopyAddress, 0));
  EXPECT_EQ(front_end_.clipboard(), Address(nnid));

  // Restart: the link closes, the mapping reconnects at once and comes back.
  const std::string first_link = State(kNatId, nnid);
  seen.clear();
  ASSERT_TRUE(parts_.list->RowAction(mapping::kRestart, 0));
  ASSERT_TRUE(Watch(
      nnid, [&] { return Running(nnid) && State(kNatId, nnid) != first_link; }, &seen));
  EXPECT_TRUE(Contains(seen, "尝试重连中"));
  EXPECT_EQ(Status(nnid), "已启动");

  // Deleting a running mapping stops it first, then removes it at the service.
  ASSERT_TRUE(parts_.list->RowAction(mapping::kDelete, 0));
  ASSERT_TRUE(WaitFor([&] { return parts_.list->table().Size() == 0; }));
  EXPECT_TRUE(client_->store().KeysWithPrefix("list_nat").empty());
  EXPECT_TRUE(service_->storage()->MappingsOfAccount(account_id_).empty());
}

// The way out: the service hears the logout while the mapping's node link still
// stands; the link closes after it.
// A restart comes back at once whatever the reconnect interval, not an interval less
// nine seconds later.
TEST_F(EndToEndTest, RestartIsQuickWithALongReconnectInterval) {
  const std::string nnid = AddServerMapping("web", "TCP", "black_autoStart_");
  reconnect_interval_ = 600;
  StartAndLogin();
  ASSERT_EQ(client_->settings().values().reconnect_interval_seconds, 600);
  ASSERT_TRUE(parts_.list->RowAction(mapping::kStart, Row(nnid)));
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);
  const std::string first_link = State(kNatId, nnid);
  ASSERT_TRUE(parts_.list->RowAction(mapping::kRestart, Row(nnid)));
  EXPECT_TRUE(WaitFor([&] { return Running(nnid) && State(kNatId, nnid) != first_link; }))
      << Info(nnid);
}

TEST_F(EndToEndTest, QuitLogsOutBeforeTheNodeLinksClose) {
  const std::string nnid = AddServerMapping("web", "TCP", "black_");
  StartAndLogin();
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);
  client_->QuitRoutine();
  ASSERT_TRUE(service_log_.WaitFor({"account alice logged out"}));
  ASSERT_TRUE(service_log_.WaitFor({"mapping " + nnid + " stopped: its node link closed"}));
  EXPECT_LT(service_log_.IndexOf({"account alice logged out"}),
            service_log_.IndexOf({"mapping " + nnid + " stopped"}));
}

// A restart asked for before its link closes survives the ReconnectMonitor's passes
// meanwhile: the close then finds it and the mapping comes back.
TEST_F(EndToEndTest, RestartMarkOutlivesMonitorPassesBeforeItsClose) {
  const std::string nnid = AddServerMapping("web", "TCP", "black_autoStart_");
  StartAndLogin();
  ASSERT_TRUE(parts_.list->RowAction(mapping::kStart, Row(nnid)));
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);
  // A restart asked for while the card still showed "获取中", its close not yet run.
  client_->store().Put(mapping::StateKey(mapping::kNatInfo, nnid), "获取中");
  client_->store().Put(mapping::StateKey(mapping::kRecon, nnid), "9");
  // The next pass of the monitor shows the address again; the mark stays.
  ASSERT_TRUE(WaitFor([&] { return Info(nnid) == Address(nnid); }));
  EXPECT_EQ(State(mapping::kRecon, nnid), "9");
  // A stop that is not a restart takes the mark back.
  const std::string first_link = State(kNatId, nnid);
  std::vector<std::string> seen;
  parts_.engine->RestartMapping(nnid, "客户端手动重启");
  ASSERT_TRUE(Watch(
      nnid, [&] { return Running(nnid) && State(kNatId, nnid) != first_link; }, &seen));
  EXPECT_TRUE(Contains(seen, "尝试重连中"));
  EXPECT_FALSE(Contains(seen, "待启动"));
  parts_.engine->StopMapping(nnid, "客户端手动停止");
  ASSERT_TRUE(WaitFor([&] { return Idle(nnid) && State(kNatId, nnid).empty(); }));
  EXPECT_EQ(State(mapping::kRecon, nnid), "");
}

// A node address reply lost with the control connection leaves no entry behind: the
// next mapping sent with the same cid gets its own reply.
TEST_F(EndToEndTest, ReplyLostWithTheConnectionIsNotTakenByTheNextStart) {
  const std::string first = AddServerMapping("first", "TCP", "black_autoStart_");
  const std::string second = AddServerMapping("second", "TCP", "black_autoStart_");
  StartAndLogin();
  ASSERT_EQ(Row(first), 0);
  // The request leaves; the connection is replaced before its reply can come back.
  parts_.engine->StartMapping(first, "", false, false);
  ASSERT_TRUE(parts_.channel->StartConnect());
  ASSERT_TRUE(WaitFor([&] {
    return parts_.channel->channel_ready() && parts_.channel->relogin_state() == 0 &&
           parts_.channel->LoggedIn();
  }));
  // The first row goes (as a remove reply does it): the second takes cid 0.
  parts_.list->RemoveMappingRow(first);
  ASSERT_EQ(Row(second), 0);
  parts_.engine->StartMapping(second, "", false, false);
  EXPECT_TRUE(WaitFor([&] { return Running(second); })) << Info(second);
}

// The control server hears how every start on a node link ended, also when the link
// stands for no mapping any more or for an older start of it.
TEST_F(EndToEndTest, StartReportIsSentForEveryNodeStartReply) {
  const std::string nnid = AddServerMapping("web", "TCP", "black_autoStart_");
  StartAndLogin();
  ASSERT_TRUE(parts_.list->RowAction(mapping::kStart, Row(nnid)));
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);
  // A link that is not the mapping's current one, and a link of no mapping.
  constexpr std::uint64_t kOldLink = 900001;
  constexpr std::uint64_t kNoMapping = 900002;
  client_->store().Put(std::string(mapping::kLinkRegistry) + std::to_string(kOldLink), nnid);
  struct Case {
    std::uint64_t link;
    std::string msg;
    std::string reported;
  };
  const Case cases[] = {
      {kOldLink, "ok", std::string(engine::kStartDropped)},
      {kNoMapping, "ok", std::string(engine::kStartDropped)},
      {kNoMapping, "节点繁忙", "节点繁忙"},
  };
  std::map<std::string, int> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.link) + " " + c.msg);
    parts_.engine->NodeMessageHandler(
        c.link, R"({"type":"back start_nat","msg":")" + c.msg +
                    R"(","protocol":"TCP","token":"stale-token","nat_name":"web"})");
    const int want = ++expected[c.reported];
    ASSERT_TRUE(WaitFor(
        [&] { return service_log_.Count({"reports a refused start: " + c.reported}) == want; }));
  }
  EXPECT_EQ(service_log_.Count({"reports a refused start"}), static_cast<int>(std::size(cases)));
  // The running mapping was not touched by any of them.
  EXPECT_TRUE(Running(nnid));
  EXPECT_FALSE(front_end_.Noticed("映射启动记录不存在，请重新启动映射"));
}

// A service whose operator chose another round constant for the cipher: a client
// set to the same logs in and runs mappings (control channel and node links).
class OtherRoundConstantTest : public EndToEndTest {
 protected:
  OtherRoundConstantTest() { round_constant_ = "0x2545F491"; }
};

TEST_F(OtherRoundConstantTest, ClientSetToTheServicesConstantWorks) {
  const std::string nnid = AddServerMapping("web", "TCP", "black_encrypt_");
  StartAndLogin();
  EXPECT_EQ(client_->service().round_constant, 0x2545F491u);
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);
}

TEST_F(EndToEndTest, LinkClosedByTheNodeReconnectsAfterTheInterval) {
  const std::string nnid = AddServerMapping("web", "TCP", "black_");
  StartAndLogin();
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);
  const std::string first_link = State(kNatId, nnid);

  service_->node()->CloseMapping(common::TextToInt(nnid));
  std::vector<std::string> seen;
  ASSERT_TRUE(Watch(
      nnid, [&] { return Running(nnid) && State(kNatId, nnid) != first_link; }, &seen));
  EXPECT_TRUE(Contains(seen, "尝试重连中"));
  EXPECT_EQ(Status(nnid), "已启动");
  EXPECT_EQ(parts_.engine->engine()->EngineList().size(), 2u);
  EXPECT_FALSE(parts_.engine->engine()->HasInstance(parts_.engine->engine()->EngineList()[0]));
}

TEST_F(EndToEndTest, NodeThatDoesNotKnowTheMappingDeletesItsRow) {
  const std::string gone = AddServerMapping("gone", "TCP", "black_autoStart_");
  const std::string kept = AddServerMapping("kept", "TCP", "black_autoStart_");
  StartAndLogin();
  ASSERT_EQ(parts_.list->table().Size(), 2u);
  ASSERT_TRUE(service_->storage()->RemoveMapping(common::TextToInt(gone)));

  ASSERT_TRUE(parts_.list->RowAction(mapping::kStart, Row(gone)));
  ASSERT_TRUE(WaitFor([&] { return parts_.list->table().Size() == 1; }));
  EXPECT_EQ(parts_.list->table().NnidAt(0), kept);
  ASSERT_TRUE(WaitFor([&] { return front_end_.Noticed("映射名称不存在"); }));
  for (std::string_view family : mapping::kRunStateFamilies) {
    EXPECT_FALSE(client_->store().Exists(mapping::StateKey(family, gone))) << family;
  }
  EXPECT_TRUE(WaitFor([&] { return parts_.engine->NodeLinkCount() == 0; }));
  // The other row is untouched and still starts.
  ASSERT_TRUE(parts_.list->RowAction(mapping::kStart, 0));
  ASSERT_TRUE(WaitFor([&] { return Running(kept); })) << Info(kept);
}

TEST_F(EndToEndTest, ServiceCommandsStartRestartAndStopAMapping) {
  const std::string nnid = AddServerMapping("web", "TCP", "black_autoStart_");
  StartAndLogin();
  EXPECT_TRUE(Idle(nnid));

  std::vector<std::string> seen;
  Command(nnid, "START");
  ASSERT_TRUE(Watch(
      nnid, [&] { return Running(nnid); }, &seen))
      << Info(nnid);
  EXPECT_TRUE(Contains(seen, "尝试重连中"));
  EXPECT_EQ(State(kStartMode, nnid), "自动");

  const std::string first_link = State(kNatId, nnid);
  Command(nnid, "RESTART");
  ASSERT_TRUE(WaitFor([&] { return Running(nnid) && State(kNatId, nnid) != first_link; }));

  Command(nnid, "STOP");
  ASSERT_TRUE(WaitFor([&] { return Idle(nnid) && State(kNatId, nnid).empty(); })) << Info(nnid);
  // Stopped for good: a reconnect interval later it is still idle.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(kReconnectInterval + 2);
  bool left_idle = false;
  WaitFor([&] {
    left_idle = !Idle(nnid);
    return left_idle || std::chrono::steady_clock::now() > until;
  });
  EXPECT_FALSE(left_idle) << Info(nnid);
}

TEST_F(EndToEndTest, StartLimitRefusalIsRetriedWhenAutomaticAndShownWhenManual) {
  const std::string first = AddServerMapping("first", "TCP", "black_autoStart_");
  const std::string second = AddServerMapping("second", "TCP", "black_autoStart_");
  SetMaxNat(1);
  StartAndLogin();
  ASSERT_TRUE(parts_.list->RowAction(mapping::kStart, Row(first)));
  ASSERT_TRUE(WaitFor([&] { return Running(first); })) << Info(first);

  // Automatic (the service's START): refused at the limit, not stopped, retried.
  Command(second, "START");
  ASSERT_TRUE(WaitFor([&] { return Status(second) == "已启动"; }));
  // "获取中" lasts only a loopback round trip, too short to be sampled reliably;
  // the service's record of each refused start is what counts the attempts.
  const std::string refused = "mapping " + second + "): 启动映射数量已上限至最大";
  std::vector<std::string> seen;
  ASSERT_TRUE(WaitFor([&] {
    if (Status(second) != "已启动") return true;  // stopped: fails below
    const std::string info = Info(second);
    if (seen.empty() || seen.back() != info) seen.push_back(info);
    return service_log_.Count({refused}) >= 2;
  })) << Info(second);
  EXPECT_EQ(Status(second), "已启动");
  EXPECT_EQ(State(kStartMode, second), "自动");
  EXPECT_TRUE(Contains(seen, "尝试重连中"));
  EXPECT_FALSE(front_end_.Noticed("启动映射数量已上限至最大"));

  // Once the first stops, the retry succeeds.
  ASSERT_TRUE(parts_.list->RowAction(mapping::kStop, Row(first)));
  ASSERT_TRUE(WaitFor([&] { return Running(second); })) << Info(second);

  // Manual: refused, stopped and shown.
  ASSERT_TRUE(WaitFor([&] { return Idle(first); }));
  ASSERT_TRUE(parts_.list->RowAction(mapping::kStart, Row(first)));
  ASSERT_TRUE(WaitFor([&] { return front_end_.Noticed("启动映射数量已上限至最大"); }));
  ASSERT_TRUE(WaitFor([&] { return Idle(first) && State(kNatId, first).empty(); }));
  EXPECT_EQ(State(kStartMode, first), "手动");
  EXPECT_TRUE(Running(second));
}

TEST_F(EndToEndTest, VisitorReachesTheLocalServiceThroughAStartedMapping) {
  // The local service: an echo on loopback.
  net::TcpAgent* echo_ptr = nullptr;
  net::TcpAgent echo(false, net::Options{.threads = 1},
                     net::Handlers{{},
                                   [&](net::ConnId id, const std::uint8_t* data, std::size_t len) {
                                     echo_ptr->Send(id, data, len);
                                   },
                                   {}});
  echo_ptr = &echo;
  ASSERT_TRUE(echo.Start());
  const std::uint16_t echo_port = echo.Listen("127.0.0.1", 0);
  ASSERT_NE(echo_port, 0);
  const std::string nnid = AddServerMapping("echo", "TCP", "black_compress_encrypt_", echo_port);
  StartAndLogin();
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);

  // A visitor at the public port gets its bytes back through node, engine and echo.
  std::mutex mutex;
  std::string received;
  net::TcpAgent visitor(false, net::Options{.threads = 1},
                        net::Handlers{{},
                                      [&](net::ConnId, const std::uint8_t* data, std::size_t len) {
                                        std::lock_guard lock(mutex);
                                        received.append(reinterpret_cast<const char*>(data), len);
                                      },
                                      {}});
  ASSERT_TRUE(visitor.Start());
  const auto row = parts_.list->table().Row(Row(nnid));
  const net::ConnId id =
      visitor.Connect("127.0.0.1", static_cast<std::uint16_t>(common::TextToInt(row->w_port)));
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitFor([&] { return visitor.IsConnected(id); }));
  const std::string hello = "hello through the node";
  ASSERT_TRUE(visitor.Send(id, hello));
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return received == hello;
  }));
  const std::string token = State(mapping::kNatToken, nnid);
  EXPECT_EQ(client_->store().Get("request=" + token), "1");
  visitor.Stop();
  echo.Stop();
}

TEST_F(EndToEndTest, PlanChangeReachesTheInstanceAndAccessListsTravelOnTheNodeLink) {
  const std::string nnid = AddServerMapping("web", "TCP", "black_");
  StartAndLogin();
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);
  const std::string token = State(mapping::kNatToken, nnid);
  ASSERT_EQ(client_->store().Get("speed=" + token), "10");

  // The next user information carries the new plan; every node link asks its node.
  std::string error;
  ASSERT_TRUE(server::SetPlan(data_dir_, "default", {"speed=7", "maxcon=33"}, &error)) << error;
  ASSERT_TRUE(WaitFor([&] { return client_->store().Get("speed=" + token) == "7"; }));
  EXPECT_EQ(client_->store().Get("maxcon=" + token), "33");

  ASSERT_TRUE(parts_.engine->SaveAccessList(nnid, "黑名单", "10.1.2.3"));
  ASSERT_TRUE(WaitFor([&] { return front_end_.Noticed("黑名单保存成功！"); }));
  EXPECT_EQ(parts_.engine->LastAccessList().summary, "有效 IP：1 条，关键词：0 个");
  ASSERT_TRUE(parts_.engine->RequestAccessList(nnid, "黑名单"));
  ASSERT_TRUE(WaitFor([&] { return parts_.engine->LastAccessList().type == "back getlist"; }));
  const engine::AccessListReply reply = parts_.engine->LastAccessList();
  EXPECT_EQ(reply.nnid, nnid);
  EXPECT_EQ(reply.mode, "黑名单");
  EXPECT_EQ(reply.text, "10.1.2.3");
  EXPECT_FALSE(parts_.engine->RequestAccessList("no-such-mapping", "黑名单"));
}

// Keys of an engine instance and of the per-mapping state.
const std::vector<std::string> kInstancePrefixes = {
    "nnid=",   "nname=",  "nprotocol=", "nip=",     "nport=",     "wip=",
    "wport=",  "aid=",    "aid2=",      "token=",   "speed=",     "buffer=",
    "maxcon=", "fm=",     "compress=",  "encrypt=", "starttime=", "jd_buffer=",
    "list_",   "natpack", "wspack",     "server_",
};

TEST_F(EndToEndTest, LogoutTearsEveryInstanceDownAndTheNextLoginStartsAgain) {
  const std::string web = AddServerMapping("web", "TCP", "black_compress_encrypt_");
  const std::string game = AddServerMapping("game", "UDP", "black_");
  StartClient();
  ASSERT_TRUE(WaitFor([&] { return parts_.channel->channel_ready(); }));
  // What runs before any login: the threads a logout must return to.
  const int before_login = app::testing::ThreadCount();
  Login();
  ASSERT_TRUE(WaitFor([&] { return Running(web) && Running(game); }));
  engine::Engine* engine = parts_.engine->engine();
  ASSERT_EQ(engine->EngineList().size(), 2u);
  EXPECT_EQ(parts_.engine->NodeLinkCount(), 2u);
  EXPECT_EQ(parts_.engine->node_links()->HeartbeatCount(), 2u);

  parts_.channel->Logout();
  EXPECT_EQ(Page(), app::Page::kLogin);
  for (const std::string& token : engine->EngineList()) EXPECT_FALSE(engine->HasInstance(token));
  EXPECT_EQ(parts_.engine->NodeLinkCount(), 0u);
  EXPECT_EQ(parts_.engine->node_links()->HeartbeatCount(), 0u);
  EXPECT_TRUE(parts_.engine->node_links()->IsStarted());
  for (const std::string& prefix : kInstancePrefixes) {
    EXPECT_TRUE(client_->store().KeysWithPrefix(prefix).empty()) << prefix;
  }
  EXPECT_TRUE(client_->model().Get(&app::Views::cards).rows.empty());
  EXPECT_TRUE(WaitFor([&] { return app::testing::ThreadCount() == before_login; }))
      << app::testing::ThreadCount() << " threads, " << before_login << " before the login";

  // The NodeLinkAgent serves the next login.
  Login();
  ASSERT_TRUE(WaitFor([&] { return Running(web) && Running(game); }));
  EXPECT_EQ(engine->EngineList().size(), 4u);
  EXPECT_EQ(parts_.engine->NodeLinkCount(), 2u);
}

TEST_F(EndToEndTest, MappingAddedDuringTheAutomaticPassIsStartedOnlyOnce) {
  // Rows the pass skips, so that it is still walking when the added row appears
  // behind them; starting that row a second time would replace its node link.
  for (int i = 0; i < 5; ++i) AddServerMapping("quiet" + std::to_string(i), "TCP", "autoStart_");
  SetMaxNat(30);
  StartAndLogin();
  ASSERT_TRUE(parts_.list->OpenEditor(-1));
  mapping::EditorFields fields = parts_.list->editor().fields();
  fields.name = "added";
  fields.local_port = "9";
  fields.remote_port = std::to_string(server::testing::FreePort());
  fields.line = "本地线路";
  parts_.list->editor().SetFields(fields);
  ASSERT_EQ(parts_.list->SubmitMapping().kind, mapping::SubmitOutcome::Kind::kSent);
  ASSERT_TRUE(WaitFor([&] { return parts_.list->table().Size() == 6; }));
  const std::string nnid = parts_.list->table().NnidAt(5);
  // The pass walks 30 positions 100 ms apart: watch past its end, keeping every
  // node link the mapping gets.
  std::set<std::string> links;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
  while (std::chrono::steady_clock::now() < until) {
    const std::string link = State(kNatId, nnid);
    if (!link.empty()) links.insert(link);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);
  EXPECT_EQ(links.size(), 1u);
}

}  // namespace
}  // namespace portlyn::e2e
