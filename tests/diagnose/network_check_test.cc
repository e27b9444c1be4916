// The network check against loopback: listening ports, closed ports and a name
// that does not resolve, then the hop lines of a running mapping of the real service.
#include "control/network_check.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/net/tcp_agent.h"
#include "control/latency_probe.h"
#include "diagnose/self_check_world.h"

namespace portlyn::diagnose {
namespace {

using control::NetworkCheck;
using control::NetworkCheckOptions;

// A TCP probe only: an ICMP echo to a loopback address answers whatever the port.
std::string TcpProbe(const std::string& host, std::uint16_t port) {
  return control::ProbeTcpConnect(host, port);
}

NetworkCheckOptions WithProbe(std::function<std::string(const std::string&, std::uint16_t)> probe) {
  NetworkCheckOptions options;
  options.probe = std::move(probe);
  return options;
}

// The same probe placed one level deeper, in options.network, for tests that log in through
// SelfCheckWorld and not through Probed.
engine::SelfCheckOptions ChecksWithProbe(
    std::function<std::string(const std::string&, std::uint16_t)> probe) {
  engine::SelfCheckOptions options;
  options.network.probe = std::move(probe);
  return options;
}

class Listener {
 public:
  Listener() : agent_(false, net::Options{.threads = 1}, net::Handlers{}) {
    agent_.Start();
    // Port 0 lets the system choose a free port, so the real number is known only from Listen's
    // result. The handlers are empty because a TCP probe needs no more than an accepted
    // connection.
    port_ = agent_.Listen("127.0.0.1", 0);
  }
  ~Listener() { agent_.Stop(); }
  std::uint16_t port() const { return port_; }

 private:
  net::TcpAgent agent_;
  std::uint16_t port_ = 0;
};

// A client with the network check added as a component. Member order matters: destruction runs
// backwards, so the client goes before the front end it refers to and before the directory it runs
// in.
struct Probed {
  app::testing::TempDir dir;
  RecordingFrontEnd front_end;
  std::unique_ptr<app::Client> client;
  NetworkCheck* check = nullptr;

  // The two addresses travel by different ways: the service through the client options, the public
  // site through portlyn.ini, which is written before the client is constructed.
  Probed(const std::string& site, const std::string& service, NetworkCheckOptions options) {
    app::ClientOptions o;
    o.run_dir = dir.path() / "run";
    o.autostart_dir = dir.path() / "autostart";
    o.desktop_dir = dir.path() / "desktop";
    o.service.server = service;
    std::filesystem::create_directories(o.run_dir);
    app::testing::WriteFile(o.run_dir / "portlyn.ini", "[服务设置]\n网络诊断地址=" + site + "\n");
    client = std::make_unique<app::Client>(std::move(o), front_end);
    front_end.Attach(client.get());
    // The client takes ownership, so this pointer is valid only as long as the client lives. The
    // cast relies on AddComponent handing back the component just passed in.
    check = static_cast<NetworkCheck*>(
        client->AddComponent(std::make_unique<NetworkCheck>(*client, std::move(options))));
    // An ASSERT cannot be used in a constructor, so a failed start is recorded here and the test
    // body still runs.
    EXPECT_EQ(client->Start(), app::Client::StartResult::kRunning);
  }
};

TEST(NetworkCheckTest, EachVerdictFromListeningClosedAndUnknownAddresses) {
  Listener site;
  Listener service;
  const std::string open_site = "127.0.0.1:" + std::to_string(site.port());
  const std::string open_service = "127.0.0.1:" + std::to_string(service.port());
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  // The .invalid domain is reserved and does not resolve, so no outside name server can change the
  // result.
  const std::string unknown = "name.invalid:80";
  // The words stand for: site resolved, site reached, service resolved, service reached. A literal
  // address counts as resolved, so a closed port gives "正常 异常". A service that answers gives the
  // normal verdict even when the site is closed, but an unresolved site turns it into the DNS
  // verdict.
  struct Case {
    std::string site;
    std::string service;
    const char* items;  // the four items' words
    const char* verdict;
  } cases[] = {
      {unknown, unknown, "异常 异常 异常 异常", "根据上述结果判断，未知原因"},
      {unknown, open_service, "异常 异常 正常 正常", "根据上述结果判断，DNS 异常"},
      {closed, closed, "正常 异常 正常 异常", "根据上述结果判断，网络异常"},
      {open_site, closed, "正常 正常 正常 异常", "根据上述结果判断，终端异常"},
      {open_site, open_service, "正常 正常 正常 正常", "网络环境正常"},
      {closed, open_service, "正常 异常 正常 正常", "网络环境正常"},  // a filtered network
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site + " / " + c.service);
    // Each case gets a fresh client, so its count of finished checks starts at 0 and one check
    // brings it to 1.
    Probed p(c.site, c.service, WithProbe(&TcpProbe));
    ASSERT_TRUE(p.check->StartCheck());
    const control::NetworkCheckView view = p.check->WaitFinished(0, support::kDeadline);
    ASSERT_EQ(view.finished, 1u);
    ASSERT_TRUE(view.last.has_value());
    const control::NetworkReport& r = *view.last;
    EXPECT_EQ(r.verdict, c.verdict);
    // Rebuilds the four words from the report's raw fields: an empty address means the name did
    // not resolve, and a probe of "-1" means no connection.
    std::string items;
    for (const char* word :
         {r.public_address.empty() ? "异常" : "正常", r.public_probe == "-1" ? "异常" : "正常",
          r.service_address.empty() ? "异常" : "正常", r.service_probe == "-1" ? "异常" : "正常"}) {
      items += std::string(items.empty() ? "" : " ") + word;
    }
    EXPECT_EQ(items, c.items);
    // The report as the notice shows it: CR LF, the two rules, the items in order.
    const std::string rule = "——————————————————————";
    // Odd items tell whether a name resolved and ignore the probe; even items tell the latency and
    // ignore the flag. A probe of "12" gives "正常，延迟 12 ms", and "-1" gives "异常".
    auto item = [&](int n, const std::string& probe, bool named) {
      if (n % 2 == 1) return std::string(named ? "正常" : "异常");
      return probe == "-1" ? std::string("异常") : "正常，延迟 " + probe + " ms";
    };
    const std::string expected = "环境诊断结果如下：\r\n" + rule + "\r\n 1. 访问百度情况：" +
                                 item(1, "", !r.public_address.empty()) + "\r\n 2. 本机联网情况：" +
                                 item(2, r.public_probe, true) + "\r\n 3. 解析终端域名：" +
                                 item(3, "", !r.service_address.empty()) +
                                 "\r\n 4. 访问终端情况：" + item(4, r.service_probe, true) +
                                 "\r\n" + rule + "\r\n " + c.verdict;
    EXPECT_EQ(r.text, expected);
    // The notice may reach the front end after WaitFinished has returned, so it is waited for
    // before it is read.
    ASSERT_TRUE(WaitFor([&] { return p.front_end.notices().size() == 1; }));
    EXPECT_EQ(p.front_end.notices()[0], expected);
    EXPECT_EQ(p.check->view().caption, "网络检测");
  }
}

TEST(NetworkCheckTest, ASecondClickWhileCheckingStartsNothing) {
  Listener service;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  int probes = 0;
  NetworkCheckOptions options;
  // Holds each probe until the test releases it, so the check is surely still running when the
  // busy state and the second click are tested. The lambda refers to locals declared before the
  // client, which therefore outlive it.
  options.probe = [&](const std::string& host, std::uint16_t port) {
    std::unique_lock lock(mutex);
    ++probes;
    // Waiting gives up the mutex, so another probe can enter and be counted, and the test can take
    // the lock to set the flag.
    cv.wait(lock, [&] { return release; });
    return TcpProbe(host, port);
  };
  const std::string address = "127.0.0.1:" + std::to_string(service.port());
  Probed p(address, address, std::move(options));
  ASSERT_TRUE(p.check->StartCheck());
  EXPECT_EQ(p.check->view().caption, "正在检测");
  EXPECT_TRUE(p.check->view().busy);
  EXPECT_FALSE(p.check->StartCheck());  // the double click
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so a probe cannot miss the wake-up between testing the flag and going
    // to sleep. It stays true, so the later check does not block.
    release = true;
  }
  cv.notify_all();
  const control::NetworkCheckView view = p.check->WaitFinished(0, support::kDeadline);
  ASSERT_EQ(view.finished, 1u);
  EXPECT_EQ(view.caption, "网络检测");
  EXPECT_FALSE(view.busy);
  ASSERT_TRUE(WaitFor([&] { return p.front_end.notices().size() == 1; }));
  {
    std::lock_guard lock(mutex);
    // Site and service share one address but are probed separately. Had the second click started a
    // check too, the count would head for 4.
    EXPECT_EQ(probes, 2);  // one check: the public site and the service
  }
  EXPECT_TRUE(p.check->StartCheck());  // idle again: the next click checks again
  // The first argument is the number of finished checks already seen: 0 waited for the first one,
  // 1 waits for the second.
  EXPECT_EQ(p.check->WaitFinished(1, support::kDeadline).finished, 2u);
}

class HopLinesTest : public SelfCheckWorld {};

TEST_F(HopLinesTest, ARunningMappingsNodeLinkAndPublicPort) {
  LocalTcpService local;
  const std::string nnid = AddServerMapping("web", "TCP", "black_", local.port());
  StartAndLogin(ChecksWithProbe(&TcpProbe));
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); }));

  // Measure returns the report directly, without the StartCheck and WaitFinished pair. The mapping
  // has to be running by now, or it would have no public address to probe.
  control::NetworkReport report = parts_.network_check->Measure();
  EXPECT_EQ(report.verdict, "网络环境正常");  // the public site is this machine's too
  ASSERT_EQ(report.hops.size(), 1u);
  EXPECT_TRUE(report.hops[0].link_up);
  EXPECT_EQ(report.hops[0].address, Address(nnid));
  ASSERT_TRUE(report.hops[0].public_ms.has_value());
  EXPECT_EQ(report.hops[0].text.rfind("映射 web：节点连接正常，公网端口响应正常，延迟 ", 0), 0u);
  // Hop lines come after the verdict, each on a line of its own with a leading space.
  EXPECT_NE(report.text.find("\r\n 网络环境正常\r\n 映射 web：节点连接正常，公网端口响应正常"),
            std::string::npos);

  // The public port no longer answers (as behind a firewall) while the link stands.
  const std::string token = State(mapping::kNatToken, nnid);
  // Only the stored public port is replaced. The next Measure probes the closed port, while the
  // mapping and its node link are left untouched.
  client_->store().Put("pubport=" + token, std::to_string(ClosedPort()));
  report = parts_.network_check->Measure();
  ASSERT_EQ(report.hops.size(), 1u);
  EXPECT_TRUE(report.hops[0].link_up);
  EXPECT_FALSE(report.hops[0].public_ms.has_value());
  EXPECT_EQ(report.hops[0].text, "映射 web：节点连接正常，公网端口无响应");
}

// Tests the wording alone, with no client or network. A broken link outranks everything else, then
// a missing address; only after that do the protocol and the latency choose the text.
TEST(HopLineTextTest, EveryState) {
  struct Case {
    const char* protocol;
    bool up;
    const char* address;
    std::optional<int> ms;
    const char* text;
  } cases[] = {
      {"TCP", false, "", std::nullopt, "映射 a：节点连接已断开，正在等待重连"},
      {"TCP", true, "", std::nullopt, "映射 a：节点连接正常，公网地址获取中"},
      {"TCP", true, "1.2.3.4:5", 7, "映射 a：节点连接正常，公网端口响应正常，延迟 7 ms"},
      {"TCP", true, "1.2.3.4:5", std::nullopt, "映射 a：节点连接正常，公网端口无响应"},
      {"HTTP", true, "1.2.3.4:80", 3, "映射 a：节点连接正常，公网域名响应正常，延迟 3 ms"},
      {"HTTP", true, "1.2.3.4:80", std::nullopt, "映射 a：节点连接正常，公网域名无响应"},
      {"UDP", true, "1.2.3.4:5", std::nullopt, "映射 a：节点连接正常，UDP 公网端口无法从本机检测"},
  };
  for (const Case& c : cases) {
    control::HopTarget target;
    target.name = "a";
    // The dereference requires a protocol name that ParseProtocol knows, so a new row must use
    // one.
    target.protocol = *app::ParseProtocol(c.protocol);
    target.link_up = c.up;
    target.address = c.address;
    control::HopLine line;
    // Target and line each carry the link state, and both are set from the same case so that they
    // agree.
    line.link_up = c.up;
    line.public_ms = c.ms;
    EXPECT_EQ(control::HopLineText(target, line), c.text);
  }
}

TEST_F(HopLinesTest, NoHopLinesWhileTheServiceDoesNotAnswer) {
  LocalTcpService local;
  const std::string nnid = AddServerMapping("web", "TCP", "black_", local.port());
  const std::uint16_t closed = ClosedPort();
  // The probe ignores the requested port and tries a closed one on the same host. The check thus
  // sees nothing answer, while the client's own connections keep working and the mapping can still
  // run.
  StartAndLogin(ChecksWithProbe([closed](const std::string& host, std::uint16_t) {
    return control::ProbeTcpConnect(host, closed);
  }));
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); }));
  const control::NetworkReport report = parts_.network_check->Measure();
  EXPECT_EQ(report.verdict, "根据上述结果判断，网络异常");
  // The mapping is running, yet no hop is listed: an unanswered service probe leaves the hop lines
  // out.
  EXPECT_TRUE(report.hops.empty());
}

}  // namespace
}  // namespace portlyn::diagnose
