// The NodeCatalogue inside a client, with catalogue replies handed in by the test
// and a probe the test controls: lists built and sorted, a reply arriving during a
// build dropped, the automatic pick with its captions, refusals and failure, and
// SelectLine into the editor; replies nothing asked for ignored, and the probes of
// one build bounded.
#include "mapping/node_catalogue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <sstream>

#include "common/json_doc.h"
#include "mapping/client_fixture.h"

namespace portlyn::mapping {
namespace {

using app::testing::WaitFor;

// A probe answering from a table by host; held back while the gate is closed.
class FakeProbe {
 public:
  explicit FakeProbe(std::map<std::string, std::string> results) : results_(std::move(results)) {}
  LatencyProbe Function() {
    // The function holds a pointer to this object, so the FakeProbe must still exist whenever a
    // build calls it.
    return [this](const std::string& host, std::uint16_t) {
      std::unique_lock lock(mutex_);
      // Counted before the gate, so a test can see that a probe has begun while it is still held
      // back.
      ++calls_;
      cv_.notify_all();
      // Waiting releases the mutex, which lets further probes be counted and lets Open() take it.
      // With the gate open the call passes straight through.
      cv_.wait(lock, [&] { return open_; });
      auto it = results_.find(host);
      // A host missing from the table answers "-1", the failed measurement that the lists show as
      // "测试失败".
      return it == results_.end() ? std::string("-1") : it->second;
    };
  }
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Several probes may be waiting at the gate, so all are woken, not just one.
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::map<std::string, std::string> results_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int calls_ = 0;
};

// The defaults describe a TCP node of level 0, which any account reaches, so a test names only
// what differs.
struct Node {
  std::string name = "";
  std::string host = "";
  std::string star = "0";
  std::string protocol = "TCP";
};

std::string Catalogue(const std::vector<Node>& nodes) {
  common::JsonDoc doc;
  doc.SetText("type", "back get_server_info");
  doc.SetText("num", std::to_string(nodes.size()));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Member names count from 1 while the vector counts from 0.
    const std::string n = std::to_string(i + 1);
    doc.SetText("server_" + n, nodes[i].name);
    doc.SetText("protocol_" + n, nodes[i].protocol);
    doc.SetText("open_port_" + n, "10000-20000");
    doc.SetText("money_" + n, "1 元 / GB");
    doc.SetText("star_" + n, nodes[i].star);
    doc.SetText("ip_" + n, nodes[i].host);
    doc.SetText("port_" + n, "80");
    doc.SetText("fm_price_" + n, "");
    doc.SetText("flow_star_" + n, "");
  }
  return doc.Serialise();
}

// Lines of the client's own log files that contain text.
int ClientLogLinesWith(const std::filesystem::path& log_dir, std::string_view text) {
  int n = 0;
  // With the error code, a directory that cannot be opened yields no entries instead of throwing,
  // and the count is then 0.
  std::error_code ec;
  const std::string prefix = "【" + std::string(app::kClientLogSource) + "】";
  for (const auto& e : std::filesystem::directory_iterator(log_dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::istringstream in(app::testing::ReadFile(e.path()));
    // Adds one for a line that holds the text, however often it occurs in it.
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  }
  return n;
}

std::vector<std::string> Names(const std::vector<NodeRow>& rows) {
  std::vector<std::string> names;
  // Joining name and latency lets one comparison check the order, the names and the measured
  // values together.
  for (const NodeRow& r : rows) names.push_back(r.name + " " + r.latency);
  return names;
}

class NodeCatalogueTest : public testing::ClientFixture {
 protected:
  void SetUp() override {
    MappingListOptions options;
    // No pause between the stages, so builds and picks take no longer than their probes.
    options.nodes.stage_pause = std::chrono::milliseconds(0);
    options.nodes.probe = probe_.Function();
    StartClient(std::move(options));
  }
  NodeCatalogue& nodes() { return list_->nodes(); }
  // The service's reply to a request of the client's.
  void Answer(const std::string& text) {
    // Marks a request as outstanding first; without it the reply would be ignored as one nobody
    // asked for.
    nodes().RequestSent();
    list_->NodeCatalogue(text);
  }
  NodePageView View() { return nodes().View(); }
  bool Built(std::uint64_t count) {
    // Both conditions are needed: the count shows that the build took place, and not busy that
    // nothing is still running. An automatic pick raises the count too.
    return nodes().WaitUntil([&](const NodePageView& v) { return v.builds >= count && !v.busy; },
                             std::chrono::seconds(20));
  }
  std::string RefreshCaption() {
    return client_->model().Read(
        [](const app::Views& v) { return v.pending.node_refresh_caption; });
  }

  // "silent" is used as a host in the tests but left out here, so its probe fails.
  FakeProbe probe_{{{"fast", "12"}, {"slow", "40"}, {"vip", "1"}}};
};

TEST_F(NodeCatalogueTest, ReplyBuildsSortedListsAndAReplyDuringTheBuildIsDropped) {
  // The gate is closed before the reply arrives, so the build cannot finish before the second
  // reply comes.
  probe_.Close();
  const std::string first = Catalogue({{"慢", "slow"}, {"坏", "silent"}, {"快", "fast"}});
  Answer(first);
  // Only once a probe is waiting is the build surely under way.
  ASSERT_TRUE(WaitFor([&] { return probe_.calls() > 0; }));
  NodePageView v = View();
  EXPECT_TRUE(v.busy);
  EXPECT_EQ(v.label, "获取节点中");
  EXPECT_FALSE(v.filters_visible);
  // A second reply while the first is being built: counted, not kept.
  Answer(Catalogue({{"别的", "fast"}}));
  // A reply dropped during a build still answers a request and is counted, but the stored text
  // stays the first one.
  EXPECT_EQ(list_->catalogue_count(), 2u);
  EXPECT_EQ(list_->catalogue(), first);
  probe_.Open();
  ASSERT_TRUE(Built(1));
  v = View();
  // Sorted by latency and not by catalogue order. The failed node comes last because its sort key
  // is 99999, far above the measured values.
  EXPECT_EQ(Names(v.lists[0]), (std::vector<std::string>{"快 12 ms", "慢 40 ms", "坏 测试失败"}));
  EXPECT_EQ(v.lists[0][2].sort_key, 99999);
  EXPECT_EQ(v.listed_protocol, app::Protocol::kTcp);
  EXPECT_EQ(v.shown, NodeListKind::kOwn);
  EXPECT_TRUE(v.label.empty());
  EXPECT_TRUE(v.filters_visible);
  EXPECT_EQ(
      v.summary,
      "当前协议：TCP，在线节点：3 个，自己可用节点：3 个，无限流量节点：0 个，VIP 节点：0 个");
  EXPECT_EQ(RefreshCaption(), "重新获取节点");
  EXPECT_GT(front_end_.ChangesOf(app::ViewId::kNodePage), 3);
  EXPECT_EQ(View().builds, 1u);  // the dropped reply built nothing
}

TEST_F(NodeCatalogueTest, AutomaticPickTakesTheFastestOwnNodeThroughItsCaptions) {
  // The fastest node needs a level the account lacks (0 without user information).
  Answer(Catalogue({{"慢", "slow"}, {"会员", "vip", "1"}, {"坏", "silent"}, {"快", "fast"}}));
  ASSERT_TRUE(Built(1));
  std::vector<std::string> captions;
  std::mutex captions_mutex;
  // The listener may run on another thread than the test, hence the mutex. The view is read before
  // the lock is taken, so captions_mutex is never held while calling into the catalogue. Repeats
  // of the same caption are folded into one.
  front_end_.OnChange([&](app::ViewId view) {
    if (view != app::ViewId::kNodePage) return;
    const std::string caption = nodes().View().pick_caption;
    std::lock_guard lock(captions_mutex);
    if (captions.empty() && caption == kPickIdle) return;  // the earlier build's last words
    if (captions.empty() || captions.back() != caption) captions.push_back(caption);
  });
  list_->editor().OpenNew();

  probe_.Close();
  ASSERT_TRUE(nodes().AutoPick());
  // The first build made four probes, one per node, so a fifth can only come from the pick, which
  // is now held at the gate.
  ASSERT_TRUE(WaitFor([&] { return probe_.calls() > 4; }));
  // While a pick runs, neither a second pick nor the node page is allowed. The single notice
  // checked at the end shows that only one of the two refusals speaks.
  EXPECT_FALSE(nodes().AutoPick());
  EXPECT_FALSE(nodes().ShowNodePage());
  probe_.Open();
  ASSERT_TRUE(nodes().WaitUntil([](const NodePageView& v) { return v.picks == 1; },
                                std::chrono::seconds(20)));
  const NodePageView v = View();
  // The VIP node is faster at 1 ms but needs level 1, so the pick goes to the best node the
  // account can use, at 12 ms.
  EXPECT_EQ(v.picked_line, "快");
  EXPECT_EQ(v.picked_latency, "12 ms");
  EXPECT_EQ(v.pick_caption, "自动优选线路");
  EXPECT_EQ(Names(v.lists[static_cast<int>(NodeListKind::kOwn)]),
            (std::vector<std::string>{"快 12 ms", "慢 40 ms", "坏 测试失败"}));
  EXPECT_EQ(list_->editor().fields().line, "快");
  EXPECT_EQ(list_->editor().View().remote_hint, "外网端口填写范围：10000-20000");
  // The last caption may reach the listener after the pick has been counted, so its arrival is
  // waited for separately.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(captions_mutex);
    return captions.size() >= 4;
  }));
  // The listener refers to locals of this test, so it is removed before they go out of scope.
  front_end_.OnChange({});
  EXPECT_EQ(captions, (std::vector<std::string>{"正在获取线路", "正在测试延迟", "正在筛选线路",
                                                "自动优选线路"}));
  ASSERT_EQ(front_end_.notices().size(), 1u);
  EXPECT_EQ(front_end_.notices()[0], "目前正在自动优选映射线路，请等待优选完成");
}

TEST_F(NodeCatalogueTest, PickWithoutNodesOrWithoutOwnNodesSelectsNothing) {
  // The lists are built for TCP, so a catalogue with only a UDP node leaves nothing to show or
  // pick.
  Answer(Catalogue({{"只有UDP", "fast", "0", "UDP"}}));
  ASSERT_TRUE(Built(1));
  list_->editor().OpenNew();
  ASSERT_TRUE(nodes().AutoPick());
  ASSERT_TRUE(nodes().WaitUntil([](const NodePageView& v) { return v.picks == 1; },
                                std::chrono::seconds(20)));
  EXPECT_EQ(View().label, "当前没有可用节点，请联系客服处理");
  EXPECT_EQ(View().pick_caption, "自动优选线路");
  EXPECT_EQ(front_end_.notices(),
            std::vector<std::string>{"自动优选失败，当前没有可用节点，请联系客服处理"});

  // Nodes, but none the account's level reaches: the line label empties.
  Answer(Catalogue({{"会员", "vip", "3"}}));
  // Three and not two: the first answer made one build, the pick a second, and this answer makes
  // the third.
  ASSERT_TRUE(Built(3));
  EditorFields f = list_->editor().fields();
  // A line is set beforehand so that its clearing by the pick can be seen.
  f.line = "旧线路";
  list_->editor().SetFields(f);
  ASSERT_TRUE(nodes().AutoPick());
  // A pick that finds nothing still counts as finished, so waiting on the count works for failures
  // too.
  ASSERT_TRUE(nodes().WaitUntil([](const NodePageView& v) { return v.picks == 2; },
                                std::chrono::seconds(20)));
  EXPECT_EQ(View().picked_line, "");
  EXPECT_EQ(list_->editor().fields().line, "");
  EXPECT_EQ(list_->editor().View().limited_text, "映射线路未选择，或不存在");
}

TEST_F(NodeCatalogueTest, SelectingALineFillsTheEditorAndTheButtonsSayWhatIsMissing) {
  Answer(Catalogue({{"慢", "slow"}, {"会员", "vip", "2"}, {"快", "fast"}}));
  ASSERT_TRUE(Built(1));
  list_->editor().OpenNew();
  // Moves off the editor page, so that the return to it after ConfirmLine can be checked.
  list_->editor().ShowPage(EditorSubPage::kNodes);
  nodes().SelectLine(NodeListKind::kOwn, -1);  // a double click beside the rows
  EXPECT_EQ(list_->editor().fields().line, "");
  // Both calls leave the line alone for row -1, but only the confirm button tells the user that a
  // line must be chosen.
  EXPECT_FALSE(nodes().ConfirmLine(NodeListKind::kOwn, -1));
  EXPECT_EQ(front_end_.informed(), std::vector<std::string>{"请先选择一条映射线路"});

  nodes().ShowList(NodeListKind::kVip);
  EXPECT_EQ(View().shown, NodeListKind::kVip);
  EXPECT_EQ(Names(View().lists[static_cast<int>(NodeListKind::kVip)]),
            std::vector<std::string>{"会员 1 ms"});
  EXPECT_EQ(front_end_.notices(),
            std::vector<std::string>{
                "温馨提示：VIP 节点不享受无限流量功能，并且只扣消费金，不扣可用余额"});
  // The index refers to the sorted list: row 0 is "快" at 12 ms and row 1 is "慢" at 40 ms, although
  // "慢" comes first in the catalogue.
  EXPECT_TRUE(nodes().ConfirmLine(NodeListKind::kOwn, 1));
  const EditorView e = list_->editor().View();
  EXPECT_EQ(e.fields.line, "慢");
  EXPECT_EQ(e.page, EditorSubPage::kEditor);
  EXPECT_FALSE(e.line_pending);
  EXPECT_EQ(e.limited_text, "静态 + 动态模式， +  Mbps，流量 1 元 / GB");

  // A rebuild refreshes the editor's line from the new catalogue.
  common::JsonDoc doc;
  doc.Parse(Catalogue({{"慢", "slow"}}));
  // Only the price changes and the line is not chosen again, so the new text below can come only
  // from the rebuild.
  doc.SetText("money_1", "3 元 / GB");
  Answer(doc.Serialise());
  ASSERT_TRUE(Built(2));
  EXPECT_EQ(list_->editor().View().limited_text, "静态 + 动态模式， +  Mbps，流量 3 元 / GB");
}

TEST_F(NodeCatalogueTest, RepliesNothingAskedForAreIgnoredAndProbesAreBounded) {
  // The same line is expected twice, so a repeat must not be held back.
  client_->log().SetRepeatInterval(std::chrono::milliseconds(0));  // every line written
  // One request, three replies: the last two are nobody's answer.
  const std::string asked = Catalogue({{"快", "fast"}});
  Answer(asked);
  ASSERT_TRUE(Built(1));
  std::vector<Node> many;
  for (std::size_t i = 0; i < kMaxProbedNodes + 50; ++i) {
    many.push_back({"节点" + std::to_string(i), "fast"});
  }
  const int calls_before = probe_.calls();
  // Handed over without RequestSent(), unlike Answer(), so no request is outstanding.
  list_->NodeCatalogue(Catalogue(many));
  list_->NodeCatalogue(Catalogue(many));
  EXPECT_EQ(nodes().unasked_replies(), 2u);
  // Unlike a reply dropped during a build, an unasked one does not raise the count, and it neither
  // replaces the stored catalogue nor starts a probe.
  EXPECT_EQ(list_->catalogue_count(), 1u);
  EXPECT_EQ(list_->catalogue(), asked);
  EXPECT_EQ(probe_.calls(), calls_before);
  EXPECT_EQ(View().builds, 1u);
  // The lines must be on disk before the log files are read.
  ASSERT_TRUE(client_->log().Flush(std::chrono::seconds(20)));
  EXPECT_EQ(ClientLogLinesWith(client_->log().log_dir(), "收到未请求的节点列表，已忽略"), 2);

  // An answer that lists more nodes than one build measures: the rest are unprobed.
  Answer(Catalogue(many));
  ASSERT_TRUE(Built(2));
  // Exactly the limit, measured against the calls made before, since the first build had already
  // used one.
  EXPECT_EQ(probe_.calls() - calls_before, static_cast<int>(kMaxProbedNodes));
  const NodePageView v = View();
  // The limit applies to probing, not to listing: the 50 nodes beyond it still appear, at the end
  // and with the text of a failed measurement.
  ASSERT_EQ(v.lists[0].size(), many.size());
  EXPECT_EQ(v.lists[0].front().latency, "12 ms");
  EXPECT_EQ(v.lists[0].back().latency, "测试失败");
}

TEST_F(NodeCatalogueTest, RefreshAndFetchNeedTheChannel) {
  // The channel never connects: the request is refused with the reconnect notice.
  EXPECT_FALSE(nodes().Refresh());
  // The refused refresh must not leave the button showing a fetch in progress.
  EXPECT_EQ(RefreshCaption(), "重新获取节点");
  EXPECT_FALSE(list_->OpenEditor(-1));
  EXPECT_FALSE(list_->editor().open());
  // Two notices, one from the refresh and one from opening the editor, which stays closed.
  EXPECT_EQ(front_end_.notices(), (std::vector<std::string>{"服务器已断开连接，系统正在为你重连",
                                                            "服务器已断开连接，系统正在为你重连"}));
}

}  // namespace
}  // namespace portlyn::mapping
