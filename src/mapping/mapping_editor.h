// MappingEditor: the state of the page on which the user creates or changes a
// mapping, without its drawing: the fields, the option toggles, the labels,
// captions, price texts and hints beside them, the sub-page shown (editor, node
// page, templates, port picker), the change fingerprints taken at opening, the
// random remote port from the node catalogue and SubmitMapping with its checks.
// A front end reads it as one EditorView. Owned by the MappingList; any thread
// (one lock keeps every call whole; the change listener runs after it is released).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/page_views.h"
#include "app/status.h"
#include "common/thread_annotations.h"
#include "mapping/mapping_table.h"
#include "mapping/node_rows.h"
#include "mapping/option_text.h"

namespace portlyn::mapping {

inline constexpr std::string_view kTitleAdd = "添加映射";
inline constexpr std::string_view kTitleAmend = "修改映射";
inline constexpr std::string_view kNoLine = "请先选择一条映射线路";
inline constexpr std::string_view kLineMissingForRandom =
    "映射线路不存在，无法进行随机，你可以尝试刷新一下节点数据";
inline constexpr std::string_view kLineMissingForCheck =
    "映射线路不存在，无法进行检测，你可以尝试刷新一下节点数据";
inline constexpr std::string_view kBadPortRange = "节点端口范围信息错误";
using app::kLinePendingMarker;
inline constexpr std::string_view kRemotePortLabel = "公网端口（随便写）";
inline constexpr std::string_view kDomainLabel = "绑定域名（要备案）";
inline constexpr std::string_view kLocalProbeBusy = "正在 Ping 中";
using app::kMarkColour;

using app::AccessMode;
using app::EditorFields;
using app::EditorText;
using app::EditorToggle;

using app::EditorField;
using app::FieldName;
using app::HelpText;
using app::kHelpLine;
using app::kHelpLocalAddress;
using app::kHelpLocalPort;
using app::kHelpName;
using app::kHelpRemotePort;

using app::EditorExit;
using app::EditorSubPage;
using app::kLocalProbeIdle;
using app::kRandomPortCaption;
using app::kRateLimited;
using app::kUnlimited;

using app::EditorView;
// A node's "open_port" range "low-high", both ports of 1 to 65535 in digits and low
// not above high; nullopt for anything else.
std::optional<std::pair<int, int>> ParsePortRange(std::string_view range);

using app::SubmitOutcome;

class MappingEditor {
 public:
  // Called after every change of the state, outside the lock.
  void SetChangeListener(std::function<void()> listener);

  // The add button: a fresh mapping with a random name on 127.0.0.1.
  void OpenNew();
  // "编辑映射" on a row: its fields and option toggles; the fingerprints.
  void OpenRow(const MappingRecord& row);
  // Back, or an amend or unchanged edit: to the page shown before.
  void Close() { Close(EditorExit::kPrevious); }
  void Close(EditorExit exit);
  // Each OpenNew and OpenRow begins a new opening (numbered from 1).
  std::uint64_t opening() const;
  // The reply to a request submitted from opening came: the editor closes only when
  // it still shows that opening (one reopened since keeps the user's edits). True
  // when it closed.
  bool CloseOpening(std::uint64_t opening, EditorExit exit);

  EditorView View() const;
  bool open() const;
  std::string title() const;
  std::string edited_nnid() const;
  std::string name_at_open() const;
  EditorFields fields() const;
  void SetFields(const EditorFields& fields);
  // One typed field, one toggle, or the access-list mode (the other mode goes off):
  // each written alone under the lock, so a line or port the core sets meanwhile on
  // another thread is kept.
  void SetText(EditorText field, std::string_view text);
  void SetToggle(EditorToggle toggle, bool on);
  void SetAccessMode(AccessMode mode);
  // Fields marked empty by the last submit.
  std::vector<EditorField> marked() const;
  // Whether a submitted request still waits for its reply.
  bool awaiting_reply() const;
  // The reply to the add or amend submitted from opening came (whatever its
  // outcome); a later opening's wait is not ended by it.
  void Answered(std::uint64_t opening);
  void ShowPage(EditorSubPage page);
  void SetLocalProbeCaption(std::string_view caption);
  // The picker's choice.
  void SetLocal(std::string_view address, std::string_view port);
  // A picked template: its name with a random suffix, its local address and port.
  // The caller selects its protocol.
  void ApplyTemplate(std::string_view name, std::string_view local_ip, std::string_view local_port);

  // SelectProtocol: labels for the protocol, and the line looked up among nodes
  // (the catalogue's nodes of that protocol) for the price texts and the hint.
  void SelectProtocol(app::Protocol protocol, const std::vector<NodeRow>& nodes,
                      const LineAccount& account);
  // SelectLine: the line, badges, price texts and hint of row (null: no line);
  // show_editor returns to the editor page.
  void ApplyLine(const NodeRow* row, const LineAccount& account, bool show_editor);
  // Both bandwidth texts read "正在获取限速信息" until fresh prices come.
  void ShowPricesPending();
  // Fresh prices of the node named as the editor's line (a list was rebuilt).
  void RefreshLine(const NodeRow& row, const LineAccount& account);

  // SetBandwidthMode: marks the option; by the user it also edits the advanced
  // parameters (every "-fm=1" out, then one in for the unlimited mode).
  void SetBandwidthMode(int mode, bool by_user);
  void SetBandwidthMode(bool unlimited) {
    SetBandwidthMode(unlimited ? kUnlimited : kRateLimited, true);
  }
  // A random remote port from the range of the chosen line in the catalogue (the
  // whole "back get_server_info" text, UTF-8 JSON). Refused (kNotDone) with the
  // message box's text when there is no line, no such node or no range of ports.
  app::Status RandomRemotePort(std::string_view catalogue);

  // SubmitMapping: the checks, the option text, the fingerprints and the request,
  // handed to send with the opening it is submitted from (true when sent).
  SubmitOutcome Submit(
      const std::function<bool(const std::string& request, std::uint64_t opening)>& send);

 private:
  void ResetLocked() REQUIRES(mutex_);
  void ApplyLineLocked(const NodeRow* row, const LineAccount& account) REQUIRES(mutex_);
  void Changed();

  mutable common::Mutex mutex_;
  std::function<void()> listener_;
  bool add_ GUARDED_BY(mutex_) = true;
  std::uint64_t opening_ GUARDED_BY(mutex_) = 0;
  std::string name_at_open_ GUARDED_BY(mutex_);
  EditorView view_ GUARDED_BY(mutex_);
  ChangeFingerprints opened_ GUARDED_BY(mutex_);
};

// The required fields left empty, in the order SubmitMapping checks them.
std::vector<EditorField> MissingFields(const EditorFields& fields);
// A random remote port from the range of the line of the protocol in the catalogue
// (the whole "back get_server_info" text) into *port; refused (kNotDone) with the
// message box's text when there is no line, no such node or no range of ports.
app::Status RandomPortOf(std::string_view catalogue, app::Protocol protocol, std::string_view line,
                         std::string* port);

// The record a set of editor fields stands for (mapping id left empty), with the
// remote port or the domain emptied as the protocol asks.
MappingRecord RecordOf(const EditorFields& fields);

}  // namespace portlyn::mapping
