// NodeCatalogue: the service's last "back get_server_info" message and what the
// node page makes of it: the lists of the nodes that carry the edited protocol
// with every column, each node's latency measured in parallel by a small bounded
// pool of probes, the four filtered lists, the automatic pick ("自动优选线路") and
// SelectLine into the mapping editor. A front end reads it as one NodePageView
// (announced as ViewId::kNodePage); the refresh caption lives in
// app::PendingControlsView. Only a reply to a request of this client is kept and
// measured (one reply per request sent); anything else the service sends is
// ignored with a log line, and one build probes at most options.max_probes nodes.
// Builds run on threads of the catalogue, one at a time; Stop (or the destructor)
// joins them. Every method: any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/client.h"
#include "common/thread_annotations.h"
#include "control/control_channel.h"
#include "control/task_threads.h"
#include "mapping/mapping_editor.h"
#include "mapping/node_rows.h"

namespace portlyn::mapping {

using app::kPickIdle;
inline constexpr std::string_view kPickFetching = "正在获取线路";
inline constexpr std::string_view kPickProbing = "正在测试延迟";
inline constexpr std::string_view kPickFiltering = "正在筛选线路";
inline constexpr std::string_view kBuildingLabel = "获取节点中";
inline constexpr std::string_view kNoNodesLabel = "当前没有可用节点，请联系客服处理";
inline constexpr std::string_view kPickFailed = "自动优选失败，当前没有可用节点，请联系客服处理";
inline constexpr std::string_view kPickRunning = "目前正在自动优选映射线路，请等待优选完成";
inline constexpr std::string_view kVipNotice =
    "温馨提示：VIP 节点不享受无限流量功能，并且只扣消费金，不扣可用余额";
inline constexpr std::string_view kRefreshIdle = "重新获取节点";
inline constexpr std::string_view kRefreshSent = "正在获取中";
inline constexpr std::string_view kRefreshProbing = "正在 Ping 中";
inline constexpr std::string_view kSummaryFetching = "获取中";

// The most nodes one build of the lists probes (the catalogue itself may list more).
inline constexpr std::size_t kMaxProbedNodes = 256;
inline constexpr std::string_view kUnaskedCatalogue = "收到未请求的节点列表，已忽略";

// (host, port) -> milliseconds as text, or "-1".
using LatencyProbe = std::function<std::string(const std::string& host, std::uint16_t port)>;

// Probes every row with at most `workers` probes at once and writes its latency
// and sort key; done(i) follows each row's result, on the thread that probed it.
// A row without a usable address or port fails without a probe, as does every row
// past the first max_probes.
void MeasureLatency(std::vector<NodeRow>* rows, const LatencyProbe& probe, std::size_t workers,
                    const std::function<void(std::size_t index)>& done = {},
                    std::size_t max_probes = kMaxProbedNodes);

struct NodeCatalogueOptions {
  // The most probes at once.
  std::size_t probe_workers = 16;
  // The most nodes one build measures; the rest are listed as failed, unprobed.
  std::size_t max_probes = kMaxProbedNodes;
  // The pause between the captions of an automatic pick, so each stage shows.
  std::chrono::milliseconds stage_pause{1000};
  // Replaces the probe the settings choose ("线路测速超时", "线路测速 ICMP").
  LatencyProbe probe;
};

using app::NodePageView;

class NodeCatalogue {
 public:
  NodeCatalogue(app::Client& client, control::ControlChannel& channel, MappingEditor& editor,
                NodeCatalogueOptions options = {});
  ~NodeCatalogue();
  NodeCatalogue(const NodeCatalogue&) = delete;
  NodeCatalogue& operator=(const NodeCatalogue&) = delete;

  // Joins the builds; nothing new starts.
  void Stop();

  // "back get_server_info" (the whole message, UTF-8 JSON). The answer to a request
  // sent: kept and built into lists for the edited protocol, unless a build of a
  // reply is running (dropped). With no request waiting for its answer: ignored
  // with a line in the client's log, neither kept, counted nor measured.
  void CatalogueArrived(const std::string& text);
  // A request for the catalogue went out another way than FetchNodeCatalogue: its
  // answer is taken as one.
  void RequestSent();
  // Replies ignored because nothing had asked for them.
  std::uint64_t unasked_replies() const;
  std::string text() const;
  // Replies received, kept or dropped.
  std::uint64_t replies() const;
  // Until a reply past seen came (true), the time-out passed or stop was requested.
  bool WaitForReply(std::uint64_t seen, std::chrono::milliseconds timeout,
                    std::stop_token stop = {}) const;

  // FetchNodeCatalogue: empties the all-nodes list, "获取中" in the summary, sends
  // "get_server_info"; the send result.
  bool FetchNodeCatalogue();
  // "重新获取节点": only while idle; its caption turns "正在获取中" when sent.
  bool Refresh();
  // The protocol being edited (the lists of the next build).
  void SetProtocol(app::Protocol protocol);
  // "选择映射线路": the node page, built anew from the kept catalogue; refused with a
  // notice while an automatic pick runs.
  bool ShowNodePage();
  // The lists built anew from the kept catalogue, without changing the page.
  void Rebuild();
  // A filter button (the VIP button also shows its notice).
  void ShowList(NodeListKind kind);
  // "自动优选线路": only while its caption is idle; false otherwise.
  bool AutoPick();
  // A double click on a row of a list (-1: nothing).
  void SelectLine(NodeListKind kind, int row);
  // The confirm button: without a row, the message box "请先选择一条映射线路".
  bool ConfirmLine(NodeListKind kind, int row);

  NodePageView View() const;
  // Waits until done(view) holds; false at the time-out.
  bool WaitUntil(const std::function<bool(const NodePageView&)>& done,
                 std::chrono::milliseconds timeout) const;

  // The kept catalogue's nodes of a protocol (no latency), for the editor.
  std::vector<NodeRow> NodesOf(app::Protocol protocol) const;
  LineAccount Account() const;

 private:
  void StartBuild(app::Protocol protocol);
  void BuildNodeLists(app::Protocol protocol);
  void Update(const std::function<void(NodePageView&)>& edit);
  void SetRefreshCaption(std::string_view caption);
  std::string RefreshCaption() const;
  std::string PickCaption() const;
  void Pause();
  std::string Probe(const std::string& host, std::uint16_t port) const;

  app::Client& client_;
  control::ControlChannel& channel_;
  MappingEditor& editor_;
  const NodeCatalogueOptions options_;

  mutable common::Mutex mutex_;
  mutable common::CondVar cv_;
  std::string text_ GUARDED_BY(mutex_);
  std::uint64_t replies_ GUARDED_BY(mutex_) = 0;
  std::uint64_t unasked_ GUARDED_BY(mutex_) = 0;
  // Requests sent whose reply has not come (at most kMaxPendingRequests count).
  std::uint32_t pending_requests_ GUARDED_BY(mutex_) = 0;
  NodePageView view_ GUARDED_BY(mutex_);

  bool queued_ GUARDED_BY(mutex_) = false;  // a build waits for the running one
  app::Protocol queued_protocol_ GUARDED_BY(mutex_) = app::Protocol::kTcp;
  common::Mutex build_mutex_;  // one build at a time
  std::atomic<bool> stopping_{false};
  control::TaskThreads tasks_;
};

}  // namespace portlyn::mapping
