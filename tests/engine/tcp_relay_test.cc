// The TCP and HTTP relay end to end on loopback: a fake node data endpoint, the
// engine, and a local service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "engine/bandwidth_limiter.h"
#include "engine_test_util.h"

namespace portlyn::engine {
namespace {

using common::TextToInt;
using test::Checksum;
using test::Harness;
using test::LocalTcpService;
using test::StartParams;
using test::TestBytes;
using test::WaitUntil;

std::int64_t Int(Harness& h, const std::string& key) { return TextToInt(h.store.Get(key)); }

// Every key of the instance and its visitors that must be gone after the end.
void ExpectNoVisitorState(Harness& h) {
  for (const char* prefix : {"con_", "wspack", "udp_"}) {
    EXPECT_TRUE(h.KeysWith(prefix).empty()) << prefix << ": " << h.KeysWith(prefix)[0];
  }
}

struct TransformCase {
  const char* protocol;
  bool compress;
  const char* key;
};

class RelayBytesTest : public ::testing::TestWithParam<TransformCase> {};

TEST_P(RelayBytesTest, BothWaysByteForByte) {
  const TransformCase& tc = GetParam();
  TransformSettings t;
  t.compress = tc.compress;
  t.key = tc.key;
  Harness h(t, /*keep_packs=*/false);
  LocalTcpService local;
  StartParams s;
  s.protocol = tc.protocol;
  s.local_port = local.port();
  s.compress = tc.compress;
  s.key = tc.key;
  ASSERT_EQ(h.Start(s), "tok-1");
  net::ConnId link = h.Join(s, "wid-bytes");
  ASSERT_NE(link, 0u);

  const std::string payload = TestBytes(3 << 20, 7);
  std::int64_t wire_in = 0;
  for (std::size_t off = 0; off < payload.size(); off += 65536) {
    std::string_view part = std::string_view(payload).substr(off, 65536);
    std::string pack = t.any() ? ToNode(part, t, nullptr) : std::string(part);
    wire_in += static_cast<std::int64_t>(pack.size());
    ASSERT_TRUE(h.node.agent().Send(link, pack));
  }
  ASSERT_TRUE(h.node.WaitData(link, payload.size()));
  auto got = h.node.Get(link);
  EXPECT_EQ(got.data.size(), payload.size());
  EXPECT_EQ(Checksum(got.data), Checksum(payload));
  ASSERT_EQ(local.Count(), 1u);
  EXPECT_EQ(Checksum(local.Received(0)), Checksum(payload));

  // Counters: what crossed the wire from the node, per visitor and per instance.
  // They are added after each send, so they may trail the bytes: wait for them.
  std::vector<VisitorRow> rows;
  EXPECT_TRUE(WaitUntil([&] {
    rows = h.engine->Visitors("tok-1");
    return Int(h, "downflow=tok-1") == wire_in && rows.size() == 1 &&
           rows[0].received_bytes == wire_in && rows[0].sent_bytes == Int(h, "upflow=tok-1");
  }));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Int(h, "downflow=tok-1"), wire_in);
  EXPECT_EQ(rows[0].received_bytes, wire_in);
  EXPECT_EQ(rows[0].sent_bytes, Int(h, "upflow=tok-1"));
  EXPECT_EQ(rows[0].address, "203.0.113.7");
  EXPECT_EQ(rows[0].region, "测试地区");
  if (tc.compress) {
    EXPECT_NE(Int(h, "compressflow=tok-1"), 0);
  } else {
    EXPECT_EQ(h.store.Get("compressflow=tok-1"), "");
  }
  if (*tc.key != '\0') {
    EXPECT_GT(Int(h, "encryptflow=tok-1"), 0);
  }

  // The node ends the visitor: the local side goes too and the record is gone.
  h.node.agent().Disconnect(link);
  ASSERT_TRUE(WaitUntil([&] { return local.Closed(0); }));
  ASSERT_FALSE(h.logs.WaitForPrefix("[" + std::to_string(rows[0].id) + "] 远程客户已退出").empty());
  ASSERT_TRUE(WaitUntil([&] { return h.KeysWith("con_").empty(); }));
  ExpectNoVisitorState(h);
  for (const auto& line : h.logs.Lines()) EXPECT_EQ(line.kind, tc.protocol);
}

INSTANTIATE_TEST_SUITE_P(Transforms, RelayBytesTest,
                         ::testing::Values(TransformCase{"TCP", false, ""},
                                           TransformCase{"TCP", true, ""},
                                           TransformCase{"TCP", false, "0123456789abcdef"},
                                           TransformCase{"HTTP", true, "0123456789abcdefXYZ"}));

TEST(TcpRelayTest, CompressedRunLeavesAsZlibStream) {
  TransformSettings t;
  t.compress = true;
  Harness h(t);
  LocalTcpService local(LocalTcpService::Mode::kEcho, std::string(1000, 'A'));
  StartParams s;
  s.local_port = local.port();
  s.compress = true;
  h.Start(s);
  net::ConnId link = h.Join(s, "wid-run");
  ASSERT_NE(link, 0u);
  ASSERT_TRUE(h.node.WaitData(link, 1000));
  auto got = h.node.Get(link);
  EXPECT_EQ(got.data, std::string(1000, 'A'));
  // The run normally leaves as one pack, but a loaded machine may read it in parts:
  // every pack is a zlib stream of its own.
  ASSERT_FALSE(got.packs.empty());
  std::int64_t wire = 0;
  for (const std::string& pack : got.packs) {
    ASSERT_GE(pack.size(), 2u);
    // A zlib header: deflate, and a check that makes the pair a multiple of 31.
    EXPECT_EQ(static_cast<unsigned char>(pack[0]), 0x78);
    EXPECT_EQ((0x78 * 256 + static_cast<unsigned char>(pack[1])) % 31, 0);
    wire += static_cast<std::int64_t>(pack.size());
  }
  // The counters are added after each send, so they may trail the bytes the node
  // already holds: wait for them. TCP counts what goes on the wire to the node.
  std::int64_t flow = 0;
  std::int64_t up = 0;
  EXPECT_TRUE(WaitUntil([&] {
    flow = Int(h, "compressflow=tok-1");
    up = Int(h, "upflow=tok-1");
    return flow == wire - 1000 && up == wire;
  })) << "compressflow "
      << flow << ", upflow " << up << ", on the wire " << wire;
  EXPECT_LE(flow, -950);
  EXPECT_EQ(h.engine->Stats("tok-1").compression, "节省 " + ByteText(-flow));
}

class ProxyHeaderRelayTest : public ::testing::TestWithParam<int> {};

TEST_P(ProxyHeaderRelayTest, OnlyTheFirstChunkGetsTheHeader) {
  const int version = GetParam();
  Harness h;
  LocalTcpService local(LocalTcpService::Mode::kSink);
  StartParams s;
  s.local_port = local.port();
  s.options = version == 2 ? "-pp=2" : "-pp=1";
  h.Start(s);
  EXPECT_EQ(h.store.Get("proxy_protocol=tok-1"), std::to_string(version));
  net::ConnId link = h.Join(s, "wid-pp");
  ASSERT_NE(link, 0u);
  ASSERT_TRUE(WaitUntil([&] { return local.Count() == 1; }));

  std::string header;
  if (version == 2) {
    const unsigned char fixed[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55,
                                   0x49, 0x54, 0x0A, 0x21, 0x11, 0x00, 0x0C, 0xCB, 0x00,
                                   0x71, 0x07, 0x7F, 0x00, 0x00, 0x01, 0xC7, 0x38};
    header.assign(reinterpret_cast<const char*>(fixed), sizeof fixed);
    header.push_back(static_cast<char>(local.port() >> 8));
    header.push_back(static_cast<char>(local.port() & 0xFF));
  } else {
    header = "PROXY TCP4 203.0.113.7 127.0.0.1 51000 " + std::to_string(local.port()) + "\r\n";
  }
  ASSERT_TRUE(h.node.SendPayload(link, "hello"));
  ASSERT_TRUE(WaitUntil([&] { return local.ReceivedSize(0) >= header.size() + 5; }));
  ASSERT_TRUE(h.node.SendPayload(link, "world"));
  ASSERT_TRUE(WaitUntil([&] { return local.ReceivedSize(0) >= header.size() + 10; }));
  EXPECT_EQ(local.Received(0), header + "helloworld");
  if (version == 2) {
    EXPECT_EQ(header.size(), 28u);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ProxyHeaderRelayTest, ::testing::Values(1, 2));

// Every instance, limited or not, relays each visitor on one thread: its LocalLink
// runs on the lane of its VisitorLink, and the visitors spread over the engine's
// lanes.
TEST(TcpRelayTest, AVisitorsTwoSidesShareALane) {
  for (const char* fm : {"1", "0"}) {
    SCOPED_TRACE(fm);
    Harness h;
    LocalTcpService local;
    StartParams s;
    s.local_port = local.port();
    s.fm = fm;
    ASSERT_EQ(h.Start(s), "tok-1");
    const std::size_t kVisitors = 4;
    for (std::size_t i = 0; i < kVisitors; ++i) {
      ASSERT_NE(h.Join(s, "wid-lane-" + std::to_string(i)), 0u);
    }
    std::vector<VisitorRow> rows;
    ASSERT_TRUE(WaitUntil([&] {
      rows = h.engine->Visitors("tok-1");
      return rows.size() == kVisitors && local.Count() == kVisitors;
    }));
    std::set<int> lanes;
    for (const VisitorRow& row : rows) {
      const auto [to_node, to_local] = h.engine->VisitorLanes("tok-1", row.id);
      EXPECT_GE(to_node, 0) << row.id;
      EXPECT_EQ(to_local, to_node) << row.id;
      lanes.insert(to_node);
    }
    EXPECT_EQ(lanes.size(), 2u);  // the engine's pool
  }
}

TEST(TcpRelayTest, AReplyWithAnUnknownProtocolStartsNothing) {
  Harness h;
  StartParams s;
  s.protocol = "SCTP";
  std::string refusal;
  EXPECT_EQ(h.engine->StartEngine(Harness::Reply(s, h.node.port()), MappingRow{}, &refusal), "");
  EXPECT_EQ(refusal, "节点下发的协议 SCTP 不是 TCP、UDP 或 HTTP，映射未启动");
  EXPECT_EQ(h.store.Get("nprotocol=tok-1"), "");
  // Without a protocol of its own the reply runs as the row's.
  s.protocol = "";
  MappingRow row;
  row.protocol = app::Protocol::kUdp;
  EXPECT_EQ(h.engine->StartEngine(Harness::Reply(s, h.node.port()), row, &refusal), "tok-1");
  EXPECT_EQ(h.store.Get("nprotocol=tok-1"), "UDP");
}

TEST(TcpRelayTest, LocalServiceRefusing) {
  Harness h;
  std::uint16_t closed_port = 0;
  {
    LocalTcpService gone;
    closed_port = gone.port();
  }
  StartParams s;
  s.local_port = closed_port;
  h.Start(s);
  h.engine->OnVisitorAnnounced(7, h.Visitor(s, "wid-refused"));
  // The node's one link (its identification may be cut off by the quick close).
  net::ConnId link = 0;
  ASSERT_TRUE(WaitUntil([&] {
    link = h.node.AnyLink();
    return link != 0;
  }));
  ASSERT_TRUE(h.node.WaitClosed(link));
  std::string joined = h.logs.WaitForPrefix("[");
  std::string id = joined.substr(1, joined.find(']') - 1);
  ASSERT_TRUE(h.logs.WaitFor("[" + id + "] 连接本地服务器失败！（请检测局域网地址、端口）"));
  ASSERT_TRUE(h.logs.WaitFor(
      "[" + id + "] 远程客户已退出，在线时长：0d 0h 0m 1s，接收流量：0 B，发送流量：0 B"));
  auto texts = h.logs.Texts();
  std::vector<std::string> expected = {
      "[" + id + "] 远程客户已加入，连接IP：203.0.113.7，所属地区：测试地区",
      "[" + id + "] 连接节点服务器成功！",
      "[" + id + "] 连接本地服务器失败！（请检测局域网地址、端口）",
      "[" + id + "] 远程客户已退出，在线时长：0d 0h 0m 1s，接收流量：0 B，发送流量：0 B",
  };
  ASSERT_TRUE(WaitUntil([&] { return h.KeysWith("con_").empty(); }));
  EXPECT_EQ(h.logs.Texts(), expected);
  for (const auto& line : h.logs.Lines()) {
    EXPECT_EQ(line.kind, "TCP");
    EXPECT_EQ(line.source, "demo");
  }
  ExpectNoVisitorState(h);
}

TEST(TcpRelayTest, ExitLineOfANormalVisitor) {
  Harness h;
  LocalTcpService local;
  StartParams s;
  s.local_port = local.port();
  h.Start(s);
  auto a = h.Visitor(s, "wid-exit");
  a.time = LocalDateTimeText(std::time(nullptr) - 5);
  h.engine->OnVisitorAnnounced(7, a);
  net::ConnId link = h.node.WaitFor("wid-exit");
  ASSERT_NE(link, 0u);
  std::string data(1536, 'z');
  ASSERT_TRUE(h.node.SendPayload(link, data));
  ASSERT_TRUE(h.node.WaitData(link, 1536));
  ASSERT_EQ(h.engine->Visitors("tok-1").size(), 1u);
  const std::string id = std::to_string(h.engine->Visitors("tok-1")[0].id);
  ASSERT_TRUE(h.logs.WaitFor("[" + id + "] 连接本地服务器成功！"));
  h.node.agent().Disconnect(link);
  std::string exit_line = h.logs.WaitForPrefix("[" + id + "] 远程客户已退出");
  // The online time counts from the join time the node gave, 5 s ago (6 s when a
  // second boundary passed meanwhile).
  std::string tail = "，接收流量：1.5 KB，发送流量：1.5 KB";
  EXPECT_TRUE(exit_line == "[" + id + "] 远程客户已退出，在线时长：0d 0h 0m 5s" + tail ||
              exit_line == "[" + id + "] 远程客户已退出，在线时长：0d 0h 0m 6s" + tail)
      << exit_line;
  // A close from the node side with an ordinary end writes no node error line.
  for (const auto& t : h.logs.Texts()) EXPECT_EQ(t.find("节点服务器主动断开"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return h.KeysWith("con_").empty(); }));
  ExpectNoVisitorState(h);
}

// Also on a limited instance, whose chunks from the local service wait for their
// tokens while the node does not read: nothing overtakes a waiting chunk.
TEST(TcpRelayTest, BackPressureBoundsWhatTheClientQueues) {
  struct Direction {
    bool towards_local;
    int speed;  // Mbit/s; 0: unlimited
  };
  for (Direction dir : {Direction{true, 0}, Direction{false, 0}, Direction{false, 100}}) {
    SCOPED_TRACE(dir.towards_local ? "node to local" : "local to node");
    SCOPED_TRACE(dir.speed);
    const std::string payload = TestBytes(24 << 20, 11);
    Harness h({}, /*keep_packs=*/false);
    LocalTcpService local(LocalTcpService::Mode::kSink,
                          dir.towards_local ? std::string() : payload);
    StartParams s;
    s.local_port = local.port();
    if (dir.speed != 0) {
      s.fm = "0";
      s.speed = dir.speed;
    }
    h.Start(s);
    net::ConnId link = h.Join(s, "wid-bp");
    ASSERT_NE(link, 0u);
    ASSERT_TRUE(WaitUntil([&] { return local.Count() == 1; }));
    const net::ConnId lc = local.Id(0);
    const std::uint64_t visitor = h.engine->Visitors("tok-1").at(0).id;
    // The slow side stops reading.
    if (dir.towards_local) {
      local.agent().PauseReceive(lc, true);
      for (std::size_t off = 0; off < payload.size(); off += 65536) {
        ASSERT_TRUE(h.node.agent().Send(link, std::string_view(payload).substr(off, 65536)));
      }
    } else {
      h.node.agent().PauseReceive(link, true);
    }
    // Wait until the sender has been held up, then watch the client's queue.
    auto sender_pending = [&] {
      return dir.towards_local ? h.node.agent().PendingSendBytes(link)
                               : local.agent().PendingSendBytes(lc);
    };
    ASSERT_TRUE(WaitUntil([&] { return sender_pending() > (4u << 20); }));
    std::size_t most = 0;
    for (int i = 0; i < 50; ++i) {
      auto q = h.engine->QueuedBytes("tok-1", visitor);
      most = std::max(most, dir.towards_local ? q.second : q.first);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("most queued by the client: %zu bytes\n", most);
    // A few reads' worth: the rest waits in the kernel's buffers.
    EXPECT_LE(most, EngineOptions{}.high_water + (512u << 10));
    // The slow side reads again: everything arrives, in order.
    if (dir.towards_local) {
      local.agent().PauseReceive(lc, false);
      ASSERT_TRUE(WaitUntil([&] { return local.ReceivedSize(0) >= payload.size(); }));
      EXPECT_EQ(Checksum(local.Received(0)), Checksum(payload));
    } else {
      h.node.agent().PauseReceive(link, false);
      ASSERT_TRUE(h.node.WaitData(link, payload.size()));
      EXPECT_EQ(Checksum(h.node.Get(link).data), Checksum(payload));
    }
  }
}

TEST(TcpRelayTest, LimiterHoldsThePlanRate) {
  // 1 Mbit/s = 131072 bytes per second, no burst window; measured between chunk
  // arrivals from 1 s to 11 s after the first byte.
  Harness h({}, /*keep_packs=*/false);
  h.node.set_record_arrivals(true);
  LocalTcpService local(LocalTcpService::Mode::kSink, TestBytes(3 << 20, 3));
  StartParams s;
  s.local_port = local.port();
  s.fm = "0";
  s.speed = 1;
  h.Start(s);
  net::ConnId link = h.Join(s, "wid-rate");
  ASSERT_NE(link, 0u);
  ASSERT_TRUE(h.node.WaitData(link, 1));
  auto first = h.node.Get(link).arrivals.front().first;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto arr = h.node.Get(link).arrivals;
        return arr.back().first - first > std::chrono::milliseconds(11500);
      },
      std::chrono::seconds(40)));
  auto arr = h.node.Get(link).arrivals;
  std::size_t a = 0, b = 0;
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (a == 0 && arr[i].first - first >= std::chrono::seconds(1)) a = i;
    if (arr[i].first - first <= std::chrono::seconds(11)) b = i;
  }
  ASSERT_GT(b, a);
  double seconds = std::chrono::duration<double>(arr[b].first - arr[a].first).count();
  double rate = static_cast<double>(arr[b].second - arr[a].second) / seconds;
  std::printf("limited to %.1f bytes/s over %.2f s\n", rate, seconds);
  EXPECT_GT(seconds, 8.0);  // chunks arrive at refills, so the window ends on one
  EXPECT_NEAR(rate, 131072.0, 131072.0 * 0.05) << "over " << seconds << " s";
}

TEST(TcpRelayTest, AnnouncementsRefusedAndTurnedAway) {
  Harness h;
  LocalTcpService local;
  StartParams s;
  s.local_port = local.port();
  h.Start(s);
  auto a = h.Visitor(s, "wid-x");
  a.status = "IP 在黑名单中";
  h.engine->OnVisitorAnnounced(7, a);
  EXPECT_TRUE(h.logs.Has("[0] IP 在黑名单中，连接IP：203.0.113.7，所属地区：测试地区"));
  EXPECT_EQ(h.store.Get("firewall=tok-1"), "1");
  EXPECT_EQ(h.store.Get("request=tok-1"), "1");
  EXPECT_EQ(h.node.agent().ConnectionCount(), 0u);
  EXPECT_TRUE(h.KeysWith("wspack").empty());

  auto unknown = h.Visitor(s, "wid-y");
  unknown.token = "no-such-token";
  h.engine->OnVisitorAnnounced(31, unknown);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0].first, 31u);
  EXPECT_EQ(h.sent[0].second, R"({"type":"back WSjoin_TCP","wsocket":"99","wid":"wid-y"})");
  EXPECT_TRUE(h.logs.Has("[0] 映射句柄异常，建议重新启动映射"));
  // Tokens without an instance leave nothing in the store: no counters of
  // announcements, turned away or not, and no limits of a plan change.
  auto turned = unknown;
  turned.status = "IP 在黑名单中";
  h.engine->OnVisitorAnnounced(31, turned);
  h.engine->ApplyChangeNatInfo(
      R"({"type":"back change_nat_info","nat_token":"no-such-token","speed":"5",)"
      R"("maxcon":"1 / 1 / 1","buffer":"1","buffer_num":"1","jd_buffer":"1"})");
  EXPECT_TRUE(h.KeysWith("request=no-such-token").empty());
  EXPECT_TRUE(h.KeysWith("firewall=no-such-token").empty());
  for (const char* family : {"speed=", "maxcon=", "buffer=", "buffer_num="}) {
    EXPECT_FALSE(h.store.Exists(std::string(family) + "no-such-token")) << family;
  }

  CardStats st = h.engine->Stats("tok-1");
  EXPECT_EQ(st.requests, "1 次");
  EXPECT_EQ(st.turned_away, "1 次");
  EXPECT_EQ(st.connections, "0 / 10");
  EXPECT_EQ(st.compression, "未启用");
  EXPECT_EQ(st.encryption, "未启用");
  EXPECT_EQ(st.traffic, "0 B");
}

TEST(TcpRelayTest, TableDisconnectsAndTeardown) {
  Harness h;
  LocalTcpService local;
  StartParams s;
  s.protocol = "HTTP";
  s.local_port = local.port();
  s.maxcon = "10 / 5 / 3";
  h.Start(s);
  EXPECT_EQ(h.store.Get("list_nattoken42"), "tok-1");
  net::ConnId l1 = h.Join(s, "wid-1");
  net::ConnId l2 = h.Join(s, "wid-2");
  ASSERT_NE(l1, 0u);
  ASSERT_NE(l2, 0u);
  ASSERT_TRUE(WaitUntil([&] { return local.Count() == 2; }));
  auto rows = h.engine->Visitors("tok-1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].online_time, "00:00:00:01");
  EXPECT_EQ(h.engine->Stats("tok-1").connections, "2 / 3");

  ASSERT_TRUE(h.engine->DisconnectVisitor("tok-1", rows[0].id));
  ASSERT_TRUE(WaitUntil([&] { return h.engine->Visitors("tok-1").size() == 1; }));
  ASSERT_TRUE(h.engine->DisconnectAll("tok-1"));
  ASSERT_TRUE(WaitUntil([&] { return h.engine->Visitors("tok-1").empty(); }));
  ASSERT_TRUE(h.node.WaitClosed(l1));
  ASSERT_TRUE(h.node.WaitClosed(l2));
  ASSERT_TRUE(WaitUntil([&] { return h.KeysWith("con_").empty(); }));
  // The agent works again after all were disconnected.
  net::ConnId l3 = h.Join(s, "wid-3");
  ASSERT_NE(l3, 0u);
  ASSERT_TRUE(h.node.SendPayload(l3, "ping"));
  ASSERT_TRUE(h.node.WaitData(l3, 4));

  h.engine->TeardownEngine("tok-1");
  EXPECT_FALSE(h.engine->HasInstance("tok-1"));
  ASSERT_TRUE(h.node.WaitClosed(l3));
  for (const auto& key : h.store.KeysWithPrefix("")) {
    EXPECT_TRUE(key == "list_nattoken42") << "left behind: " << key;
  }
  EXPECT_EQ(h.engine->EngineList(), std::vector<std::string>{"tok-1"});
  h.engine->TeardownAll();  // a token whose instance is gone is skipped
}

TEST(TcpRelayTest, PlanChangesReachBothBucketSets) {
  Harness h;
  StartParams s;
  s.local_port = 1;
  s.fm = "0";
  h.Start(s);
  auto aid = static_cast<std::uint64_t>(TextToInt(h.store.Get("aid=tok-1")));
  auto aid2 = static_cast<std::uint64_t>(TextToInt(h.store.Get("aid2=tok-1")));
  ASSERT_NE(aid, 0u);
  ASSERT_NE(aid2, 0u);
  EXPECT_EQ(h.store.Get("token=" + std::to_string(aid2)), "tok-1");
  h.engine->ApplyChangeNatInfo(
      R"({"type":"back change_nat_info","nat_token":"tok-1","speed":"10","maxcon":"1 / 2 / 3",)"
      R"("buffer":"5","buffer_num":"20","jd_buffer":"30"})");
  EXPECT_EQ(h.store.Get("speed=tok-1"), "10");
  EXPECT_EQ(h.store.Get("maxcon=tok-1"), "1 / 2 / 3");
  for (std::uint64_t n : {aid, aid2}) {
    EXPECT_EQ(Int(h, BandwidthLimiter::RateKey(n)), 1310720);
    EXPECT_EQ(Int(h, BandwidthLimiter::SuperRateKey(n)), 3932160);
    EXPECT_EQ(Int(h, BandwidthLimiter::SuperCapKey(n)), 2621440);
    EXPECT_EQ(Int(h, BandwidthLimiter::BurstKey(n)), 5);
  }
  // A visitor's announcement sets the super rate of both as well.
  auto a = h.Visitor(s, "wid-z");
  a.jd_buffer = "2";
  h.engine->OnVisitorAnnounced(7, a);
  EXPECT_EQ(h.store.Get("jd_buffer=tok-1"), "2");
  for (std::uint64_t n : {aid, aid2}) EXPECT_EQ(Int(h, BandwidthLimiter::SuperRateKey(n)), 262144);
}

}  // namespace
}  // namespace portlyn::engine
