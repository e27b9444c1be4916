// MappingEditor: the state of the page on which the user creates or changes a
// mapping, without its drawing: the fields, the option toggles, the labels,
// captions, price texts and hints beside them, the sub-page shown (editor, node
// page, templates, port picker), the change fingerprints taken at opening, the
// random remote port from the node catalogue and SubmitMapping with its checks.
// A front end reads it as one EditorView. Owned by the MappingList; any thread
// (one lock keeps every call whole; the change listener runs after it is released).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
inline constexpr std::string_view kLinePendingMarker = "待选择";
inline constexpr std::string_view kRemotePortLabel = "公网端口（随便写）";
inline constexpr std::string_view kDomainLabel = "绑定域名（要备案）";
inline constexpr std::string_view kLocalProbeIdle = "检测内网状态";
inline constexpr std::string_view kLocalProbeBusy = "正在 Ping 中";
inline constexpr std::string_view kRandomPortCaption = "随机生成端口";
inline constexpr std::string_view kMarkColour = "#FF8080";

// Help texts of the question marks beside the fields.
inline constexpr std::string_view kHelpLine =
    "建议选择延迟最低的线路，映射优先级会大大提高\r\n"
    "秉持着【1看延迟，2看带宽，3看收费，4看负载】四大口诀的原则来选准没错";
inline constexpr std::string_view kHelpName =
    "映射名称格式，限制长度为 2 - 32 位，支持中文、字母、数字、下划线";
inline constexpr std::string_view kHelpLocalAddress = "内网地址，如果看不懂就写 127.0.0.1";
inline constexpr std::string_view kHelpLocalPort = "内网端口范围，1 - 65535";
inline constexpr std::string_view kHelpRemotePort =
    "根据下面的外网端口范围填写，不会的话就点随机生成端口";

struct EditorFields {
  std::string name;
  std::string protocol = "TCP";  // "TCP", "UDP" or "HTTP"
  std::string local_ip;
  std::string local_port;
  std::string remote_port;  // TCP and UDP
  std::string domain;       // HTTP
  std::string line;
  MappingOptions options;

  bool operator==(const EditorFields&) const = default;
};

// The fields SubmitMapping requires, in the order it checks them.
enum class EditorField { kLine, kRemotePort, kDomain, kName, kLocalIp, kLocalPort };
std::string_view FieldName(EditorField field);
// The help text of a field's question mark (the domain has none: empty).
std::string_view HelpText(EditorField field);
// A node's "open_port" range "low-high", both ports of 1 to 65535 in digits and low
// not above high; nullopt for anything else.
std::optional<std::pair<int, int>> ParsePortRange(std::string_view range);

// The sub-pages of the editor.
enum class EditorSubPage { kEditor, kNodes, kTemplates, kPicker };
// Where the window goes once the editor has closed.
enum class EditorExit {
  kNone,             // still open, or closed by a logout
  kPrevious,         // the page shown before the editor opened (back, amend, no change)
  kCardsFirstPage,   // an added mapping, with at most four mappings before it
  kCardsSecondPage,  // an added mapping, with five or more before it
};
// The two bandwidth options.
inline constexpr int kRateLimited = 1;
inline constexpr int kUnlimited = 2;

// Everything the editor page shows. The captions of the port check, the template
// refresh and the node refresh live in app::PendingControlsView (a lost
// connection resets them).
struct EditorView {
  bool open = false;
  EditorSubPage page = EditorSubPage::kEditor;
  EditorExit exit = EditorExit::kNone;
  int tab = 0;  // the editor's tab shown: every required field is on the first
  std::string title;
  std::string edited_nnid;  // empty when adding
  EditorFields fields;
  std::vector<EditorField> marked;   // framed in kMarkColour by the last submit
  std::optional<EditorField> focus;  // the last empty field of the last submit
  bool awaiting_reply = false;       // the submit button is hidden meanwhile
  bool line_pending = true;          // "待选择" beside the empty line label
  bool free_traffic_badge = false;   // "支持无限流量"
  bool vip_badge = false;            // "VIP 专属"
  std::string limited_text;          // rate-limited option (static + dynamic)
  std::string unlimited_text;
  bool unlimited_offered = false;
  int bandwidth_mode = kRateLimited;
  bool http = false;         // the domain box replaces the remote-port box; the port
                             // check and random port buttons are hidden
  std::string remote_label;  // "公网端口（随便写）" or "绑定域名（要备案）"
  std::string remote_hint;  // "外网端口填写范围：..." or "该协议的映射线路不存在"
  std::string local_probe_caption = std::string(kLocalProbeIdle);
  std::string random_caption = std::string(kRandomPortCaption);
};

struct SubmitOutcome {
  enum class Kind {
    kSent,           // "add_nat" or "amend_nat" went out
    kNotSent,        // the channel refused it (its notice says why)
    kMissingFields,  // empty fields were marked; nothing sent
    kUnchanged,      // an edit that changes nothing: the editor closed
    kNotOpen,
  };
  Kind kind = Kind::kNotOpen;
  std::vector<EditorField> missing;
  std::string request;  // the request text, when one was built
};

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

  EditorView View() const;
  bool open() const;
  std::string title() const;
  std::string edited_nnid() const;
  std::string name_at_open() const;
  EditorFields fields() const;
  void SetFields(const EditorFields& fields);
  // Fields marked empty by the last submit.
  std::vector<EditorField> marked() const;
  // Whether a submitted request still waits for its reply.
  bool awaiting_reply() const;
  // The reply to the add or amend came (whatever its outcome).
  void Answered();
  void ShowPage(EditorSubPage page);
  void SetLocalProbeCaption(std::string_view caption);
  // The picker's choice.
  void SetLocal(std::string_view address, std::string_view port);
  // A picked template: its name with a random suffix, its local address and port.
  // The caller selects its protocol.
  void ApplyTemplate(std::string_view name, std::string_view local_ip, std::string_view local_port);

  // SelectProtocol: labels for the protocol, and the line looked up among nodes
  // (the catalogue's nodes of that protocol) for the price texts and the hint.
  void SelectProtocol(std::string_view protocol, const std::vector<NodeRow>& nodes,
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
  // whole "back get_server_info" text, UTF-8 JSON). On failure the message box
  // text is returned in message.
  bool RandomRemotePort(std::string_view catalogue, std::string* message);

  // SubmitMapping: the checks, the option text, the fingerprints and the request,
  // handed to send (true when sent).
  SubmitOutcome Submit(const std::function<bool(const std::string& request)>& send);

 private:
  void ResetLocked() REQUIRES(mutex_);
  void ApplyLineLocked(const NodeRow* row, const LineAccount& account) REQUIRES(mutex_);
  void Changed();

  mutable common::Mutex mutex_;
  std::function<void()> listener_;
  bool add_ GUARDED_BY(mutex_) = true;
  std::string name_at_open_ GUARDED_BY(mutex_);
  EditorView view_ GUARDED_BY(mutex_);
  ChangeFingerprints opened_ GUARDED_BY(mutex_);
};

// The record a set of editor fields stands for (mapping id left empty), with the
// remote port or the domain emptied as the protocol asks.
MappingRecord RecordOf(const EditorFields& fields);

}  // namespace portlyn::mapping
