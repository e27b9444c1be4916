// The views of the pages that components of the mapping layer keep themselves (the
// editor and its sub-pages, the node page, the console's access lists) and the
// figures of a running mapping, as plain data. The components fill them; front ends
// read them through app::UserActions, announced as ViewId::kEditor, kNodePage and
// kConsole. Values only; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/protocol.h"

namespace portlyn::app {

// ---- The mapping editor ----

// The option toggles and the advanced parameters of a mapping.
struct MappingOptions {
  bool black = false;
  bool white = false;
  bool compress = false;
  bool encrypt = false;
  bool auto_start = true;  // "autoStart_" marks it off
  std::string advanced;    // "-st=300", "-pp=2 -fm=1", ...

  bool operator==(const MappingOptions&) const = default;
};

struct EditorFields {
  std::string name;
  Protocol protocol = Protocol::kTcp;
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
// The text fields a user types into (the line is picked, not typed: kLine sets it too).
// kAdvanced: the advanced parameters.
enum class EditorText { kName, kLocalIp, kLocalPort, kRemotePort, kDomain, kLine, kAdvanced };
// The name of a field in answers ("LINE", "REMOTE", ...).
std::string_view FieldName(EditorField field);
// The help text of a field's question mark (the domain has none: empty).
std::string_view HelpText(EditorField field);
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
inline constexpr std::string_view kLinePendingMarker = "待选择";
inline constexpr std::string_view kMarkColour = "#FF8080";

// The three toggles beside the access-list mode.
enum class EditorToggle { kCompress, kEncrypt, kAutoStart };
// The access-list mode of a mapping: exactly one of the two is in force.
enum class AccessMode { kBlack, kWhite };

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
inline constexpr std::string_view kLocalProbeIdle = "检测内网状态";
inline constexpr std::string_view kRandomPortCaption = "随机生成端口";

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
  std::vector<EditorField> marked;   // framed in the mark colour by the last submit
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
    kBadName,        // the name breaks the rule of its help text: marked, nothing sent
    kNotOpen,
  };
  Kind kind = Kind::kNotOpen;
  std::vector<EditorField> missing;
  std::string request;  // the request text, when one was built
};

// One entry of the local-address drop-down.
struct LocalAddressChoice {
  std::string address;  // what the field takes
  std::string caption;  // what the list shows: 127.0.0.1 carries "（推荐首选）"
};

// ---- The node page ----

// One node of the catalogue, with the sixteen columns of the node page in order.
struct NodeRow {
  std::string name;             // 0 "节点名称": the line a mapping stores as "server"
  std::string latency;          // 1 "延迟": "获取中", ms + " ms" or "测试失败"
  std::string open_port;        // 2 "开放端口": the remote port range
  std::string natnum;           // 3 "在线映射"
  std::string money;            // 4 "限速收费情况": traffic price, "1.1 元 / GB"
  std::string resources;        // 5 "网络负载"
  std::string star;             // 6 level needed to use the node
  std::string mbps;             // 7 "节点带宽"
  std::string buffer;           // 8
  std::string ip;               // 9 probe address
  std::string port;             // 10 probe port
  std::string fm_price;         // 11 surcharge of the unlimited mode, "100 %"
  std::int64_t sort_key = 0;    // 12 latency in ms, 99999 when the probe failed
  std::string flow_star;        // 13 level from which traffic is free; empty: no offer
  std::string unlimited_price;  // 14 "不限速收费情况"
  std::string domain_hint;      // 15 hint for HTTP mappings
  Protocol protocol = Protocol::kTcp;

  bool operator==(const NodeRow&) const = default;
};

// The four lists of the node page.
enum class NodeListKind { kAll = 0, kOwn = 1, kFreeTraffic = 2, kVip = 3 };
inline constexpr int kNodeListCount = 4;
inline constexpr std::string_view kPickIdle = "自动优选线路";

struct NodePageView {
  Protocol protocol = Protocol::kTcp;       // the protocol being edited: the next build's
  std::optional<Protocol> listed_protocol;  // the protocol of the lists shown; none yet
  std::array<std::vector<NodeRow>, kNodeListCount> lists;  // by NodeListKind
  NodeListKind shown = NodeListKind::kAll;                 // the checked filter button
  std::string label;  // "获取节点中" or "当前没有可用节点，请联系客服处理"; empty: hidden
  bool filters_visible = false;
  std::string summary;
  std::string pick_caption = std::string(kPickIdle);
  bool busy = false;         // a catalogue reply is being turned into lists
  std::uint64_t builds = 0;  // lists built so far
  std::uint64_t picks = 0;   // automatic picks completed (failed ones included)
  std::string picked_line;   // the line the last automatic pick chose; empty: none
  std::string picked_latency;
  // derived: why the last pick chose nothing when the catalogue had no node at all
  // ("自动优选失败，..."); empty otherwise
  std::string pick_failure;
};

// ---- The template page and the port picker ----

// One template; the page's headers are "模板名称", "映射协议", "内网地址", "内网端口",
// "温馨提示".
struct TemplateRow {
  std::string name;
  Protocol protocol = Protocol::kTcp;
  std::string local_ip;
  std::string local_port;
  std::string tip;
  bool operator==(const TemplateRow&) const = default;
};

struct TemplatePageView {
  bool loading = false;  // the "获取中" overlay
  std::vector<TemplateRow> rows;
  std::string summary;
  std::uint64_t replies = 0;  // template replies taken so far
};

inline constexpr std::string_view kPickerLoading = "获取中";
inline constexpr std::int64_t kExplainedKey = 1;
inline constexpr std::int64_t kUnexplainedKey = 99999;

// One row of the picker.
struct PickerRow {
  std::string name;         // the owning program; empty when it may not be inspected
  std::string address;      // the address to map: a wildcard shows as loopback
  std::string port;         // decimal
  std::string explanation;  // from the known-process table, or empty
  std::int64_t sort_key = kUnexplainedKey;  // 1 when explained, else 99999
  std::string owner;  // without a name: the user owning the socket (its number if unnamed)
  bool operator==(const PickerRow&) const = default;
};

struct PickerView {
  bool loading = false;                // the "获取中" overlay
  Protocol protocol = Protocol::kTcp;  // TCP or UDP: the table listed
  std::string known_programs;          // TCP only: "目前可分析解释的进程数量：..."
  std::vector<PickerRow> rows;
  std::string summary;
  std::uint64_t fills = 0;  // lists completed so far
};

// ---- The console's access lists ----

inline constexpr std::string_view kBlackListWord = "黑名单";
inline constexpr std::string_view kWhiteListWord = "白名单";

struct AccessListView {
  std::string mode;       // "黑名单" or "白名单"
  std::string text;       // what the text box shows: as fetched, or as normalised by a save
  std::string status;     // "获取数据中", "保存数据中", the summary or the failure
  bool fetching = false;  // derived: the status is "获取数据中"
  bool saving = false;    // derived: the status is "保存数据中"
  // Why the last fetch or save did not succeed (the node's reason or no reply in
  // time); empty after one that did.
  std::string failure = {};
};

struct AccessListsView {
  std::string nnid;  // the console's mapping; empty while no console is open
  AccessListView black{std::string(kBlackListWord), {}, {}};
  AccessListView white{std::string(kWhiteListWord), {}, {}};
  std::uint64_t replies = 0;  // list replies taken so far
};

// ---- The cards ----

// One entry of a row's menu: its caption and the action it stands for.
struct MenuEntry {
  std::string caption;
  int code;
};

// The card figures of a running mapping, as the console and `stats` give them.
struct MappingFigures {
  std::int64_t online = 0;  // current visitor links
  std::string connections;  // online + " / " + the plan's limit for the protocol
  std::int64_t total_bytes = 0;
  std::string traffic;
  std::string speed;  // since the previous read by the same reader
  std::string running_time;
  std::string requests;
  std::string turned_away;
  std::string compression;
  std::string encryption;
};

// ---- The network check ----

inline constexpr std::string_view kCheckCaptionIdle = "网络检测";
inline constexpr std::string_view kCheckCaptionBusy = "正在检测";

// One hop line: the node link and whether the public address answered.
struct HopLine {
  std::string nnid;
  std::string name;
  bool link_up = false;
  std::string address;
  std::optional<int> public_ms;  // answered in so many milliseconds
  bool measured = false;         // the public address was tried
  std::string text;
};

// The four measurements and what the report makes of them.
struct NetworkReport {
  std::string public_host;  // the public web site ("网络诊断地址")
  std::uint16_t public_port = 0;
  std::string service_host;
  std::uint16_t service_port = 0;
  std::string public_probe;    // milliseconds, or "-1"
  std::string service_probe;   // milliseconds, or "-1"
  std::string public_address;  // the look-up's address; empty: it did not resolve
  std::string service_address;
  std::string verdict;
  std::vector<HopLine> hops;  // only when the service answered
  std::string text;           // the whole report, CR LF line breaks
};

struct NetworkCheckView {
  std::string caption = std::string(kCheckCaptionIdle);  // the button; kCheckCaptionBusy while busy
  bool busy = false;
  std::uint64_t finished = 0;  // checks finished so far
  std::optional<NetworkReport> last;
};

// ---- The update page ----

// The "软件更新" page of the settings.
struct UpdatePageView {
  std::string latest_caption;  // "最新版本 " + ver, or "获取中"
  std::string address;         // the download address (a box that copies only), or "获取中"
  std::string md5_caption;     // "最新版本文件校验 MD5：" + md5, or "获取中"
  std::string log;        // the update log ("微软雅黑" 9 points, copies only), or "获取中"
  bool fetching = false;  // the page waits for "back get_version_info"
  bool opened = false;    // the page was selected at least once
};

// What "一键更新" did.
enum class UpdateResult { kLatest, kCancelled, kDetailsWrong, kHandedOff, kHandOffFailed };

}  // namespace portlyn::app
