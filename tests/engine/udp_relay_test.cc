// The UDP relay end to end on loopback: the fake node, the engine and a local UDP
// service; one local UDP client per identified visitor.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "engine_test_util.h"

namespace portlyn::engine {
namespace {

using common::TextToInt;
using net::test::ThreadCount;
using test::Harness;
using test::LocalUdpService;
using test::StartParams;
using test::WaitUntil;

std::string Datagram(int visitor, int size) {
  std::string d(static_cast<std::size_t>(size), '\0');
  for (int i = 0; i < size; ++i)
    d[static_cast<std::size_t>(i)] = static_cast<char>(visitor * 31 + size + i);
  return d;
}

int OpenFds() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

struct UdpCase {
  bool compress;
  const char* key;
};

class UdpRelayTest : public ::testing::TestWithParam<UdpCase> {};

TEST_P(UdpRelayTest, DatagramsWholeAndInOrderPerVisitor) {
  TransformSettings t;
  t.compress = GetParam().compress;
  t.key = GetParam().key;
  Harness h(t);
  LocalUdpService local;
  StartParams s;
  s.protocol = "UDP";
  s.local_port = local.port();
  s.compress = t.compress;
  s.key = t.key;
  h.Start(s);
  EXPECT_EQ(h.store.Get("aid2=tok-1"), "");
  constexpr int kVisitors = 3;
  constexpr int kLargest = 1432;
  constexpr int kWindow = 48;
  std::vector<net::ConnId> links;
  for (int v = 0; v < kVisitors; ++v) {
    links.push_back(h.Join(s, "wid-udp-" + std::to_string(v)));
    ASSERT_NE(links.back(), 0u);
  }
  std::int64_t plain_total = 0;
  for (int size = 1; size <= kLargest; ++size) {
    for (int v = 0; v < kVisitors; ++v) {
      ASSERT_TRUE(h.node.SendPayload(links[v], Datagram(v, size)));
      plain_total += size;
    }
    if (size > kWindow) {
      for (int v = 0; v < kVisitors; ++v) {
        ASSERT_TRUE(WaitUntil([&] {
          return h.node.PackCount(links[v]) >= static_cast<std::size_t>(size - kWindow);
        }));
      }
    }
  }
  for (int v = 0; v < kVisitors; ++v) {
    ASSERT_TRUE(WaitUntil([&] { return h.node.PackCount(links[v]) == kLargest; }));
    std::vector<std::string> back = h.node.DecodedPacks(links[v]);
    ASSERT_EQ(back.size(), static_cast<std::size_t>(kLargest));
    for (int size = 1; size <= kLargest; ++size) {
      ASSERT_EQ(back[static_cast<std::size_t>(size - 1)], Datagram(v, size)) << "visitor " << v;
    }
  }
  // The local service saw each visitor from its own port, in order.
  auto seen = local.Datagrams();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kVisitors));
  for (auto& [port, list] : seen) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kLargest));
    int v = -1;
    for (int k = 0; k < kVisitors; ++k) {
      if (list[0] == Datagram(k, 1)) v = k;
    }
    ASSERT_GE(v, 0);
    for (int size = 1; size <= kLargest; ++size) {
      ASSERT_EQ(list[static_cast<std::size_t>(size - 1)], Datagram(v, size));
    }
  }
  // UDP counts datagram sizes before the transforms in both directions.
  EXPECT_EQ(TextToInt(h.store.Get("upflow=tok-1")), plain_total);
  auto rows = h.engine->Visitors("tok-1");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kVisitors));
  for (const auto& r : rows) EXPECT_EQ(r.sent_bytes, plain_total / kVisitors);
  EXPECT_EQ(h.KeysWith("udp_agent_socket").size(), static_cast<std::size_t>(kVisitors));
  EXPECT_EQ(h.KeysWith("udp_node_socket").size(), static_cast<std::size_t>(kVisitors));
}

INSTANTIATE_TEST_SUITE_P(Transforms, UdpRelayTest,
                         ::testing::Values(UdpCase{false, ""}, UdpCase{true, ""},
                                           UdpCase{false, "0123456789abcdef"},
                                           UdpCase{true, "0123456789abcdef"}));

class UdpProxyTest : public ::testing::TestWithParam<int> {};

TEST_P(UdpProxyTest, HeaderIsADatagramOfItsOwn) {
  const int version = GetParam();
  Harness h;
  LocalUdpService local;
  StartParams s;
  s.protocol = "UDP";
  s.local_port = local.port();
  s.options = "-pp=" + std::to_string(version);
  h.Start(s);
  net::ConnId link = h.Join(s, "wid-pp");
  ASSERT_NE(link, 0u);
  // The first datagrams come in one read: the header goes once, before them.
  ASSERT_TRUE(h.node.SendPayloads(link, {"hello", "you", "there"}));
  ASSERT_TRUE(WaitUntil([&] { return h.node.PackCount(link) == 4; }));
  ASSERT_TRUE(h.node.SendPayload(link, "again"));
  ASSERT_TRUE(WaitUntil([&] { return h.node.PackCount(link) == 5; }));
  auto seen = local.Datagrams();
  ASSERT_EQ(seen.size(), 1u);
  const auto& list = seen.begin()->second;
  ASSERT_EQ(list.size(), 5u);
  if (version == 1) {
    EXPECT_EQ(list[0],
              "PROXY UDP4 203.0.113.7 127.0.0.1 51000 " + std::to_string(local.port()) + "\r\n");
  } else {
    ASSERT_EQ(list[0].size(), 28u);
    EXPECT_EQ(list[0][12], 0x21);
    EXPECT_EQ(list[0][13], 0x12);
    const unsigned char addrs[] = {0xCB, 0x00, 0x71, 0x07, 0x7F, 0x00, 0x00, 0x01, 0xC7, 0x38};
    EXPECT_EQ(list[0].substr(16, 10),
              std::string(reinterpret_cast<const char*>(addrs), sizeof addrs));
    EXPECT_EQ(
        static_cast<unsigned char>(list[0][26]) * 256 + static_cast<unsigned char>(list[0][27]),
        local.port());
  }
  EXPECT_EQ(list[1], "hello");
  EXPECT_EQ(list[2], "you");
  EXPECT_EQ(list[3], "there");
  EXPECT_EQ(list[4], "again");
}

INSTANTIATE_TEST_SUITE_P(Versions, UdpProxyTest, ::testing::Values(1, 2));

TEST(UdpRelayEndTest, ClosedLinkReleasesItsClient) {
  Harness h;
  LocalUdpService local;
  StartParams s;
  s.protocol = "UDP";
  s.local_port = local.port();
  h.Start(s);
  // A first visitor stays: the agents' own descriptors exist from then on.
  ASSERT_NE(h.Join(s, "wid-stays"), 0u);
  // Its UDP client opens once the link is identified, which may follow the join.
  ASSERT_TRUE(WaitUntil([&] { return h.KeysWith("udp_").size() == 3u; }));
  const int baseline = OpenFds();
  net::ConnId link = h.Join(s, "wid-fd");
  ASSERT_NE(link, 0u);
  ASSERT_TRUE(h.node.SendPayload(link, std::string(1000, 'u')));
  ASSERT_TRUE(WaitUntil([&] { return h.node.PackCount(link) == 1; }));
  EXPECT_GT(OpenFds(), baseline);
  const std::string id = std::to_string(h.engine->Visitors("tok-1").at(1).id);
  h.node.agent().Disconnect(link);
  // The online time depends on how long the join took on a busy machine.
  const std::string exit = h.logs.WaitForPrefix("[" + id + "] 远程客户已退出，在线时长：0d 0h 0m ");
  EXPECT_TRUE(exit.ends_with("s，接收流量：1000 B，发送流量：1000 B")) << exit;
  ASSERT_TRUE(WaitUntil([&] { return h.engine->Visitors("tok-1").size() == 1u; }));
  EXPECT_EQ(h.KeysWith("udp_").size(), 3u);  // the staying visitor's
  EXPECT_EQ(h.KeysWith("con_").size(), 4u);
  // The client goes 500 ms after the link: no descriptor is left open.
  ASSERT_TRUE(WaitUntil([&] { return OpenFds() == baseline; })) << OpenFds() << " vs " << baseline;
  for (const auto& line : h.logs.Lines()) EXPECT_EQ(line.kind, "UDP");
}

// A node's pack that inflates past the cap ends its visitor; the datagrams read
// with it before it still reach the local service, the ones after it do not.
TEST(UdpRelayEndTest, PackInflatingPastTheCapEndsTheVisitorInABatch) {
  TransformSettings t;
  t.compress = true;
  Harness h(t);
  LocalUdpService local;
  StartParams s;
  s.protocol = "UDP";
  s.local_port = local.port();
  s.compress = true;
  h.Start(s);
  net::ConnId link = h.Join(s, "wid-bomb");
  ASSERT_NE(link, 0u);
  ASSERT_TRUE(WaitUntil([&] { return h.KeysWith("udp_").size() == 3u; }));
  ASSERT_TRUE(
      h.node.SendPayloads(link, {"before", std::string(kMaxInflatedPack + 1, 'z'), "after"}));
  ASSERT_TRUE(h.node.WaitClosed(link));
  ASSERT_TRUE(WaitUntil([&] { return local.Count() >= 1; }));
  auto seen = local.Datagrams();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->second, std::vector<std::string>{"before"});
}

// A VPN carried through a UDP mapping sends datagrams above 1432 bytes: every size up
// to the largest UDP payload goes through whole, both ways, to an IPv4 or an IPv6
// local service.
TEST(UdpRelayEndTest, LargeDatagramsBothWaysToIpv4AndIpv6Services) {
  struct Case {
    int family;
    const char* local_ip;
  };
  const std::size_t sizes[] = {1433, 1450, 9000, 65507};
  for (const Case& c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1"}}) {
    SCOPED_TRACE(c.local_ip);
    Harness h;
    LocalUdpService local(true, c.family);
    StartParams s;
    s.protocol = "UDP";
    s.local_ip = c.local_ip;
    s.local_port = local.port();
    h.Start(s);
    net::ConnId link = h.Join(s, "wid-large");
    ASSERT_NE(link, 0u);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      ASSERT_TRUE(
          h.node.SendPayload(link, Datagram(static_cast<int>(i), static_cast<int>(sizes[i]))));
      ASSERT_TRUE(WaitUntil([&] { return h.node.PackCount(link) == i + 1; })) << sizes[i];
      total += static_cast<std::int64_t>(sizes[i]);
    }
    const std::vector<std::string> back = h.node.DecodedPacks(link);
    ASSERT_EQ(back.size(), std::size(sizes));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      EXPECT_EQ(back[i], Datagram(static_cast<int>(i), static_cast<int>(sizes[i]))) << sizes[i];
    }
    const auto seen = local.Datagrams();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen.begin()->second.size(), std::size(sizes));
    // The counters follow the sends.
    EXPECT_TRUE(WaitUntil([&] {
      return TextToInt(h.store.Get("upflow=tok-1")) == total &&
             TextToInt(h.store.Get("downflow=tok-1")) == total;
    })) << h.store.Get("upflow=tok-1")
        << " " << h.store.Get("downflow=tok-1");
    for (const std::string& text : h.logs.Texts()) {
      EXPECT_EQ(text.find("连接本地服务器失败"), std::string::npos) << text;
    }
  }
}

// Visitors' clients wait on the engine's pool: no thread is started per visitor,
// nor to release the clients of closing visitors.
TEST(UdpRelayEndTest, VisitorsStartNoThreadEach) {
  Harness h;
  LocalUdpService local;
  StartParams s;
  s.protocol = "UDP";
  s.local_port = local.port();
  h.Start(s);
  // The first visitor brings whatever the instance starts once.
  std::vector<net::ConnId> links{h.Join(s, "wid-first")};
  ASSERT_NE(links.back(), 0u);
  ASSERT_TRUE(h.node.SendPayload(links.back(), "ping"));
  ASSERT_TRUE(WaitUntil([&] { return h.node.PackCount(links.back()) == 1; }));
  const int before = ThreadCount();
  constexpr int kVisitors = 40;
  for (int v = 1; v < kVisitors; ++v) {
    links.push_back(h.Join(s, "wid-many-" + std::to_string(v)));
    ASSERT_NE(links.back(), 0u);
  }
  ASSERT_TRUE(WaitUntil([&] { return h.KeysWith("udp_agent_socket").size() == kVisitors; }));
  // Every visitor's datagram goes out and its answer comes back.
  for (net::ConnId link : links) ASSERT_TRUE(h.node.SendPayload(link, "ping"));
  for (net::ConnId link : links) {
    ASSERT_TRUE(WaitUntil([&] { return h.node.PackCount(link) >= 1; }));
  }
  EXPECT_EQ(ThreadCount(), before);
  // The clients are released 500 ms later by a timer on the same pool: each visitor
  // gives back its two link ends and its client's socket.
  const int fds_before = OpenFds();
  for (net::ConnId link : links) h.node.agent().Disconnect(link);
  int most = before;
  ASSERT_TRUE(WaitUntil([&] {
    most = std::max(most, ThreadCount());
    return h.KeysWith("udp_").empty() && OpenFds() + 3 * kVisitors <= fds_before;
  }));
  EXPECT_EQ(most, before);
}

TEST(UdpRelayEndTest, UnidentifiedLinkGetsNoClient) {
  Harness h;
  LocalUdpService local;
  StartParams s;
  s.protocol = "UDP";
  s.local_port = local.port();
  h.Start(s);
  h.engine->OnVisitorAnnounced(7, h.Visitor(s, ""));  // nothing to identify with
  std::string line = h.logs.WaitForPrefix("[");
  const std::string id = line.substr(1, line.find(']') - 1);
  ASSERT_TRUE(h.logs.WaitFor("[" + id + "] 获取本地内存数据失败，请重新启动映射！"));
  ASSERT_TRUE(WaitUntil([&] { return h.node.Unidentified().size() == 1; }));
  net::ConnId bare = h.node.Unidentified()[0];
  EXPECT_TRUE(h.KeysWith("udp_").empty());
  ASSERT_TRUE(h.node.SendPayload(bare, "dropped"));
  // Counted, but not sent anywhere.
  ASSERT_TRUE(WaitUntil([&] { return h.store.Get("downflow=tok-1") == "7"; }));
  net::ConnId link = h.Join(s, "wid-ok");
  ASSERT_TRUE(h.node.SendPayload(link, "kept"));
  ASSERT_TRUE(WaitUntil([&] { return h.node.PackCount(link) == 1; }));
  EXPECT_EQ(local.Count(), 1u);
}

TEST(UdpRelayEndTest, UnreachableServiceIsLoggedOnce) {
  Harness h;
  std::uint16_t closed_port = 0;
  {
    LocalUdpService gone(false);
    closed_port = gone.port();
  }
  StartParams s;
  s.protocol = "UDP";
  s.local_port = closed_port;
  h.Start(s);
  net::ConnId link = h.Join(s, "wid-unreach");
  ASSERT_NE(link, 0u);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(h.node.SendPayload(link, "probe"));
    ASSERT_TRUE(
        WaitUntil([&] { return h.store.Get("downflow=tok-1") == std::to_string(5 * (i + 1)); }));
  }
  std::string line = h.logs.WaitForPrefix("[");
  const std::string id = line.substr(1, line.find(']') - 1);
  const std::string refused =
      "[" + id + "] 本地服务器端口不可达！（请检测局域网地址、端口，数据将继续发送）";
  ASSERT_TRUE(h.logs.WaitFor(refused));
  int count = 0;
  for (const auto& t : h.logs.Texts()) count += t == refused;
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace portlyn::engine
