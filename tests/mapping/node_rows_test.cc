// The node catalogue's rows: reading the service's message, the latency texts and
// order, the four lists and the level rule, the price texts of a chosen line, and
// the parallel latency measurement (bounded, every row measured, silent nodes
// failing by their time-out).
#include "mapping/node_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/json_doc.h"
#include "control/latency_probe.h"
#include "mapping/node_catalogue.h"
#include "net/black_hole.h"

namespace portlyn::mapping {
namespace {

// One node of a made-up catalogue message, each field the text the service would send. The
// defaults describe a plain TCP node, so a test names only the columns it cares about. Designated
// initialisers must keep the order of the fields below. An empty name stands for a node that is
// absent from the message.
struct Node {
  std::string name = "";
  std::string protocol = "TCP";
  std::string star = "1";
  std::string money = "1.1 元 / GB";
  std::string fm_price = "100 %";
  std::string flow_star = "";
  std::string ip = "127.0.0.1";
  std::string port = "1";
};

// A row as the parser would leave it for a loopback node: the port is kept as decimal text, which
// MeasureLatency has to turn back into a number.
NodeRow Probed(std::string name, std::uint16_t port) {
  NodeRow row;
  row.name = std::move(name);
  row.ip = "127.0.0.1";
  row.port = std::to_string(port);
  return row;
}

// Builds the message text that ParseNodeRows reads. With num left at -1 the count is the size of
// the list, gaps included; any value from 0 up is written as it stands, even when it disagrees
// with the nodes.
std::string Catalogue(const std::vector<Node>& nodes, int num = -1) {
  common::JsonDoc doc;
  doc.SetText("type", "back get_server_info");
  doc.SetText("num", std::to_string(num >= 0 ? num : static_cast<int>(nodes.size())));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The message numbers nodes from 1, so nodes[0] becomes "server_1", "protocol_1" and so on.
    const std::string n = std::to_string(i + 1);
    const Node& node = nodes[i];
    if (node.name.empty()) continue;  // a gap in the numbering
    doc.SetText("server_" + n, node.name);
    doc.SetText("protocol_" + n, node.protocol);
    doc.SetText("open_port_" + n, "10000-20000");
    doc.SetText("natnum_" + n, "3");
    doc.SetText("money_" + n, node.money);
    doc.SetText("resources_" + n, "正常");
    doc.SetText("star_" + n, node.star);
    doc.SetText("mbps_" + n, "100 Mbps");
    doc.SetText("buffer_" + n, "b");
    doc.SetText("ip_" + n, node.ip);
    doc.SetText("port_" + n, node.port);
    doc.SetText("fm_price_" + n, node.fm_price);
    doc.SetText("flow_star_" + n, node.flow_star);
    doc.SetText("domaintxt_" + n, "绑定到 " + node.name);
  }
  return doc.Serialise();
}

std::vector<std::string> Names(const std::vector<NodeRow>& rows) {
  std::vector<std::string> names;
  for (const NodeRow& r : rows) names.push_back(r.name);
  return names;
}

TEST(NodeRowsTest, OnlyPresentNodesOfTheProtocolAreReadWithEveryColumn) {
  // "num" is 4 here while only three nodes exist, so the parser has to step over the missing third
  // one and still reach "server_4".
  const std::string text = Catalogue({{.name = "A"},
                                      {.name = "B", .protocol = "UDP"},
                                      {},  // no "server_3"
                                      {.name = "C", .star = "3", .flow_star = "2", .port = "7"}});
  const std::vector<NodeRow> tcp = ParseNodeRows(text, app::Protocol::kTcp);
  ASSERT_EQ(Names(tcp), (std::vector<std::string>{"A", "C"}));
  const NodeRow& c = tcp[1];
  // Parsing alone already gives a row a waiting text, which stays until SetLatency replaces it.
  EXPECT_EQ(c.latency, "获取中");
  EXPECT_EQ(c.open_port, "10000-20000");
  EXPECT_EQ(c.natnum, "3");
  EXPECT_EQ(c.money, "1.1 元 / GB");
  EXPECT_EQ(c.resources, "正常");
  EXPECT_EQ(c.star, "3");
  EXPECT_EQ(c.mbps, "100 Mbps");
  EXPECT_EQ(c.buffer, "b");
  EXPECT_EQ(c.ip, "127.0.0.1");
  EXPECT_EQ(c.port, "7");
  EXPECT_EQ(c.fm_price, "100 %");
  EXPECT_EQ(c.flow_star, "2");
  // No message key carries this column: it is worked out from the two prices, 1.1 plus 100 % of
  // 1.1 giving 2.2.
  EXPECT_EQ(c.unlimited_price, "2.2 元 / GB");
  EXPECT_EQ(c.domain_hint, "绑定到 C");
  EXPECT_EQ(Names(ParseNodeRows(text, app::Protocol::kUdp)), std::vector<std::string>{"B"});
  EXPECT_TRUE(ParseNodeRows(text, app::Protocol::kHttp).empty());
  EXPECT_TRUE(ParseNodeRows("not json", app::Protocol::kTcp).empty());
  // "num" is the service's word: a huge one costs no more than the cap.
  EXPECT_EQ(ParseNodeRows(Catalogue({{.name = "A"}}, 2000000000), app::Protocol::kTcp).size(), 1u);
}

TEST(NodeRowsTest, MeasuredNodesSortBeforeFailedOnes) {
  // The rows start out of order, so the expected result can only come from the sort.
  std::vector<NodeRow> rows(3);
  rows[0].name = "forty";
  rows[1].name = "twelve";
  rows[2].name = "silent";
  SetLatency(&rows[0], "40");
  SetLatency(&rows[1], "12");
  // "-1" is the probe's text for a failure; it becomes a failure text and not "-1 ms".
  SetLatency(&rows[2], "-1");
  SortByLatency(&rows);
  EXPECT_EQ(Names(rows), (std::vector<std::string>{"twelve", "forty", "silent"}));
  EXPECT_EQ(rows[0].latency, "12 ms");
  EXPECT_EQ(rows[2].latency, "测试失败");
  // The large key puts failed rows last in a plain ascending order: 12, 40, 99999.
  EXPECT_EQ(rows[2].sort_key, 99999);
}

TEST(NodeRowsTest, ListsFollowLevelsAndFreeTraffic) {
  // The rows keep the order of the message, so all[0] is vip3, all[1] free, all[2] base and all[3]
  // vip2. They are never sorted here, which shows that FilterList orders its own result.
  std::vector<NodeRow> all =
      ParseNodeRows(Catalogue({{.name = "vip3", .star = "3"},
                               {.name = "free", .flow_star = "2"},
                               {.name = "base", .star = "1"},
                               {.name = "vip2", .star = "2", .flow_star = "5"}}),
                    app::Protocol::kTcp);
  SetLatency(&all[0], "1");  // the fastest is out of reach of level 2
  SetLatency(&all[1], "30");
  SetLatency(&all[2], "20");
  SetLatency(&all[3], "10");
  // The expected names for an account of level 2, fastest first. The own list drops vip3, whose
  // star 3 is above the level. The free traffic list asks only for a flow_star, so vip2 stays
  // although its 5 is out of reach. The VIP list takes stars above 1, reachable or not.
  struct Case {
    NodeListKind kind;
    std::vector<std::string> names;
  } cases[] = {
      {NodeListKind::kAll, {"vip3", "vip2", "base", "free"}},
      {NodeListKind::kOwn, {"vip2", "base", "free"}},
      {NodeListKind::kFreeTraffic, {"vip2", "free"}},
      {NodeListKind::kVip, {"vip3", "vip2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(FilterList(all, c.kind, 2)), c.names) << static_cast<int>(c.kind);
  }
  EXPECT_EQ(
      NodeSummary(app::Protocol::kTcp, all, 2),
      "当前协议：TCP，在线节点：4 个，自己可用节点：3 个，无限流量节点：2 个，VIP 节点：2 个");
}

TEST(NodeRowsTest, PriceTextsOfAChosenLine) {
  const LineAccount account{2, "10", "20"};
  // A line with fixed port range, hint and star, so that the cases differ only in the three texts
  // that decide the price.
  auto row = [](std::string money, std::string fm_price, std::string flow_star) {
    NodeRow r;
    r.name = "L";
    r.open_port = "10000-20000";
    r.domain_hint = "解析到节点";
    r.money = std::move(money);
    r.fm_price = std::move(fm_price);
    r.flow_star = std::move(flow_star);
    r.star = "1";
    return r;
  };
  // In "free at the level" flow_star 2 is within level 2, so both flow prices fall to 0 while the
  // 50 % surcharge is still named. Without an fm_price the unlimited mode is not offered and its
  // text is empty. Without a money text the line counts as not chosen, whatever its fm_price says.
  struct Case {
    const char* what;
    NodeRow row;
    std::int64_t level;
    std::string limited;
    std::string unlimited;
    bool offered;
  } cases[] = {
      {"priced", row("1.1 元 / GB", "100 %", ""), 2,
       "静态 + 动态模式，10 + 20 Mbps，流量 1.1 元 / GB",
       "不限速模式，额外收费 100 %，流量 2.2 元 / GB", true},
      {"free at the level", row("1.1 元 / GB", "50 %", "2"), 2,
       "静态 + 动态模式，10 + 20 Mbps，流量 0 元 / GB", "不限速模式，额外收费 50 %，流量 0 元 / GB",
       true},
      {"free level not reached", row("0.5 元 / GB", "", "3"), 2,
       "静态 + 动态模式，10 + 20 Mbps，流量 0.5 元 / GB", "", false},
      // Levels compare as numbers, not as texts ("10" < "9" as texts).
      {"level ten", row("2 元 / GB", "", "9"), 10, "静态 + 动态模式，10 + 20 Mbps，流量 0 元 / GB",
       "", false},
      {"no price", row("", "100 %", ""), 2, "映射线路未选择，或不存在", "映射线路未选择，或不存在",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy per case, so a changed level does not reach the checks after the loop, which rely on
    // level 2.
    LineAccount a = account;
    a.group_level = c.level;
    const LineTexts texts = TextsOfLine(&c.row, a, app::Protocol::kTcp);
    EXPECT_EQ(texts.limited, c.limited);
    EXPECT_EQ(texts.unlimited, c.unlimited);
    EXPECT_EQ(texts.unlimited_offered, c.offered);
    EXPECT_EQ(texts.remote_hint, "外网端口填写范围：10000-20000");
  }
  // Star 2 is above the base star 1 and flow_star 1 is within level 2, so both badges are due.
  const NodeRow vip = [&] {
    NodeRow r = row("1 元 / GB", "", "1");
    r.star = "2";
    return r;
  }();
  // For HTTP the hint shows the domain text where TCP shows the port range.
  const LineTexts http = TextsOfLine(&vip, account, app::Protocol::kHttp);
  EXPECT_EQ(http.remote_hint, "外网端口填写范围：解析到节点");
  EXPECT_TRUE(http.vip_badge);
  EXPECT_TRUE(http.free_traffic_badge);
  const LineTexts none = TextsOfLine(nullptr, account, app::Protocol::kTcp);
  EXPECT_EQ(none.limited, "映射线路未选择，或不存在");
  EXPECT_EQ(none.remote_hint, "该协议的映射线路不存在");
  // 0.3 plus 10 % is 0.33; the unit behind the number is carried over.
  EXPECT_EQ(UnlimitedPrice("0.3 元 / GB", "10 %"), "0.33 元 / GB");
}

TEST(MeasureLatencyTest, ProbesRunInParallelUpToThePoolSize) {
  std::vector<NodeRow> rows(30);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].name = "n" + std::to_string(i);
    rows[i].ip = "10.0.0." + std::to_string(i);
    rows[i].port = i == 7 ? "0" : "80";  // no usable port: fails without a probe
  }
  // Guards running, most and probed, since the probe is called from several threads at once.
  std::mutex mutex;
  int running = 0;
  int most = 0;
  std::vector<std::string> probed;
  // Counted outside the mutex by the completion callback, hence atomic.
  std::atomic<int> done{0};
  MeasureLatency(
      &rows,
      [&](const std::string& host, std::uint16_t) {
        {
          std::lock_guard lock(mutex);
          // The count goes up before the comparison, so most is the highest number of probes seen
          // inside at one time.
          most = std::max(most, ++running);
          probed.push_back(host);
        }
        // Long enough for the pool to fill: each probe waits for company.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
          {
            std::lock_guard lock(mutex);
            // Once most has reached 8 later probes pass straight through. The 29 lets the last
            // probes go when no more company can come, and the five seconds end the wait if the
            // pool never fills.
            if (most >= 8 || probed.size() == 29) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The count drops before the probe returns, so the next probe on this thread cannot be
        // taken for a ninth.
        std::lock_guard lock(mutex);
        --running;
        return host == "10.0.0.3" ? std::string("-1") : std::string("5");
      },
      8, [&](std::size_t) { ++done; });
  // Exactly 8 checks both sides: fewer would mean the pool was not filled, more that the bound was
  // broken.
  EXPECT_EQ(most, 8);
  EXPECT_EQ(probed.size(), 29u);
  // The callback runs for every row, including row 7, which is never probed.
  EXPECT_EQ(done.load(), 30);
  EXPECT_EQ(rows[3].latency, "测试失败");
  EXPECT_EQ(rows[7].latency, "测试失败");
  EXPECT_EQ(rows[8].latency, "5 ms");
}

TEST(MeasureLatencyTest, SilentAndClosedNodesFailAndTheListeningOneIsMeasured) {
  using net::test::RawSocket;
  // The holes must live until the measurement ends, as each keeps its port silent only while its
  // sockets are open.
  std::vector<net::test::BlackHole> holes(12);
  std::uint16_t open_port = 0;
  // Nobody accepts on this socket; the system completes the handshake for a listening port by
  // itself, which is all a connect probe needs.
  const RawSocket open = RawSocket::Bound(SOCK_STREAM, true, &open_port);
  // Bound but not listening: the port refuses at once and stays ours.
  std::uint16_t closed_port = 0;
  const RawSocket closed = RawSocket::Bound(SOCK_STREAM, false, &closed_port);

  std::vector<NodeRow> rows;
  for (const net::test::BlackHole& hole : holes) {
    rows.push_back(Probed("silent", hole.port()));
  }
  rows.push_back(Probed("closed", closed_port));
  rows.push_back(Probed("open", open_port));
  // A pool of 16 is wider than the 14 rows, so the twelve silent nodes can wait out their
  // time-outs together and not one after another.
  MeasureLatency(
      &rows,
      [](const std::string& host, std::uint16_t port) {
        return control::ProbeTcpConnect(host, port, 300);
      },
      16);
  // Stops before the last row, the open one, which is checked separately below.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    EXPECT_EQ(rows[i].latency, "测试失败") << rows[i].name << " " << rows[i].port;
  }
  EXPECT_NE(rows.back().latency, "测试失败");
  EXPECT_LT(rows.back().sort_key, kFailedSortKey);
}

}  // namespace
}  // namespace portlyn::mapping
