// MappingList: the client's copy of the user's mappings and the commands on them.
// It owns the MappingTable, applies the service's list and its add, amend and
// remove replies, runs the row actions of the menu, the automatic start after
// login and the delete of a running mapping, keeps the node catalogue for the
// editor and fills the cards of the UI model. Starting and stopping go to the
// MappingRunner (the engine). A component of the shell: construct, register with
// the ControlChannel (through the hook gate) and AddComponent before Start.
// Hooks run on the DispatchWorker or a logout thread; row actions on the front
// end's UI thread; everything else any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/client.h"
#include "common/thread_annotations.h"
#include "control/control_channel.h"
#include "control/control_hooks.h"
#include "control/task_threads.h"
#include "mapping/access_lists.h"
#include "mapping/editor_page.h"
#include "mapping/local_targets.h"
#include "mapping/mapping_editor.h"
#include "mapping/mapping_runner.h"
#include "mapping/mapping_table.h"

namespace portlyn::mapping {

// Texts of the row actions' message boxes.
inline constexpr std::string_view kAlreadyStarted = "映射已启动";
inline constexpr std::string_view kNotStarted = "映射未启动";
inline constexpr std::string_view kAddressPending = "映射信息正在获取，请重新尝试复制连接地址";
inline constexpr std::string_view kAddressUnreadable = "地址解析错误1";
inline constexpr std::string_view kHttpHasNoNumericAddress =
    "HTTP 协议无法转换成数字地址，只能通过绑定域名访问";
// The delete question names the mapping: "确定要删除映射“NAME”吗？".
inline std::string ConfirmDeleteText(std::string_view name) {
  return "确定要删除映射“" + std::string(name) + "”吗？";
}
inline constexpr std::string_view kReasonManualStop = "客户端手动停止";
inline constexpr std::string_view kReasonManualRestart = "客户端手动重启";
inline constexpr std::string_view kAutoValue = "1=0";
inline constexpr std::string_view kLookupTooSlow = "地址解析超时，请稍后再试";
// How long a look-up for a numeric address may take.
inline constexpr std::chrono::milliseconds kLookupTimeout{3000};
inline constexpr std::string_view kReasonTargetUnconfirmed = "本地地址未经确认";
// Rows kept beyond twice the plan's "maxnat": a list longer than that is refused.
inline constexpr std::size_t kRowMargin = 2000;

struct MappingListOptions {
  // A window draws the cards (the desktop front end): after a mapping list is
  // applied, the cards are redrawn once per list_pause, as many times as the list
  // has rows but for list_pacing in all, on a task thread. The list itself is
  // applied at once on the dispatcher; without a window nothing is paced.
  bool window_draws = false;
  std::chrono::milliseconds list_pause{100};
  std::chrono::milliseconds list_pacing{2000};
  // The pause after each position of the automatic start pass.
  std::chrono::milliseconds start_pause{100};
  // The interval of the status reads of a delete of a running mapping.
  std::chrono::milliseconds delete_poll{500};
  // The node page's probes and the pauses of its automatic pick.
  NodeCatalogueOptions nodes;
  // How long an access-list fetch or save waits for the node's reply.
  std::chrono::milliseconds list_reply_timeout = kListReplyTimeout;
};

// Row action codes of the menu.
using app::kConsole;
using app::kCopyAddress;
using app::kCopyNodeAddress;
using app::kCopyNumericAddress;
using app::kDelete;
using app::kEdit;
using app::kRestart;
using app::kStart;
using app::kStop;
using app::RowCode;

class MappingList : public app::Component, public control::MappingListHooks {
 public:
  MappingList(app::Client& client, control::ControlChannel& channel,
              MappingListOptions options = {});
  ~MappingList() override;
  MappingList(const MappingList&) = delete;
  MappingList& operator=(const MappingList&) = delete;

  // Before the client starts; the runner outlives the list's threads.
  void SetRunner(MappingRunner* runner) { runner_ = runner; }
  // Opens the console of a row (the cards' part); none by default.
  void SetConsoleOpener(std::function<void(int row)> opener);

  void Create() override;

  // MappingListHooks.
  void ApplyMappingList(const std::string& list_text) override;
  void KeepProcessInfo(const std::string& process_info) override;
  void AddMappingRow(const control::MappingRecord& record, bool start_now) override;
  void AmendMappingRow(const control::MappingRecord& record, bool restart) override;
  void RemoveMappingRow(const std::string& nnid) override;
  void SubmitAnswered(bool add, const std::string& msg) override;
  void NodeAddressReply(const std::string& cid, const std::string& msg, const std::string& ip,
                        const std::string& port) override;
  void StartReportReply(const std::string& cid, const std::string& msg) override;
  void NodeCatalogue(const std::string& message_text) override;
  void Templates(const std::string& text) override;
  void PortCheckAnswered(const std::string& msg) override;
  void ClearAll() override;

  // The menu's action on a mapping (by id, or at a row); false when there is no such
  // mapping. UI thread (checked).
  bool RowAction(int code, std::string_view nnid);
  bool RowAction(int code, int row) { return RowAction(code, table_->NnidAt(row)); }
  // The menu entries of a mapping (empty when there is none).
  std::vector<MenuEntry> MenuOf(std::string_view nnid) const;
  std::vector<MenuEntry> MenuOf(int row) const { return MenuOf(table_->NnidAt(row)); }

  // The editor on a row, or on a new mapping when row is -1; false when the node
  // catalogue could not be requested (the editor does not open) or the row is unknown.
  bool OpenEditor(int row);
  MappingEditor& editor() { return editor_; }
  // The editor's actions, the node page, the templates and the port picker.
  EditorPage& editor_page() { return editor_page_; }
  mapping::NodeCatalogue& nodes() { return editor_page_.nodes(); }
  SubmitOutcome SubmitMapping();
  // A random remote port for the editor's line; a message box tells a failure.
  app::Status RandomRemotePort();
  // The last node catalogue kept (UTF-8 JSON text), empty until one came.
  std::string catalogue() const;
  // Waits until a catalogue reply newer than the given count arrived (kept, or
  // dropped while lists were being built) or the time is up.
  bool WaitForCatalogue(std::uint64_t seen, std::chrono::milliseconds timeout,
                        std::stop_token stop = {}) const;
  std::uint64_t catalogue_count() const;
  std::string process_info() const;
  // The black and white list editors of the console; the engine links them to
  // the mappings' node links before the client starts.
  AccessLists& access_lists() { return access_lists_; }

  const MappingTable& table() const { return *table_; }
  // A per-mapping key of the run state.
  std::string State(std::string_view family, std::string_view nnid) const;
  // Rebuilds the cards from the table and the run state; tells the front end when
  // they changed.
  void RefreshCards() EXCLUDES(cards_mutex_);
  // Joins the list's own threads (the start pass, deletes); nothing new starts.
  void StopThreads();

  // The first IPv4 address of host; "0.0.0.0" when empty or unresolvable.
  static std::string NumericAddress(std::string_view host);
  // The same, waiting at most timeout for the look-up (which goes on by itself
  // beyond it); nullopt when it took longer. Blocks: never on a UI thread.
  static std::optional<std::string> NumericAddressWithin(std::string_view host,
                                                         std::chrono::milliseconds timeout);
  // "host:port" or "[v6]:port" taken apart, and put together; false when it is
  // neither.
  static bool SplitHostPort(std::string_view address, std::string* host, std::string* port);
  static std::string JoinHostPort(std::string_view host, std::string_view port);
  // A numeric address (IPv4 or IPv6) or none: nothing to look up.
  static bool IsNumericHost(std::string_view host);

 private:
  void AutoStartPass();
  void DeleteMapping(const std::string& nnid);
  // Rows and their run state change only under the client's model lock.
  void InitRunState(const std::string& nnid) REQUIRES(client_.model_lock());
  void RemoveRunState(const std::string& nnid) REQUIRES(client_.model_lock());
  // The row and its run state, no card refresh.
  void AppendRowLocked(const MappingRecord& record) REQUIRES(client_.model_lock());
  // The rows go with their run state; the cards are refreshed once.
  void RemoveRows(const std::unordered_set<std::string>& ids);
  // The request of this client an add or amend reply answers (nullopt: the
  // service's own change); a reply that carries the address the user typed marks
  // the mapping entered here.
  std::optional<PendingEdit> OwnEdit(const MappingRecord& record, bool add);
  // Whether the mapping may relay to its local address: with ask, the front end is
  // asked when no answer is kept; without, a log line says the start is skipped.
  bool MayStart(const MappingRecord& record, bool ask);
  // A running mapping whose local address may not be used is stopped; true then.
  bool StopIfTargetRefused(const MappingRecord& record);
  // The most rows kept: twice the plan's "maxnat" and kRowMargin.
  std::size_t RowBound() const;
  bool IsIdle(std::string_view status) const { return status.empty() || status == "待启动"; }
  void Pause(std::chrono::milliseconds amount);

  app::Client& client_;
  control::ControlChannel& channel_;
  const MappingListOptions options_;
  MappingRunner* runner_ = nullptr;
  std::function<void(int)> console_opener_;

  // Shared with the log writer's row lookup, which producers of any component
  // may call until the client itself goes.
  std::shared_ptr<MappingTable> table_ = std::make_shared<MappingTable>();
  MappingEditor editor_;
  EditorPage editor_page_;
  AccessLists access_lists_;
  LocalTargets targets_;

  common::Mutex cards_mutex_;        // one rebuild of the cards at a time
  common::ThreadChecker ui_thread_;  // the row actions
  control::TaskThreads tasks_;
  // Redraws still to come of the pacing after a list; a pacer runs while positive.
  std::atomic<int> pace_steps_{0};
  void PaceListDrawing(std::size_t rows);
};

}  // namespace portlyn::mapping
