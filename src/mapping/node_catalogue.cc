/*
 * Asks the control channel for the node list, keeps the text of an awaited answer and builds the
 * node page's lists from it. A build parses the text, measures latencies on several threads, sorts
 * and filters the rows and, when an automatic pick is under way, hands the best own row to the
 * editor. Builds run as background tasks, one at a time under build_mutex_, while mutex_ guards
 * the view, the text and the counters. View changes go mostly through Update, which wakes waiters
 * and tells the front end. The refresh caption lives in the client's model instead, outside
 * mutex_.
 */
#include "mapping/node_catalogue.h"

#include <algorithm>
#include <thread>

#include "common/keyed_store.h"
#include "control/latency_probe.h"

namespace portlyn::mapping {
namespace {

// Requests whose answers are awaited at once, at the most.
constexpr std::uint32_t kMaxPendingRequests = 8;

// 0 stands for "no usable port": "70000", "-1" and "0" all give it, and MeasureLatency then marks
// the row as failed without probing.
std::uint16_t PortOf(std::string_view text) {
  const std::int64_t port = common::TextToInt(text);
  return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

void MeasureLatency(std::vector<NodeRow>* rows, const LatencyProbe& probe, std::size_t workers,
                    const std::function<void(std::size_t)>& done, std::size_t max_probes) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The shared counter hands each index to one worker, so rows are written without a lock as
    // long as the vector isn't resized meanwhile. done runs on the worker's thread, so calls to it
    // can overlap.
    for (std::size_t i = next++; i < rows->size(); i = next++) {
      NodeRow& row = (*rows)[i];
      const std::uint16_t port = PortOf(row.port);
      const bool unprobed = row.ip.empty() || port == 0 || i >= max_probes;
      SetLatency(&row, unprobed ? std::string(control::kProbeFailed) : probe(row.ip, port));
      if (done) done(i);
    }
  };
  // With 8 workers, 3 rows and max_probes 100 this is 3: two extra threads and the caller. Zero
  // workers or zero probes still count as 1, so the rows get their failed mark; with no rows it is
  // 0 and work() returns at once.
  const std::size_t count = std::min(
      {std::max<std::size_t>(workers, 1), rows->size(), std::max<std::size_t>(max_probes, 1)});
  std::vector<std::thread> pool;
  pool.reserve(count);
  for (std::size_t i = 1; i < count; ++i) pool.emplace_back(work);
  work();  // the calling thread is one of the workers
  for (std::thread& t : pool) t.join();
}

NodeCatalogue::NodeCatalogue(app::Client& client, control::ControlChannel& channel,
                             MappingEditor& editor, NodeCatalogueOptions options)
    : client_(client), channel_(channel), editor_(editor), options_(std::move(options)) {}

NodeCatalogue::~NodeCatalogue() { Stop(); }

void NodeCatalogue::Stop() {
  {
    common::MutexLock lock(mutex_);
    // Set under mutex_ so that a thread in Pause can't test the flag, miss the notification and
    // sleep on. A build already running goes on to its end with its pauses cut short; one still
    // waiting for build_mutex_ skips its work.
    stopping_ = true;
  }
  cv_.NotifyAll();
  tasks_.Close();
}

// edit runs under mutex_, so it must not call methods that take that lock, such as PickCaption or
// text. The front end is told after the lock is released and can read View() straight away.
void NodeCatalogue::Update(const std::function<void(NodePageView&)>& edit) {
  {
    common::MutexLock lock(mutex_);
    edit(view_);
  }
  cv_.NotifyAll();
  client_.front_end().Changed(app::ViewId::kNodePage);
}

void NodeCatalogue::SetRefreshCaption(std::string_view caption) {
  client_.model().Update(app::ViewId::kNodePage, [&](app::Views& v) {
    v.pending.node_refresh_caption = std::string(caption);
  });
}

std::string NodeCatalogue::RefreshCaption() const {
  return client_.model().Read([](const app::Views& v) { return v.pending.node_refresh_caption; });
}

std::string NodeCatalogue::PickCaption() const {
  common::MutexLock lock(mutex_);
  return view_.pick_caption;
}

// Updates wake cv_ too, so the loop goes back to waiting until the fixed deadline. Stop ends the
// pause early, and the client's shutdown flag is looked at on each wake.
void NodeCatalogue::Pause() {
  const auto deadline = std::chrono::steady_clock::now() + options_.stage_pause;
  common::MutexLock lock(mutex_);
  while (!stopping_.load() && !client_.shutdown_flag().load()) {
    if (!cv_.WaitUntil(mutex_, deadline)) return;
  }
}

LineAccount NodeCatalogue::Account() const {
  LineAccount account;
  account.group_level = common::TextToInt(channel_.UserInfo("group_level"));
  account.speed = channel_.UserInfo("speed");
  account.buffer_num = channel_.UserInfo("buffer_num");
  return account;
}

// A probe given in the options takes precedence over the service's choice between an echo and a
// plain TCP connect.
std::string NodeCatalogue::Probe(const std::string& host, std::uint16_t port) const {
  if (options_.probe) return options_.probe(host, port);
  const app::ServiceEndpoint& service = client_.service();
  if (service.line_probe_echo)
    return control::ProbeLatency(host, port, service.line_probe_timeout_ms);
  return control::ProbeTcpConnect(host, port, service.line_probe_timeout_ms);
}

// ---- Catalogue ----

void NodeCatalogue::CatalogueArrived(const std::string& text) {
  app::Protocol protocol = app::Protocol::kTcp;
  bool asked = false;
  bool build = false;
  {
    common::MutexLock lock(mutex_);
    if (pending_requests_ > 0) {
      asked = true;
      --pending_requests_;
      ++replies_;
      // While a build claimed by an earlier answer is running, a further answer still counts in
      // replies_ but its text is dropped. busy is cleared at the end of a build, or when the task
      // can't be started.
      if (!view_.busy) {
        view_.busy = true;
        text_ = text;
        protocol = view_.protocol;
        build = true;
      }
    } else {
      ++unasked_;
    }
  }
  if (!asked) {
    // Nothing asked for it: its nodes are neither offered nor connected to.
    client_.log().WriteLogLine("SYSTEM", app::kClientLogSource, kUnaskedCatalogue);
    return;
  }
  cv_.NotifyAll();
  if (build) StartBuild(protocol);
}

void NodeCatalogue::RequestSent() {
  common::MutexLock lock(mutex_);
  // A service that never answers leaves a few requests open, not a growing count.
  if (pending_requests_ < kMaxPendingRequests) ++pending_requests_;
}

std::uint64_t NodeCatalogue::unasked_replies() const {
  common::MutexLock lock(mutex_);
  return unasked_;
}

std::string NodeCatalogue::text() const {
  common::MutexLock lock(mutex_);
  return text_;
}

std::uint64_t NodeCatalogue::replies() const {
  common::MutexLock lock(mutex_);
  return replies_;
}

// seen is the value of replies() read before asking: with seen 3, the wait succeeds once the count
// reaches 4. wake is declared ahead of lock and so is destroyed after mutex_ is released; keep
// that order.
bool NodeCatalogue::WaitForReply(std::uint64_t seen, std::chrono::milliseconds timeout,
                                 std::stop_token stop) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto wake = common::WakeOnStop(stop, mutex_, cv_);
  common::MutexLock lock(mutex_);
  while (replies_ <= seen && !stop.stop_requested()) {
    if (!cv_.WaitUntil(mutex_, deadline)) break;
  }
  return replies_ > seen;
}

std::vector<NodeRow> NodeCatalogue::NodesOf(app::Protocol protocol) const {
  return ParseNodeRows(text(), protocol);
}

bool NodeCatalogue::FetchNodeCatalogue() {
  Update([](NodePageView& v) {
    v.lists[static_cast<int>(NodeListKind::kAll)].clear();
    v.summary = std::string(kSummaryFetching);
  });
  // Counted before it goes out: a quick answer finds it waiting.
  RequestSent();
  if (channel_.FetchNodeCatalogue()) return true;
  common::MutexLock lock(mutex_);
  // The request didn't go out, so its place is given back. The test keeps the unsigned count from
  // wrapping if an answer has already used it up.
  if (pending_requests_ > 0) --pending_requests_;
  return false;
}

bool NodeCatalogue::Refresh() {
  {
    common::MutexLock lock(mutex_);
    // The label also covers builds that no refresh began, such as those of Rebuild or AutoPick.
    if (view_.label == kBuildingLabel) return false;
  }
  if (RefreshCaption() != kRefreshIdle) return false;
  // Busy before the request goes out: the lists built from a quick answer return
  // the caption to idle.
  SetRefreshCaption(kRefreshSent);
  if (FetchNodeCatalogue()) return true;
  // Test and reset happen in one model update, so a caption that a running build has already moved
  // on to probing is left as it is.
  client_.model().Update(app::ViewId::kNodePage, [](app::Views& v) {
    if (v.pending.node_refresh_caption == kRefreshSent) {
      v.pending.node_refresh_caption = std::string(kRefreshIdle);
    }
  });
  return false;
}

void NodeCatalogue::SetProtocol(app::Protocol protocol) {
  Update([&](NodePageView& v) { v.protocol = protocol; });
}

bool NodeCatalogue::ShowNodePage() {
  app::Protocol protocol = app::Protocol::kTcp;
  bool picking;
  {
    common::MutexLock lock(mutex_);
    picking = view_.pick_caption != kPickIdle;
    protocol = view_.protocol;
  }
  if (picking) {
    client_.PostNotice(kPickRunning);
    return false;
  }
  editor_.ShowPage(EditorSubPage::kNodes);
  StartBuild(protocol);
  return true;
}

// Works from the text already held and sends no request; SetProtocol by itself leaves the lists as
// they are until such a build.
void NodeCatalogue::Rebuild() {
  app::Protocol protocol = app::Protocol::kTcp;
  {
    common::MutexLock lock(mutex_);
    protocol = view_.protocol;
  }
  StartBuild(protocol);
}

void NodeCatalogue::ShowList(NodeListKind kind) {
  // Read before Update so that the channel isn't called under mutex_.
  const std::int64_t level = Account().group_level;
  Update([&](NodePageView& v) {
    v.lists[static_cast<int>(kind)] =
        FilterList(v.lists[static_cast<int>(NodeListKind::kAll)], kind, level);
    v.shown = kind;
  });
  if (kind == NodeListKind::kVip) client_.PostNotice(kVipNotice);
}

// pick_caption doubles as the state of the pick: idle, fetching, probing, filtering, idle. Leaving
// idle under the lock makes a second call return false until the build has finished the pick.
bool NodeCatalogue::AutoPick() {
  app::Protocol protocol = app::Protocol::kTcp;
  {
    common::MutexLock lock(mutex_);
    if (view_.pick_caption != kPickIdle) return false;
    view_.pick_caption = std::string(kPickFetching);
    protocol = view_.protocol;
  }
  client_.front_end().Changed(app::ViewId::kNodePage);
  StartBuild(protocol);
  return true;
}

void NodeCatalogue::SelectLine(NodeListKind kind, int row) {
  if (row < 0) return;
  // A copy, because a build may replace the lists once the lock is released. A row past the end
  // reaches the editor as a null line.
  std::optional<NodeRow> chosen;
  {
    common::MutexLock lock(mutex_);
    const std::vector<NodeRow>& list = view_.lists[static_cast<int>(kind)];
    if (static_cast<std::size_t>(row) < list.size()) chosen = list[static_cast<std::size_t>(row)];
  }
  editor_.ApplyLine(chosen ? &*chosen : nullptr, Account(), true);
}

bool NodeCatalogue::ConfirmLine(NodeListKind kind, int row) {
  if (row < 0) {
    client_.front_end().Inform(kNoLine);
    return false;
  }
  SelectLine(kind, row);
  return true;
}

namespace {

// The view with what follows from its lists and the last pick.
NodePageView Derived(NodePageView v) {
  if (v.picks > 0 && v.picked_line.empty() &&
      v.lists[static_cast<int>(NodeListKind::kAll)].empty()) {
    v.pick_failure = std::string(kPickFailed);
  }
  return v;
}

}  // namespace

NodePageView NodeCatalogue::View() const {
  common::MutexLock lock(mutex_);
  return Derived(view_);
}

// done runs under mutex_ on the same derived view that View() returns, and is asked once more at
// the deadline so that a last-moment change counts.
bool NodeCatalogue::WaitUntil(const std::function<bool(const NodePageView&)>& done,
                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  common::MutexLock lock(mutex_);
  while (!done(Derived(view_))) {
    if (!cv_.WaitUntil(mutex_, deadline)) return done(Derived(view_));
  }
  return true;
}

// ---- BuildNodeLists ----

void NodeCatalogue::StartBuild(app::Protocol protocol) {
  {
    // One build runs and at most one waits: a request while one waits only
    // changes what the waiting one builds.
    common::MutexLock lock(mutex_);
    // If two requests come while a build waits, the later protocol wins and no second task is
    // spawned.
    queued_protocol_ = protocol;
    if (queued_) return;
    queued_ = true;
  }
  const bool started = tasks_.Spawn([this] {
    common::MutexLock build(build_mutex_);
    app::Protocol next = app::Protocol::kTcp;
    {
      common::MutexLock lock(mutex_);
      next = queued_protocol_;
      // Cleared once this task holds build_mutex_, so a request arriving during the build queues
      // another one instead of being lost.
      queued_ = false;
    }
    if (!stopping_) BuildNodeLists(next);
  });
  if (!started) {
    // No build will come to reset these: with busy left set, later answers would be dropped, and
    // with the caption left set, AutoPick would go on refusing.
    Update([](NodePageView& v) {
      v.busy = false;
      if (v.pick_caption != kPickIdle) v.pick_caption = std::string(kPickIdle);
    });
    common::MutexLock lock(mutex_);
    queued_ = false;
  }
}

void NodeCatalogue::BuildNodeLists(app::Protocol protocol) {
  constexpr int kAll = static_cast<int>(NodeListKind::kAll);
  constexpr int kOwn = static_cast<int>(NodeListKind::kOwn);
  const LineAccount account = Account();
  std::vector<NodeRow> rows = ParseNodeRows(text(), protocol);
  for (const NodeRow& row : rows) editor_.RefreshLine(row, account);
  Update([&](NodePageView& v) {
    v.listed_protocol = protocol;
    v.filters_visible = false;
    v.label = std::string(kBuildingLabel);
    // The unmeasured rows are shown at once and filled in as the probes finish.
    v.lists[kAll] = rows;
  });

  SetRefreshCaption(kRefreshProbing);
  // A pick requested after this check stays at fetching; this build passes it by, and the one
  // AutoPick queued carries it out.
  if (PickCaption() == kPickFetching) {
    Pause();
    Update([](NodePageView& v) { v.pick_caption = std::string(kPickProbing); });
  }
  // Each row is written by the probe that measured it, which then shows it.
  MeasureLatency(
      &rows, [this](const std::string& host, std::uint16_t port) { return Probe(host, port); },
      options_.probe_workers,
      [&](std::size_t i) {
        const NodeRow& done = rows[i];
        Update([&](NodePageView& v) {
          // The list may have been emptied by FetchNodeCatalogue while the probe ran, so position
          // and name are checked before writing.
          if (i < v.lists[kAll].size() && v.lists[kAll][i].name == done.name) {
            v.lists[kAll][i] = done;
          }
        });
      },
      options_.max_probes);
  if (rows.size() > options_.max_probes) {
    client_.log().WriteLogLine("SYSTEM", app::kClientLogSource,
                               "节点列表有 " + std::to_string(rows.size()) + " 个节点，只测试前 " +
                                   std::to_string(options_.max_probes) + " 个的延迟");
  }
  SortByLatency(&rows);
  // Refresh still returns false for now, because the label reads as building until the lists below
  // are in place.
  SetRefreshCaption(kRefreshIdle);

  std::vector<NodeRow> own = FilterList(rows, NodeListKind::kOwn, account.group_level);
  Update([&](NodePageView& v) {
    v.lists[kAll] = rows;
    for (int kind = kOwn; kind < kNodeListCount; ++kind) {
      v.lists[kind] = FilterList(rows, static_cast<NodeListKind>(kind), account.group_level);
    }
    v.shown = NodeListKind::kOwn;
  });

  const bool picking = PickCaption() == kPickProbing;
  if (!rows.empty()) {
    Update([](NodePageView& v) {
      v.label.clear();
      v.filters_visible = true;
    });
    if (picking) {
      Pause();
      Update([](NodePageView& v) { v.pick_caption = std::string(kPickFiltering); });
      Pause();
      // Taken from the front after sorting by latency. Without own rows it is null, and the pick
      // ends with an empty line and latency.
      const NodeRow* best = own.empty() ? nullptr : &own.front();
      editor_.ApplyLine(best, account, true);
      // Caption, result and count change in one step, so a waiter that sees the new count also
      // sees the line that belongs to it.
      Update([&](NodePageView& v) {
        v.pick_caption = std::string(kPickIdle);
        v.picked_line = best != nullptr ? best->name : std::string();
        v.picked_latency = best != nullptr ? best->latency : std::string();
        ++v.picks;
      });
    }
  } else {
    if (picking) client_.PostNotice(kPickFailed);
    Update([&](NodePageView& v) {
      v.label = std::string(kNoNodesLabel);
      if (picking) {
        v.pick_caption = std::string(kPickIdle);
        v.picked_line.clear();
        v.picked_latency.clear();
        ++v.picks;
      }
    });
  }
  // Comes last: a waiter on builds finds lists, label and pick complete, and clearing busy lets
  // the next answer replace the text.
  Update([&](NodePageView& v) {
    v.summary = NodeSummary(protocol, rows, account.group_level);
    v.busy = false;
    ++v.builds;
  });
}

}  // namespace portlyn::mapping
