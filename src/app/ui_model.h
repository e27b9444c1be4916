// The UI model: everything a user sees, as plain data owned by the core, and the
// FrontEnd seam through which a front end (the CLI, the desktop GUI, a test host)
// learns of changes and answers the core's questions. The core edits the model from
// any thread; front ends read it from theirs. Any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/protocol.h"
#include "app/settings.h"
#include "common/thread_annotations.h"

namespace portlyn::app {

enum class ViewId {
  kMainWindow,
  kUser,
  kStatusPanel,
  kLoginPage,
  kSettingsPage,
  kLogBoxes,
  kCards,
  kConsole,
  kEditor,
  kNodePage,
  kNetworkCheck,  // app::NetworkCheckView
  kUpdatePage,    // app::UpdatePageView
  kPanels,        // app::PanelsView
};

// The pages of the main window: the loading picture, the login page, the main page.
enum class Page { kLoading = 0, kLogin = 1, kMain = 2 };

struct MainWindowView {
  Page page = Page::kLoading;
  bool loading_cover = true;    // the loading picture over the whole window
  std::string version_caption;  // "版本 1.2.3", "正在检测" or "有新版本"
  bool tray_icon = false;       // the tray icon is set (the window was hidden to the tray)
  std::string tray_tip;
  bool window_shown = true;  // false while hidden to the tray
  // Applied settings; the front end follows them.
  bool keep_on_top = false;
  bool styled_message_box = true;
  bool compact_sidebar = false;
  bool dark_mode = false;
  bool dpi_aware = true;
  std::int32_t tip_font_size = 12;
};

enum class PanelState { kNone, kNormal, kError };

// The connection state panel: an icon, a caption and its tip.
struct StatusPanelView {
  PanelState state = PanelState::kNone;
  std::string caption;  // "连接服务器正常" or "连接服务器异常"
  std::string colour;   // "#1EA559" or "#FF2B2B"
  std::string tip;      // the state text + "\r\n获取时间：" + the time it was shown
};

// An input field of a form. Showing nothing means showing the placeholder; a field
// counts as empty while it is empty or holds its placeholder.
struct FormField {
  std::string text;
  std::string placeholder;
  bool marked = false;  // framed as wrong

  bool IsEmpty() const { return text.empty() || text == placeholder; }
};

inline constexpr std::string_view kCodeCaptionIdle = "获取验证码";

struct LoginPageView {
  enum class Tab { kLogin, kRegister, kChangePassword };
  Tab tab = Tab::kLogin;
  FormField account{"", std::string(kAccountHint)};
  FormField password{"", std::string(kPasswordHint)};
  bool remember_password = true;
  bool auto_login = false;
  bool login_enabled = true;

  FormField register_name{"", "注册账号名称，类似英文网名"};
  FormField register_password{"", std::string(kPasswordHint)};
  FormField register_email{"", "绑定邮箱"};
  FormField register_code{"", "邮箱验证码"};
  std::string register_code_caption = std::string(kCodeCaptionIdle);
  bool register_code_enabled = true;  // derived: the caption is idle
  bool register_enabled = true;

  FormField change_email{"", "请输入账号绑定的邮箱"};
  FormField change_password{"", std::string(kPasswordHint)};
  FormField change_code{"", "邮箱验证码"};
  std::string change_code_caption = std::string(kCodeCaptionIdle);
  bool change_code_enabled = true;  // derived: the caption is idle
  bool change_enabled = true;
};

// Controls that wait for a reply of the control channel, in their idle state by
// default. Their owners set the busy state; a lost connection returns every one to
// idle, abandoning the reply (announced as a change of the main window).
struct PendingControlsView {
  std::string alipay_caption = "支付宝";
  std::string wechat_pay_caption = "微信支付";
  std::string product_refresh_caption = "重新获取商品列表";
  std::string reward_caption = "立即领取";
  bool check_in_enabled = true;
  std::string node_refresh_caption = "重新获取节点";
  std::string port_check_caption = "检测是否可用";
  std::string template_refresh_caption = "重新获取预设模板";
  std::string order_submit_caption = "提交信息";
  bool purchase_enabled = true;
  bool refund_enabled = true;
  std::string card_log_refresh_caption = "刷新";
  std::string invite_apply_caption = "申请开通";
  std::string invite_bind_caption = "提交申请";
  std::string invite_change_caption = "随机更换";
};

struct SettingsPageView {
  AppSettings boxes;               // what the switch boxes show
  std::string tip_font_size_text;  // the two number boxes as typed
  std::string card_refresh_text;
};

// One log box. Front ends append what lies beyond the length they last showed, and
// redraw the whole text when the generation has changed (emptied or replaced).
struct LogBox {
  std::string text;
  std::size_t gbk_bytes = 0;  // length of text in GBK bytes, the measure of the limit
  std::uint64_t generation = 0;
};
inline constexpr int kLogBoxCount = 10;
inline constexpr std::size_t kLogBoxLimit = 29999;

struct LogBoxesView {
  std::array<LogBox, kLogBoxCount> boxes;  // boxes[0] is box 1
};

// The user information of "back login" and "back get_user_info" that the window
// shows: the account, its level and the plan's limits. Empty while logged out.
struct UserView {
  std::string name;
  std::string group_name;   // level name
  std::string group_level;  // level number
  std::string maxnat;       // maximum number of mappings
  std::string speed;        // static bandwidth, Mbps
  std::string buffer_num;   // dynamic (burst) bandwidth, Mbps
  std::string maxcon;       // connection limit
  bool operator==(const UserView&) const = default;
};

// One mapping as its card shows it; status is derived from info ("list_natinfo").
enum class CardBadge { kIdle, kRunning, kReconnecting };
struct CardRow {
  std::string nnid;
  std::string name;
  Protocol protocol = Protocol::kTcp;
  std::string local_address;  // local address + ":" + local port
  std::string remote;         // remote port, or the bound domain of an HTTP mapping
  std::string line;
  std::string info;    // "list_natinfo" as stored
  std::string status;  // "待启动", "启动中", "重连中" or "已启动"
  CardBadge badge = CardBadge::kIdle;
  std::string connect_address;  // info when it is an address, else empty
  std::string setting;          // the option text
  // derived: local address + " - " + line + " - 外网端口 " + remote port, or
  // " - 绑定域名 " + domain for HTTP
  std::string line_text;
  bool operator==(const CardRow&) const = default;
};

// The option badges and live figures of one card; "-" while the mapping has no
// connect address or no engine instance.
struct CardNumbers {
  std::string access_mode = "白名单";  // "黑名单" or "白名单"
  bool compress = false;
  bool encrypt = false;
  bool auto_start = true;  // "自动映射"
  std::string bandwidth;   // "带宽 5 + 10 Mbps" or "带宽不限速"
  std::string online = "-";
  std::string traffic = "-";
  std::string speed = "-";
  std::string running_time = "-";
  bool operator==(const CardNumbers&) const = default;
};

// Filled by the mapping list, the cards and the engine.
struct CardsView {
  std::vector<CardRow> rows;                   // in table order: rows[i] is the row numbered i
  std::map<std::string, CardNumbers> numbers;  // by mapping id, once drawn
  std::string count_text;                      // "（" + rows + " / " + maxnat + "）"
  std::string online_text;                     // online + " / " + maxnat + " 条"
};

// One visitor row of the console's table.
struct VisitorView {
  std::uint64_t id = 0;  // the visitor link's id, the row's hidden key
  std::string address;   // "连接信息"
  std::string region;    // "所属地区"
  std::string online;    // "在线时长"
  std::string received;  // "接收流量（下行）"
  std::string sent;      // "发送流量（上行）"
  std::string port;      // the visitor's source port, shown after the address
  bool operator==(const VisitorView&) const = default;
};

// The console: one running mapping in detail.
struct ConsoleView {
  bool open = false;
  int row = -1;
  std::string nnid;
  std::string token;  // "list_nattoken" when it opened
  std::string natid;  // "list_natid" when it opened
  int log_box = 10;   // the log panel shown (1..10)
  CardRow card;
  CardNumbers numbers;
  std::string address;           // the connect address shown, or "-"
  bool numeric_address = false;  // the address toggle shows the numeric form
  std::string requests = "-";
  std::string turned_away = "-";
  std::string compression = "-";
  std::string encryption = "-";
  std::vector<VisitorView> visitors;
  bool black_list_in_force = false;  // derived from the access mode of the numbers
  bool operator==(const ConsoleView&) const = default;
};

struct Views {
  MainWindowView main;
  UserView user;
  StatusPanelView panel;
  LoginPageView login;
  PendingControlsView pending;
  SettingsPageView settings;
  LogBoxesView logs;
  CardsView cards;
  ConsoleView console;
  // The editor and the node page keep their own views (mapping::EditorView,
  // mapping::NodePageView) and announce changes as kEditor and kNodePage; so do the
  // network check and the update page (control::NetworkCheckView, UpdatePageView).
};

// Options of a notice, added into its style number.
inline constexpr int kNoticeQuitAfter = 1;
inline constexpr int kNoticeOfferUpdate = 2;
inline constexpr int kNoticeOfferPayment = 4;

// Implemented by each front end; the core calls it from any thread, never while it
// holds the model's lock.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Re-read that part of the model, on your own thread.
  virtual void Changed(ViewId what) = 0;
  // A notice waits in the store under "msg=" + n (and "ver=" + n); take it with
  // Client::TakeNotice and answer with Client::CloseNotice.
  virtual void ShowNotice(std::uint32_t n, int style) = 0;
  virtual void Inform(std::string_view text) = 0;   // a one-button message box
  virtual bool Confirm(std::string_view text) = 0;  // OK/Cancel; blocks the caller
  virtual void SetClipboard(std::string_view text) = 0;
  virtual void OpenPath(std::string_view path) = 0;  // with the desktop's program
  // Another start of the client on this run directory asked to see this one.
  virtual void BringToFront() = 0;
  // When the calling thread is the front end's UI thread: run its event loop for
  // the time and return true. Otherwise false, and the core sleeps instead.
  virtual bool WaitOnUiThread(std::chrono::milliseconds) { return false; }
};

class UiModel {
 public:
  explicit UiModel(FrontEnd& front_end) : front_end_(front_end) {}
  UiModel(const UiModel&) = delete;
  UiModel& operator=(const UiModel&) = delete;

  // Runs read(views) under the lock and returns its result; keep it short.
  template <typename F>
  auto Read(F&& read) const {
    common::MutexLock lock(mutex_);
    return read(static_cast<const Views&>(views_));
  }
  // A copy of one view.
  template <typename T>
  T Get(T Views::*view) const {
    common::MutexLock lock(mutex_);
    return views_.*view;
  }
  // Edits under the lock, then tells the front end.
  // The flags and texts that follow from the rest of the view are derived then.
  void Update(ViewId what, const std::function<void(Views&)>& edit);

  FrontEnd& front_end() const { return front_end_; }

 private:
  FrontEnd& front_end_;
  mutable common::Mutex mutex_;
  Views views_ GUARDED_BY(mutex_);
};

// A front end that shows nothing and answers Cancel.
class NullFrontEnd : public FrontEnd {
 public:
  void Changed(ViewId) override {}
  void ShowNotice(std::uint32_t, int) override {}
  void Inform(std::string_view) override {}
  bool Confirm(std::string_view) override { return false; }
  void SetClipboard(std::string_view) override {}
  void OpenPath(std::string_view) override {}
  void BringToFront() override {}
};

}  // namespace portlyn::app
