// UserActions: every thing a user of the client can do, grouped by page, and the
// reading of what they see. The core implements it (core::CoreActions); the CLI, the
// desktop window and test hosts call only it and read only the model (app::Views
// through model(), the pages below through their getters). Thread rules are given per
// group and per method: "returns at once" work is done or handed to a thread before
// the call returns; "answers through the model" means the result arrives later as a
// change of a view (announced by FrontEnd::Changed); "blocks" waits on the calling
// thread, which must not be a UI thread unless it says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_views.h"
#include "app/panel_views.h"
#include "app/protocol.h"
#include "app/settings.h"
#include "app/status.h"
#include "app/ui_model.h"

namespace portlyn::app {

// The result of a form's button on the login page.
enum class FormResult {
  kSent,
  kMissingFields,  // empty fields were marked; nothing sent
  kRefused,        // channel down or login being restored: the notice says which
  kBusy,           // the button waits for an earlier reply
  kLoggedIn,       // a user is logged in already: log out first
};
// The two forms that ask for an e-mail code.
enum class CodeForm { kRegister, kChangePassword };
// The typed fields of the login page's three forms.
enum class LoginField {
  kAccount,
  kPassword,
  kRegisterName,
  kRegisterPassword,
  kRegisterEmail,
  kRegisterCode,
  kChangeEmail,
  kChangePassword,
  kChangeCode,
};

// The row menu's actions on a mapping.
enum RowCode : int {
  kStart = 1,
  kStop = 2,
  kEdit = 3,
  kDelete = 4,
  kCopyAddress = 5,
  kConsole = 6,
  kRestart = 7,
  kCopyNumericAddress = 8,
  kCopyNodeAddress = 9,
};

// The result of an access-list button.
enum class ListResult {
  kSent,
  kUnchanged,  // a save of the text as it was last fetched or saved: nothing sent
  kRefused,    // a busy list, or no node link: the message box says which
  kNotOpen,
};

// The last answer of the service to a port check.
struct PortCheckAnswer {
  std::string msg;
  std::uint64_t count = 0;  // answers so far
};

// A connect to a local service: up with its time, or the failure text.
struct LocalProbeAnswer {
  bool up = false;
  std::string ms;
  std::string text;
};

// What an import of a mapping file did with one entry.
struct ImportLine {
  std::size_t entry = 0;  // its place in the file, from 1
  std::string name;       // the entry's name as the file gives it (may be empty)
  bool added = false;
  // Added: the service's answer ("添加映射成功"); refused: why, the service's text or
  // what is wrong with the entry.
  std::string text;
  std::string remote;      // added: the remote port or domain the mapping has
  std::string taken_port;  // added on another port: the file's port, which was taken
};

// The outcome of an import: a whole-file refusal (nothing was sent), or a line per entry.
// A stopped import has lines for the entries it went through, the last the one it
// was at; the entries after it were not tried.
struct ImportReport {
  std::string error;
  std::vector<ImportLine> lines;
  bool stopped = false;
  std::size_t added() const {
    std::size_t n = 0;
    for (const ImportLine& line : lines) n += line.added;
    return n;
  }
};

// A notice taken from the store for showing.
struct NoticeText {
  std::string text;
  std::string version_info;
};

class UserActions {
 public:
  virtual ~UserActions() = default;

  // ---- Reading (any thread; copies) ----
  // Everything but the pages kept by the mapping layer.
  virtual const UiModel& model() const = 0;
  virtual EditorView Editor() const = 0;
  virtual NodePageView NodePage() const = 0;
  virtual TemplatePageView Templates() const = 0;
  virtual PickerView Picker() const = 0;
  virtual AccessListsView AccessLists() const = 0;
  virtual PortCheckAnswer LastPortCheck() const = 0;
  virtual std::string_view AppVersion() const = 0;
  // Blocks until done(view) holds or the time is up (false). For front ends that
  // answer a command once its result has come (the CLI, tests); never on a UI thread.
  virtual bool WaitForNodePage(const std::function<bool(const NodePageView&)>& done,
                               std::chrono::milliseconds timeout) const = 0;
  virtual bool WaitForAccessLists(const std::function<bool(const AccessListsView&)>& done,
                                  std::chrono::milliseconds timeout) const = 0;
  virtual bool WaitForTemplates(std::uint64_t seen, std::chrono::milliseconds timeout) const = 0;
  virtual bool WaitForPortCheck(std::uint64_t seen, std::chrono::milliseconds timeout) const = 0;
  // Node catalogue replies received so far, and a wait for one newer than seen (and
  // no build of it still running).
  virtual std::uint64_t CatalogueCount() const = 0;
  virtual bool WaitForCatalogue(std::uint64_t seen, std::chrono::milliseconds timeout) const = 0;

  // ---- The window and the shell (any thread; return at once) ----
  virtual void HideToTray() = 0;
  virtual void ShowFromTray() = 0;
  // The orderly way out, on a thread of its own.
  virtual void Quit() = 0;
  // The switch boxes of the settings and login pages.
  virtual void SetSwitch(SettingSwitch id, bool on) = 0;
  // The two number boxes of the settings page: as typed, and when the box is left.
  virtual void EditTipFontSize(std::string_view text) = 0;
  virtual void LeaveTipFontSize() = 0;
  virtual void EditCardRefresh(std::string_view text) = 0;
  virtual void LeaveCardRefresh() = 0;
  // One setting by section and key, with the effect of its box.
  virtual Status SetSetting(std::string_view section, std::string_view key,
                            std::string_view value) = 0;
  virtual std::vector<SettingRow> SettingsInEffect() const = 0;
  // A notice the front end was told of (FrontEnd::ShowNotice), and its closing;
  // first_button is the left one of a two-button box. Closing may start the update.
  virtual NoticeText TakeNotice(std::uint32_t n) = 0;
  virtual void CloseNotice(int style, const std::string& version_info, bool first_button) = 0;

  // ---- The network check and the version (any thread) ----
  // "网络检测": false while a check runs; the report comes as a notice and in the view.
  virtual bool StartNetworkCheck() = 0;
  virtual NetworkCheckView NetworkCheck() const = 0;
  // Blocks until more than `after` checks have finished, or the limit.
  virtual NetworkCheckView WaitForNetworkCheck(std::uint64_t after,
                                               std::chrono::milliseconds limit) const = 0;
  // The version button: asks the service; the caption is Views::main.version_caption.
  virtual bool CheckVersion() = 0;
  // "软件更新": the page fetched anew when it is shown; "复制"; "一键更新" (asks first
  // unless ask is false; UI thread when it asks).
  virtual bool OpenUpdatePage() = 0;
  virtual UpdatePageView UpdatePage() const = 0;
  virtual void CopyUpdateAddress() = 0;
  virtual UpdateResult UpdateNow(bool ask) = 0;

  // ---- The service panels (any thread; answer through Panels(), ViewId::kPanels) ----
  // Notices, "签到", the shop's product list ("auto" 真/假), the top-up and purchase
  // histories of a period ("1", "3", "12", "24"), a top-up ("支付宝" or "微信") and a
  // purchase (both ask first when an order is pending and ask is true: not on a UI
  // thread then), the pending purchase's confirmation ("pl": the discount, empty for
  // none) or cancellation, a refund's offer and answer, and the traffic history of a
  // day ("YYYY-MM-DD").
  virtual bool FetchPanelNotices() = 0;
  virtual bool CheckIn() = 0;
  virtual bool FetchProducts(bool automatic) = 0;
  virtual bool FetchPayList(std::string_view period) = 0;
  virtual bool FetchShopList(std::string_view period) = 0;
  virtual bool TopUp(std::string_view amount, std::string_view method, bool ask) = 0;
  virtual bool BuyProduct(std::string_view pid, std::string_view num, bool ask) = 0;
  virtual bool ConfirmPurchase(std::string_view pl) = 0;
  virtual bool CancelPurchase() = 0;
  virtual bool AskRefund(std::string_view oid) = 0;
  virtual bool AnswerRefund(bool yes) = 0;
  virtual bool FetchFlow(std::string_view date) = 0;
  // Identity verification: auth_type "手机号", "支付宝" (a face check with a QR
  // picture) or "未成年"; the face check done or cancelled (asking first when ask is
  // true: not on a UI thread then) and its QR picture anew; the verification's
  // reward ("立即领取") and texts; the membership card's button and log; the
  // invitation panel's buttons, the binding of another's code, the ranking of this
  // year or of all time, and the withdrawal to the balance (asking first as above).
  virtual bool VerifyIdentity(std::string_view auth_type, std::string_view phone,
                              std::string_view name, std::string_view idcard) = 0;
  virtual bool AnswerFaceCheck(bool done, bool ask) = 0;
  virtual bool RefreshFaceQr() = 0;
  virtual bool ClaimReward() = 0;
  virtual bool FetchAuthTexts() = 0;
  virtual bool ChangeCard() = 0;
  virtual bool FetchCardLogs() = 0;
  virtual bool Invite(InviteCall call) = 0;
  virtual bool BindInvite(std::string_view code) = 0;
  virtual bool FetchInviteRanking(bool this_year) = 0;
  virtual bool WithdrawInvite(bool ask) = 0;
  // "随机更换" after the reward's question (PanelsView::invite_reward_offer), asked
  // first when ask is true (not on a UI thread then).
  virtual bool ChangeInviteReward(bool ask) = 0;
  virtual PanelsView Panels() const = 0;
  // Blocks until done(view) holds or the time is up (false); never on a UI thread.
  virtual bool WaitForPanels(const std::function<bool(const PanelsView&)>& done,
                             std::chrono::milliseconds timeout) const = 0;

  // ---- The login page (any thread) ----
  virtual void SetLoginTab(LoginPageView::Tab tab) = 0;
  // What the user typed into a field; returns at once.
  virtual void TypeLoginField(LoginField field, std::string_view text) = 0;
  // The buttons: the request goes out and the reply answers through the model.
  virtual FormResult Login() = 0;
  virtual FormResult Register() = 0;
  virtual FormResult RequestCode(CodeForm form) = 0;
  virtual FormResult ChangePassword() = 0;
  virtual bool LoggedIn() const = 0;
  // The connection to the service is up (the login page's requests can go out).
  virtual bool ServiceReachable() const = 0;
  // "切换账号": the logout, on a thread of its own. With ask, while mappings run, the
  // user is asked first (they stop with it); false when they declined. UI thread when
  // it asks.
  virtual bool Logout(bool ask = false) = 0;

  // ---- The cards (UI thread of the front end: they may ask and inform) ----
  // The mapping list asked of the service now (what changed since its last answer
  // comes, through the model); false while no user is logged in or the connection
  // to the service is down. Returns at once.
  virtual bool RefreshMappings() = 0;
  // A row action on the mapping with this id; false when there is no such mapping.
  virtual bool RowAction(int code, std::string_view nnid) = 0;
  // The row menu of a mapping (empty when there is none).
  virtual std::vector<MenuEntry> MenuOf(std::string_view nnid) const = 0;
  // The editor on a mapping, or on a new one for an empty id; false when the node
  // catalogue could not be asked for (the editor stays closed).
  virtual bool OpenEditor(std::string_view nnid) = 0;
  // The figures and visitors of a running mapping by id (empty when not running);
  // reader names whose previous read the speed is measured from.
  virtual bool Figures(std::string_view nnid, std::string_view reader, MappingFigures* figures) = 0;
  virtual bool Visitors(std::string_view nnid, std::vector<VisitorView>* visitors) const = 0;
  // Disconnects a visitor, or all, of a running mapping (asking first).
  virtual Status KickVisitor(std::string_view nnid, std::uint64_t visitor_id) = 0;
  virtual Status KickAll(std::string_view nnid) = 0;

  // ---- Export and import of the user's mappings ----
  // "导出映射": every mapping of the list as a mapping file (UTF-8 JSON); any thread.
  virtual std::string ExportMappings() const = 0;
  // "导入映射": every entry of a mapping file added through the add path, one after the
  // other, each waiting for the service's answer; a remote port the service says is
  // taken is replaced by a random one of the line's range. Blocks for the answers:
  // never on a UI thread. A stop requested ends the wait at hand and the import at
  // once (ImportReport::stopped); an empty token never stops it.
  virtual ImportReport ImportMappings(std::string_view file_text, std::stop_token stop) = 0;

  // ---- The console (UI thread: they may ask and inform) ----
  virtual void CloseConsole() = 0;
  virtual void ToggleAddress() = 0;
  virtual void CopyConsoleAddress() = 0;
  virtual void OpenLogFile() = 0;
  // 0: no visitor selected (the message box says so).
  virtual bool KickConsoleVisitor(std::uint64_t visitor_id) = 0;
  virtual bool KickConsoleVisitors() = 0;
  virtual bool BlockVisitor(std::uint64_t visitor_id) = 0;

  // ---- The console's access lists (any thread; the node answers through the model) ----
  // Both lists of a mapping fetched anew, unless already open on it.
  virtual void OpenAccessLists(std::string_view nnid) = 0;
  virtual ListResult FetchAccessList(AccessMode mode) = 0;
  // text: what the box holds (lines separated by CR LF).
  virtual ListResult SaveAccessList(AccessMode mode, std::string_view text) = 0;
  virtual void ShowAccessListHelp() = 0;

  // ---- The mapping editor (any thread; one field per call, kept whole) ----
  virtual void TypeEditorText(EditorText field, std::string_view text) = 0;
  virtual void SetEditorToggle(EditorToggle toggle, bool on) = 0;
  // The exclusive pair: the other mode goes off.
  virtual void SetAccessMode(AccessMode mode) = 0;
  virtual void SelectProtocol(Protocol protocol) = 0;
  virtual void SetBandwidthMode(int mode) = 0;
  // "随机生成端口" into the remote port; with inform a message box tells a failure.
  virtual Status RandomRemotePort(bool inform) = 0;
  // "检测是否可用": the answer comes as a notice and as LastPortCheck.
  virtual bool CheckRemotePort() = 0;
  virtual void ShowParameterHelp() = 0;
  virtual void ShowFieldHelp(EditorField field) = 0;
  // The submit button: the checks, then the request; the focus goes to EditorView::focus.
  virtual SubmitOutcome SubmitMapping() = 0;
  // The back button (on the editor and on each sub-page).
  virtual void EditorBack() = 0;
  // Closes the editor without going back to the page before (a command that opened it).
  virtual void CloseEditor() = 0;
  // "检测内网状态": the outcome comes as a notice.
  virtual bool ProbeLocalService() = 0;
  // The same measurement of any address, answered here: blocks up to the probe's
  // time-out (3 s).
  virtual LocalProbeAnswer MeasureLocalService(std::string_view host,
                                               std::string_view port) const = 0;
  // The local-address drop-down, read each time the box gets the focus. Blocks briefly
  // (it lists the machine's addresses).
  virtual std::vector<LocalAddressChoice> LocalAddresses() const = 0;

  // ---- Templates and the port picker (any thread; filled through the model) ----
  virtual bool ShowTemplates() = 0;
  virtual bool RefreshTemplates() = 0;
  // -1: none (a notice refuses it).
  virtual bool PickTemplate(int row) = 0;
  virtual bool ShowPicker() = 0;
  virtual bool PickProgram(int row) = 0;
  // The listening programs of this machine for a protocol, explained by the service's
  // table, and the summary; blocks while it reads the system's tables.
  virtual std::vector<PickerRow> ListeningPrograms(Protocol protocol,
                                                   std::string* summary) const = 0;

  // ---- The node page (any thread; built through the model) ----
  virtual bool ShowNodePage() = 0;
  virtual void ShowNodeList(NodeListKind kind) = 0;
  virtual bool AutoPick() = 0;
  virtual bool RefreshNodes() = 0;
  // A double click on a row of a list (-1: nothing), and the confirm button.
  virtual void SelectLine(NodeListKind kind, int row) = 0;
  virtual bool ConfirmLine(NodeListKind kind, int row) = 0;
  // The protocol of the next build, the catalogue asked for anew, and a build of the
  // kept catalogue (the commands that list lines without the page).
  virtual void SetNodeProtocol(Protocol protocol) = 0;
  virtual bool FetchNodeCatalogue() = 0;
  virtual void RebuildNodes() = 0;
};

}  // namespace portlyn::app
