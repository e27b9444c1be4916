// Visitors reach a local TCP service through the reference service's node and the
// client, for TCP mappings and for HTTP mappings routed by Host on the node's HTTP
// port: bytes both ways with every transform, PROXY headers, a refusing local
// service and the connection-log lines.
#include <gtest/gtest.h>

#include <regex>

#include "engine/engine_texts.h"
#include "relay_e2e/relay_world.h"

namespace portlyn::relay_e2e {
namespace {

// Each visitor request: the body, and for HTTP the head before it.
std::string Request(const RunningMapping& m, const std::string& body) {
  if (m.domain.empty()) return body;
  return "POST /echo HTTP/1.1\r\nHost: " + m.domain +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct StreamCase {
  const char* protocol;
  bool compress;
  bool encrypt;
};

class StreamTest : public RelayWorld, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, BytesBothWaysByteForByte) {
  const StreamCase& tc = GetParam();
  LocalTcpService local;
  MappingParams params;
  params.protocol = tc.protocol;
  params.compress = tc.compress;
  params.encrypt = tc.encrypt;
  params.local_port = local.port();
  if (params.protocol == "HTTP") params.domain = "stream.relay.test";
  RunningMapping m = Start(params);
  ASSERT_TRUE(m.ok());

  // Two visitors at once, each with its own bytes, so the pairs cannot mix.
  constexpr std::size_t kBytes = 3u << 20;
  std::string requests[2] = {Request(m, TestBytes(kBytes, 11)), Request(m, TestBytes(kBytes, 22))};
  StreamVisitor visitors[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(visitors[i].Connect(m.public_port));
    visitors[i].SendAsync(requests[i]);
  }
  for (int i = 0; i < 2; ++i) {
    std::string back = visitors[i].Read(requests[i].size());
    EXPECT_TRUE(visitors[i].JoinSender());
    ASSERT_EQ(back.size(), requests[i].size()) << "visitor " << i;
    EXPECT_EQ(Checksum(back), Checksum(requests[i])) << "visitor " << i;
  }
  // The local service took in exactly what each visitor sent.
  ASSERT_EQ(local.Count(), 2u);
  std::uint64_t got[2] = {Checksum(local.Received(0)), Checksum(local.Received(1))};
  std::uint64_t sent[2] = {Checksum(requests[0]), Checksum(requests[1])};
  EXPECT_TRUE((got[0] == sent[0] && got[1] == sent[1]) || (got[0] == sent[1] && got[1] == sent[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Transforms, StreamTest,
    ::testing::Values(StreamCase{"TCP", false, false}, StreamCase{"TCP", true, false},
                      StreamCase{"TCP", false, true}, StreamCase{"TCP", true, true},
                      StreamCase{"HTTP", false, false}, StreamCase{"HTTP", true, false},
                      StreamCase{"HTTP", false, true}, StreamCase{"HTTP", true, true}),
    [](const auto& param_info) {
      return std::string(param_info.param.protocol) +
             (param_info.param.compress ? "Compressed" : "") +
             (param_info.param.encrypt ? "Encrypted" : "") +
             (!param_info.param.compress && !param_info.param.encrypt ? "Plain" : "");
    });

class TcpRelayE2eTest : public RelayWorld {};

// A run of one byte value from the local service crosses compressed: the visitor
// gets it whole and the compression balance falls by nearly its size.
TEST_F(TcpRelayE2eTest, CompressedRunSavesNearlyItsSize) {
  LocalTcpService local(LocalTcpService::Mode::kSink);
  MappingParams params;
  params.compress = true;
  params.local_port = local.port();
  RunningMapping m = Start(params);
  ASSERT_TRUE(m.ok());
  StreamVisitor v;
  ASSERT_TRUE(v.Connect(m.public_port));
  ASSERT_TRUE(v.Send("hi"));
  ASSERT_TRUE(WaitUntil([&] { return local.ReceivedSize(0) == 2; }));
  const std::string key = "compressflow=" + m.token;
  const std::int64_t before = common::TextToInt(store().Get(key));
  const std::string run(1000, 'z');
  ASSERT_TRUE(local.Send(0, run));
  EXPECT_EQ(v.Read(run.size()), run);
  // The counters follow the send: wait for them.
  std::int64_t saved = 0;
  EXPECT_TRUE(WaitUntil([&] {
    saved = before - common::TextToInt(store().Get(key));
    return saved > 950;
  })) << saved;
  EXPECT_LT(saved, 1000);
}

std::string ProxyV2(std::uint16_t local_port) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += '\x21';  // version 2, PROXY
  h += '\x11';  // TCP over IPv4
  h += std::string("\x00\x0c", 2);
  h += std::string("\xcb\x00\x71\x07", 4);  // 203.0.113.7
  h += std::string("\x7f\x00\x00\x01", 4);  // 127.0.0.1
  h += std::string("\xc7\x38", 2);          // 51000
  h += static_cast<char>(local_port >> 8);
  h += static_cast<char>(local_port & 0xff);
  return h;
}

struct ProxyCase {
  const char* protocol;
  int version;
};

class ProxyTest : public RelayWorld, public ::testing::WithParamInterface<ProxyCase> {};

// The local service sees the announced visitor address in a header before the first
// chunk, and nothing added to later chunks.
TEST_P(ProxyTest, HeaderThenPayloadOnlyOnce) {
  const ProxyCase& tc = GetParam();
  LocalTcpService local(LocalTcpService::Mode::kSink);
  MappingParams params;
  params.protocol = tc.protocol;
  params.advanced = "-pp=" + std::to_string(tc.version);
  params.local_port = local.port();
  if (params.protocol == "HTTP") params.domain = "proxy.relay.test";
  RunningMapping m = Start(params);
  ASSERT_TRUE(m.ok());
  service().OverrideNextVisitorAddress(MappingId(m), "203.0.113.7", 51000);

  const std::string header = tc.version == 2 ? ProxyV2(local.port())
                                             : "PROXY TCP4 203.0.113.7 127.0.0.1 51000 " +
                                                   std::to_string(local.port()) + "\r\n";
  const std::string first = Request(m, "first chunk");
  const std::string second = "second chunk";
  StreamVisitor v;
  ASSERT_TRUE(v.Connect(m.public_port));
  ASSERT_TRUE(v.Send(first));
  ASSERT_TRUE(WaitUntil([&] { return local.ReceivedSize(0) >= header.size() + first.size(); }));
  ASSERT_TRUE(v.Send(second));
  const std::string expected = header + first + second;
  ASSERT_TRUE(WaitUntil([&] { return local.ReceivedSize(0) >= expected.size(); }));
  EXPECT_EQ(local.Received(0), expected);
  if (tc.version == 2) {
    EXPECT_EQ(header.size(), 28u);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ProxyTest,
                         ::testing::Values(ProxyCase{"TCP", 1}, ProxyCase{"TCP", 2},
                                           ProxyCase{"HTTP", 1}, ProxyCase{"HTTP", 2}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.protocol) + "V" +
                                  std::to_string(param_info.param.version);
                         });

// "yyyy-MM-dd hh:mm:ss   -   TCP   -   [ID] " + text.
std::regex LinePattern(const std::string& kind, const std::string& text) {
  return std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}   -   )" + kind +
                    R"(   -   \[(\d+)\] )" + text + "$");
}

TEST_F(TcpRelayE2eTest, RefusingLocalServiceIsLoggedAndClosesTheVisitor) {
  // A port bound but never listened on refuses every connection, and no other test
  // can take it meanwhile.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
  MappingParams params;
  params.local_port = ntohs(a.sin_port);
  RunningMapping m = Start(params);
  ASSERT_TRUE(m.ok());
  StreamVisitor v;
  ASSERT_TRUE(v.Connect(m.public_port));
  EXPECT_TRUE(v.WaitClosed());

  const std::string failed = WaitLogLine(m, "连接本地服务器失败！");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      failed, match, LinePattern("TCP", "连接本地服务器失败！（请检测局域网地址、端口）")))
      << failed;
  const std::string id = match[1];
  const std::string exit = WaitLogLine(m, "[" + id + "] 远程客户已退出");
  EXPECT_TRUE(std::regex_match(
      exit,
      LinePattern("TCP", "远程客户已退出，在线时长：0d 0h 0m \\d+s，接收流量：0 B，发送流量：0 B")))
      << exit;
  // The failure comes first.
  auto lines = LogLines(m);
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l); };
  EXPECT_LT(at(failed), at(exit));
  ::close(closed);
}

TEST_F(TcpRelayE2eTest, ExitLineOfANormalVisitorCarriesItsTraffic) {
  LocalTcpService local;
  MappingParams params;
  params.local_port = local.port();
  RunningMapping m = Start(params);
  ASSERT_TRUE(m.ok());
  StreamVisitor v;
  ASSERT_TRUE(v.Connect(m.public_port));
  const std::string bytes = TestBytes(5000, 3);
  ASSERT_TRUE(v.Send(bytes));
  ASSERT_EQ(v.Read(bytes.size()), bytes);
  ASSERT_TRUE(local.Send(0, std::string(1000, 'k')));
  ASSERT_EQ(v.Read(1000), std::string(1000, 'k'));
  v.Close();
  const std::string exit = WaitLogLine(m, "远程客户已退出");
  const std::string received = engine::ByteText(5000);
  const std::string sent = engine::ByteText(6000);
  EXPECT_TRUE(std::regex_match(
      exit, LinePattern("TCP", "远程客户已退出，在线时长：0d 0h 0m \\d+s，接收流量：" + received +
                                   "，发送流量：" + sent)))
      << exit;
  EXPECT_FALSE(WaitLogLine(m, "连接本地服务器成功！").empty());
}

// A crowd of visitors at once, more than the node would keep waiting for the
// opening of their sealed visitor ids by default: every one is relayed.
TEST_F(TcpRelayE2eTest, ACrowdOfVisitorsAtOnceIsRelayedWhole) {
  LocalTcpService local;
  MappingParams params;
  params.local_port = local.port();
  RunningMapping m = Start(params);
  ASSERT_TRUE(m.ok());
  constexpr int kVisitors = 400;
  std::vector<StreamVisitor> visitors(kVisitors);
  for (int i = 0; i < kVisitors; ++i) {
    ASSERT_TRUE(visitors[i].Connect(m.public_port)) << i;
    ASSERT_TRUE(visitors[i].Send("x")) << i;
  }
  int echoed = 0;
  for (int i = 0; i < kVisitors; ++i) echoed += visitors[i].Read(1) == "x";
  EXPECT_EQ(echoed, kVisitors);
}

}  // namespace
}  // namespace portlyn::relay_e2e
