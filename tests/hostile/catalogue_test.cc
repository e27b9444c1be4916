// The client against a control server that sends node catalogues nobody asked for,
// each naming 1,500 nodes at a local listener: nothing connects to them, and
// the answer to the user's own request is measured within the bound of one build.
#include <cstdio>

#include "control/latency_probe.h"
#include "control/peer.h"
#include "hostile/scripted_node.h"
#include "mapping/mapping_list.h"

namespace portlyn::hostile {
namespace {

using control::testing::Harness;
using control::testing::Session;

std::string Catalogue(int nodes, std::uint16_t port) {
  common::JsonDoc doc;
  doc.SetText("type", "back get_server_info");
  doc.SetText("num", std::to_string(nodes));
  for (int i = 1; i <= nodes; ++i) {
    const std::string n = std::to_string(i);
    doc.SetText("server_" + n, "节点" + n);
    doc.SetText("protocol_" + n, "TCP");
    doc.SetText("open_port_" + n, "10000-20000");
    doc.SetText("star_" + n, "0");
    doc.SetText("ip_" + n, "127.0.0.1");
    doc.SetText("port_" + n, std::to_string(port));
  }
  return doc.Serialise();
}

TEST(HostileServerCatalogueTest, CataloguesNobodyAskedForAreNotProbed) {
  EchoService target;
  mapping::MappingListOptions options;
  options.start_pause = std::chrono::milliseconds(0);
  options.nodes.stage_pause = std::chrono::milliseconds(0);
  options.nodes.probe = [](const std::string& host, std::uint16_t port) {
    return control::ProbeTcpConnect(host, port, 5000);
  };
  Harness h({.mapping_parts = options});
  h.client().SetSwitch(app::SettingSwitch::kAutoMapAfterLogin, false);
  Session s = h.Connect();
  h.LogIn(s);
  mapping::NodeCatalogue& nodes = h.parts().list->nodes();
  const int threads_before = Threads();
  const int fds_before = OpenDescriptors();
  const std::size_t rss_before = ResidentBytes();

  constexpr int kReplies = 10;
  constexpr int kNodes = 1500;  // as many as one pack of the control link carries
  const std::string flood = Catalogue(kNodes, target.port());
  for (int i = 0; i < kReplies; ++i) s.Reply(flood);
  ASSERT_TRUE(WaitFor([&] { return nodes.unasked_replies() == kReplies; }));
  EXPECT_EQ(target.accepted(), 0);
  EXPECT_EQ(nodes.replies(), 0u);
  EXPECT_TRUE(nodes.text().empty());

  // The user's own request: its answer is measured, at most one build's probes.
  ASSERT_TRUE(nodes.FetchNodeCatalogue());
  ASSERT_FALSE(s.NextOfType("get_server_info").empty());
  s.Reply(flood);
  ASSERT_TRUE(nodes.WaitUntil([](const app::NodePageView& v) { return v.builds == 1 && !v.busy; },
                              std::chrono::seconds(60)));
  EXPECT_TRUE(WaitFor([&] {
    return target.accepted() == static_cast<int>(mapping::kMaxProbedNodes);
  })) << target.accepted();
  EXPECT_EQ(nodes.View().lists[0].size(), static_cast<std::size_t>(kNodes));
  // Another reply after the answer is nobody's again.
  s.Reply(flood);
  ASSERT_TRUE(WaitFor([&] { return nodes.unasked_replies() == kReplies + 1; }));
  EXPECT_EQ(nodes.View().builds, 1u);
  std::printf(
      "after %d catalogues nobody asked for and one answer: %d probes, %d threads (%d before), "
      "%d fds (%d before), RSS %zu KB (%zu KB before)\n",
      kReplies + 1, target.accepted(), Threads(), threads_before, OpenDescriptors(), fds_before,
      ResidentBytes() / 1024, rss_before / 1024);
  EXPECT_TRUE(WaitFor([&] { return Threads() <= threads_before + 4; })) << Threads();
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= fds_before + 4; })) << OpenDescriptors();
  EXPECT_LE(ResidentBytes(), rss_before + (64u << 20));
}

}  // namespace
}  // namespace portlyn::hostile
