// FakeActions: app::UserActions without a client behind it, for testing a page or a
// command alone. The model is the test's own (or one it names), the page views are
// fields the test fills, every action is recorded as one line ("SubmitMapping",
// "TypeEditorText 3 abc", ...) and answers what the test set. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/ui_model.h"
#include "app/user_actions.h"

namespace portlyn::fakes {

// Turns each action into a line of text kept under one mutex and answers it from plain fields, so
// a test sets the answers, runs the code under test and then reads the lines back. Actions end in
// Record, by way of RecordBool or RecordForm when the answer is the shared answer or form_result;
// view reads mostly go through Locked, which hands out a copy. Const methods leave no line. No
// action changes a view by itself; on_submit is where a test can make one do so. The waits return
// at once, and ImportMappings with import_waits is the one call that blocks.
class FakeActions : public app::UserActions {
 public:
  // model: the views the front end reads; by default one of its own with no front end.
  explicit FakeActions(const app::UiModel* model = nullptr)
      : model_(model != nullptr ? model : &own_model_) {}

  // The test's side.
  app::UiModel& own_model() { return own_model_; }
  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Matches the whole line, arguments included: after RowAction(3, "abc") the line "RowAction 3
  // abc" is found, but "RowAction 3" is not.
  bool Called(std::string_view line) const {
    std::lock_guard lock(mutex_);
    for (const std::string& c : calls_) {
      if (c == line) return true;
    }
    return false;
  }
  // Drops the lines only; the answers set by the test and the count behind imports_stopped stay as
  // they are.
  void ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  app::EditorView editor;
  app::NodePageView node_page;
  app::TemplatePageView templates;
  app::PickerView picker;
  app::AccessListsView access_lists;
  app::PortCheckAnswer port_check;
  std::vector<app::MenuEntry> menu;
  std::vector<app::VisitorView> visitors;
  app::MappingFigures figures;
  // When false, both return false and leave the caller's output untouched.
  bool running = true;  // Figures and Visitors answer for every mapping
  // Shared by Login, Register, RequestCode and ChangePassword; a test that needs different answers
  // has to change it between the calls.
  app::FormResult form_result = app::FormResult::kSent;
  app::SubmitOutcome submit_outcome;
  // Runs inside SubmitMapping (a core that marks fields and sets the focus).
  std::function<void(FakeActions&)> on_submit;
  // Shared by FetchAccessList and SaveAccessList, whichever mode they are called with.
  app::ListResult list_result = app::ListResult::kSent;
  // Shared by SetSetting, KickVisitor, KickAll and RandomRemotePort.
  app::Status status = app::Status::Ok();
  bool answer = true;  // what the bool actions return

  // Reading.
  const app::UiModel& model() const override { return *model_; }
  app::EditorView Editor() const override { return Locked(editor); }
  app::NodePageView NodePage() const override { return Locked(node_page); }
  app::TemplatePageView Templates() const override { return Locked(templates); }
  app::PickerView Picker() const override { return Locked(picker); }
  app::AccessListsView AccessLists() const override { return Locked(access_lists); }
  app::PortCheckAnswer LastPortCheck() const override { return Locked(port_check); }
  std::string_view AppVersion() const override { return "0.0.0"; }
  // Asks done once about the present node_page and ignores the time limit, so the test must fill
  // the view before the call. The copy is made and the lock released before done runs, so done may
  // itself read from the fake.
  bool WaitForNodePage(const std::function<bool(const app::NodePageView&)>& done,
                       std::chrono::milliseconds) const override {
    return done(NodePage());
  }
  bool WaitForAccessLists(const std::function<bool(const app::AccessListsView&)>& done,
                          std::chrono::milliseconds) const override {
    return done(AccessLists());
  }
  // True only when the test has already put replies above seen: with replies at 1, seen 0 gives
  // true and seen 1 gives false, at once in both cases.
  bool WaitForTemplates(std::uint64_t seen, std::chrono::milliseconds) const override {
    return Templates().replies > seen;
  }
  // Compares port_check.count in the same way as WaitForTemplates compares replies;
  // CheckRemotePort does not raise the count, so the test has to.
  bool WaitForPortCheck(std::uint64_t seen, std::chrono::milliseconds) const override {
    return LastPortCheck().count > seen;
  }
  std::uint64_t CatalogueCount() const override { return 0; }
  // Follows answer and not a count, since CatalogueCount stays at 0 here.
  bool WaitForCatalogue(std::uint64_t, std::chrono::milliseconds) const override { return answer; }

  // The shell.
  void HideToTray() override { Record("HideToTray"); }
  void ShowFromTray() override { Record("ShowFromTray"); }
  void Quit() override { Record("Quit"); }
  // The line holds the number of the enum value and then 1 or 0, so switching on the value 2 gives
  // "SetSwitch 2 1". Reordering the enum would change the lines the tests expect.
  void SetSwitch(app::SettingSwitch id, bool on) override {
    Record("SetSwitch " + std::to_string(static_cast<int>(id)) + " " + (on ? "1" : "0"));
  }
  void EditTipFontSize(std::string_view text) override { Record("EditTipFontSize", text); }
  void LeaveTipFontSize() override { Record("LeaveTipFontSize"); }
  void EditCardRefresh(std::string_view text) override { Record("EditCardRefresh", text); }
  void LeaveCardRefresh() override { Record("LeaveCardRefresh"); }
  // The value goes last, as the optional argument of Record: section "a", key "b" and an empty
  // value give "SetSetting a b" with no trailing space. Nothing is stored, and SettingsInEffect
  // stays empty.
  app::Status SetSetting(std::string_view section, std::string_view key,
                         std::string_view value) override {
    Record("SetSetting " + std::string(section) + " " + std::string(key), value);
    return status;
  }
  std::vector<app::SettingRow> SettingsInEffect() const override { return {}; }
  // What TakeNotice answers (by default nothing).
  std::function<app::NoticeText(std::uint32_t)> notice_text;
  app::NoticeText TakeNotice(std::uint32_t n) override {
    Record("TakeNotice " + std::to_string(n));
    // An empty std::function throws when called, hence the test before the call. It runs after
    // Record has released the lock, so the function may use the fake.
    return notice_text ? notice_text(n) : app::NoticeText{};
  }
  // The text argument is left out of the line; only the style and which of the two choices was
  // made are kept.
  void CloseNotice(int style, const std::string&, bool first) override {
    Record("CloseNotice " + std::to_string(style) + (first ? " first" : " second"));
  }

  // The network check and the version.
  app::NetworkCheckView network_check;
  app::UpdatePageView update_page;
  app::UpdateResult update_result = app::UpdateResult::kLatest;
  bool StartNetworkCheck() override { return RecordBool("StartNetworkCheck"); }
  app::NetworkCheckView NetworkCheck() const override { return Locked(network_check); }
  // Returns the present network_check at once; neither the count nor the time limit is looked at.
  app::NetworkCheckView WaitForNetworkCheck(std::uint64_t,
                                            std::chrono::milliseconds) const override {
    return NetworkCheck();
  }
  bool CheckVersion() override { return RecordBool("CheckVersion"); }
  bool OpenUpdatePage() override { return RecordBool("OpenUpdatePage"); }
  app::UpdatePageView UpdatePage() const override { return Locked(update_page); }
  void CopyUpdateAddress() override { Record("CopyUpdateAddress"); }
  // The ask flag shows only in the recorded line; the answer is update_result either way.
  app::UpdateResult UpdateNow(bool ask) override {
    Record(ask ? "UpdateNow ask" : "UpdateNow");
    return update_result;
  }

  // The service panels.
  app::PanelsView panels;
  bool FetchPanelNotices() override { return RecordBool("FetchPanelNotices"); }
  bool CheckIn() override { return RecordBool("CheckIn"); }
  // Here and in the panel actions below that discard their arguments, the line is the bare name: a
  // test can see that the call was made, but not with what.
  bool FetchProducts(bool automatic) override {
    (void)automatic;
    return RecordBool("FetchProducts");
  }
  bool FetchPayList(std::string_view period) override {
    (void)period;
    return RecordBool("FetchPayList");
  }
  bool FetchShopList(std::string_view period) override {
    (void)period;
    return RecordBool("FetchShopList");
  }
  bool TopUp(std::string_view amount, std::string_view method, bool ask) override {
    (void)amount;
    (void)method;
    (void)ask;
    return RecordBool("TopUp");
  }
  bool BuyProduct(std::string_view pid, std::string_view num, bool ask) override {
    (void)pid;
    (void)num;
    (void)ask;
    return RecordBool("BuyProduct");
  }
  bool ConfirmPurchase(std::string_view pl) override {
    (void)pl;
    return RecordBool("ConfirmPurchase");
  }
  bool CancelPurchase() override { return RecordBool("CancelPurchase"); }
  bool AskRefund(std::string_view oid) override {
    (void)oid;
    return RecordBool("AskRefund");
  }
  bool AnswerRefund(bool yes) override {
    (void)yes;
    return RecordBool("AnswerRefund");
  }
  bool FetchFlow(std::string_view date) override {
    (void)date;
    return RecordBool("FetchFlow");
  }
  // Only the first argument reaches the line; the other three are dropped and cannot be checked
  // through calls().
  bool VerifyIdentity(std::string_view auth_type, std::string_view, std::string_view,
                      std::string_view) override {
    return RecordBool("VerifyIdentity " + std::string(auth_type));
  }
  bool AnswerFaceCheck(bool done, bool) override {
    return RecordBool(done ? "AnswerFaceCheck done" : "AnswerFaceCheck cancel");
  }
  bool RefreshFaceQr() override { return RecordBool("RefreshFaceQr"); }
  bool ClaimReward() override { return RecordBool("ClaimReward"); }
  bool FetchAuthTexts() override { return RecordBool("FetchAuthTexts"); }
  bool ChangeCard() override { return RecordBool("ChangeCard"); }
  bool FetchCardLogs() override { return RecordBool("FetchCardLogs"); }
  bool Invite(app::InviteCall call) override {
    return RecordBool("Invite " + std::to_string(static_cast<int>(call)));
  }
  bool BindInvite(std::string_view code) override {
    return RecordBool("BindInvite " + std::string(code));
  }
  bool FetchInviteRanking(bool this_year) override {
    return RecordBool(this_year ? "FetchInviteRanking year" : "FetchInviteRanking all");
  }
  bool WithdrawInvite(bool) override { return RecordBool("WithdrawInvite"); }
  bool ChangeInviteReward(bool) override { return RecordBool("ChangeInviteReward"); }
  app::PanelsView Panels() const override { return Locked(panels); }
  // Like WaitForNodePage: one look at a copy of panels, with the lock already released when done
  // runs.
  bool WaitForPanels(const std::function<bool(const app::PanelsView&)>& done,
                     std::chrono::milliseconds) const override {
    return done(Panels());
  }

  // The login page.
  void SetLoginTab(app::LoginPageView::Tab tab) override {
    Record("SetLoginTab " + std::to_string(static_cast<int>(tab)));
  }
  void TypeLoginField(app::LoginField field, std::string_view text) override {
    Record("TypeLoginField " + std::to_string(static_cast<int>(field)), text);
  }
  app::FormResult Login() override { return RecordForm("Login"); }
  app::FormResult Register() override { return RecordForm("Register"); }
  app::FormResult RequestCode(app::CodeForm form) override {
    return RecordForm("RequestCode " + std::to_string(static_cast<int>(form)));
  }
  app::FormResult ChangePassword() override { return RecordForm("ChangePassword"); }
  // Fixed: neither Login nor Logout changes it, whatever they answer.
  bool LoggedIn() const override { return false; }
  bool ServiceReachable() const override { return true; }
  bool Logout(bool ask) override {
    Record(ask ? "Logout ask" : "Logout");
    return answer;
  }

  // The cards.
  bool RefreshMappings() override { return RecordBool("RefreshMappings"); }
  // The code comes before the mapping, and an empty nnid leaves just "RowAction 3" for code 3.
  bool RowAction(int code, std::string_view nnid) override {
    Record("RowAction " + std::to_string(code), nnid);
    return answer;
  }
  std::vector<app::MenuEntry> MenuOf(std::string_view) const override { return menu; }
  bool OpenEditor(std::string_view nnid) override {
    Record("OpenEditor", nnid);
    return answer;
  }
  // Recorded even when running is false, so a page that polls adds one line per call; the second
  // text argument is not kept.
  bool Figures(std::string_view nnid, std::string_view, app::MappingFigures* f) override {
    Record("Figures", nnid);
    if (running) *f = figures;
    return running;
  }
  // Const, so unlike Figures it leaves no line behind.
  bool Visitors(std::string_view, std::vector<app::VisitorView>* v) const override {
    if (running) *v = visitors;
    return running;
  }
  // The line puts the id before the mapping, the reverse of the parameters: KickVisitor("abc", 7)
  // gives "KickVisitor 7 abc".
  app::Status KickVisitor(std::string_view nnid, std::uint64_t id) override {
    Record("KickVisitor " + std::to_string(id), nnid);
    return status;
  }
  app::Status KickAll(std::string_view nnid) override {
    Record("KickAll", nnid);
    return status;
  }
  // What ExportMappings and ImportMappings answer. With import_waits, ImportMappings
  // is an import against a service that never answers: it returns once stopped
  // (stopped set in its report) or after import_wait.
  std::string export_text;
  app::ImportReport import_report;
  bool import_waits = false;
  std::chrono::milliseconds import_wait{20000};
  std::string ExportMappings() const override { return Locked(export_text); }
  app::ImportReport ImportMappings(std::string_view file_text, std::stop_token stop) override {
    Record("ImportMappings", file_text);
    // Taken only after Record has returned, because Record locks the same mutex, which is not
    // recursive.
    std::unique_lock lock(mutex_);
    // Copied before the wait, so a change the test makes to import_report while the import hangs
    // does not reach this answer.
    app::ImportReport report = import_report;
    if (!import_waits) return report;
    // The predicate stays false, so spurious wakeups go back to waiting and only a stop request or
    // the time limit ends it; a stop requested beforehand ends it at once. The mutex is released
    // during the wait, so other threads can still record and read.
    never_answered_.wait_for(lock, stop, import_wait, [] { return false; });
    // Overwrites whatever the test put in import_report.stopped; without import_waits that value
    // is returned as set.
    report.stopped = stop.stop_requested();
    // Adds 1 for a stop and 0 for a timeout, with the mutex held again after the wait.
    imports_stopped_ += report.stopped;
    return report;
  }
  // Imports that returned because they were stopped.
  int imports_stopped() const {
    std::lock_guard lock(mutex_);
    return imports_stopped_;
  }

  // The console.
  void CloseConsole() override { Record("CloseConsole"); }
  void ToggleAddress() override { Record("ToggleAddress"); }
  void CopyConsoleAddress() override { Record("CopyConsoleAddress"); }
  void OpenLogFile() override { Record("OpenLogFile"); }
  bool KickConsoleVisitor(std::uint64_t id) override {
    Record("KickConsoleVisitor " + std::to_string(id));
    return answer;
  }
  bool KickConsoleVisitors() override {
    Record("KickConsoleVisitors");
    return answer;
  }
  bool BlockVisitor(std::uint64_t id) override {
    Record("BlockVisitor " + std::to_string(id));
    return answer;
  }

  // The access lists.
  void OpenAccessLists(std::string_view nnid) override { Record("OpenAccessLists", nnid); }
  app::ListResult FetchAccessList(app::AccessMode mode) override {
    Record("FetchAccessList " + std::to_string(static_cast<int>(mode)));
    return list_result;
  }
  app::ListResult SaveAccessList(app::AccessMode mode, std::string_view text) override {
    Record("SaveAccessList " + std::to_string(static_cast<int>(mode)), text);
    return list_result;
  }
  void ShowAccessListHelp() override { Record("ShowAccessListHelp"); }

  // The editor.
  void TypeEditorText(app::EditorText field, std::string_view text) override {
    Record("TypeEditorText " + std::to_string(static_cast<int>(field)), text);
  }
  void SetEditorToggle(app::EditorToggle toggle, bool on) override {
    Record("SetEditorToggle " + std::to_string(static_cast<int>(toggle)) + (on ? " 1" : " 0"));
  }
  void SetAccessMode(app::AccessMode mode) override {
    Record("SetAccessMode " + std::to_string(static_cast<int>(mode)));
  }
  // Recorded by its text and not by its number, unlike the other enum arguments of the editor such
  // as SetAccessMode.
  void SelectProtocol(app::Protocol protocol) override {
    Record("SelectProtocol", app::ProtocolText(protocol));
  }
  void SetBandwidthMode(int mode) override { Record("SetBandwidthMode " + std::to_string(mode)); }
  app::Status RandomRemotePort(bool inform) override {
    Record(inform ? "RandomRemotePort inform" : "RandomRemotePort");
    return status;
  }
  bool CheckRemotePort() override { return RecordBool("CheckRemotePort"); }
  void ShowParameterHelp() override { Record("ShowParameterHelp"); }
  void ShowFieldHelp(app::EditorField field) override {
    Record("ShowFieldHelp " + std::string(app::FieldName(field)));
  }
  app::SubmitOutcome SubmitMapping() override {
    Record("SubmitMapping");
    // Record has released the mutex by now, so the hook can call other actions or calls() without
    // a deadlock. The outcome is read after it, so the hook may also set submit_outcome for this
    // very call.
    if (on_submit) on_submit(*this);
    return submit_outcome;
  }
  void EditorBack() override { Record("EditorBack"); }
  void CloseEditor() override { Record("CloseEditor"); }
  bool ProbeLocalService() override { return RecordBool("ProbeLocalService"); }
  app::LocalProbeAnswer MeasureLocalService(std::string_view, std::string_view) const override {
    return {};
  }
  std::vector<app::LocalAddressChoice> LocalAddresses() const override {
    return {{"127.0.0.1", "127.0.0.1（推荐首选）"}};
  }

  // Templates and the picker.
  bool ShowTemplates() override { return RecordBool("ShowTemplates"); }
  bool RefreshTemplates() override { return RecordBool("RefreshTemplates"); }
  bool PickTemplate(int row) override { return RecordBool("PickTemplate " + std::to_string(row)); }
  bool ShowPicker() override { return RecordBool("ShowPicker"); }
  bool PickProgram(int row) override { return RecordBool("PickProgram " + std::to_string(row)); }
  // The string pointer is neither written nor read, so a caller's text stays as it was.
  std::vector<app::PickerRow> ListeningPrograms(app::Protocol, std::string*) const override {
    return {};
  }

  // The node page.
  bool ShowNodePage() override { return RecordBool("ShowNodePage"); }
  void ShowNodeList(app::NodeListKind kind) override {
    Record("ShowNodeList " + std::to_string(static_cast<int>(kind)));
  }
  bool AutoPick() override { return RecordBool("AutoPick"); }
  bool RefreshNodes() override { return RecordBool("RefreshNodes"); }
  void SelectLine(app::NodeListKind kind, int row) override {
    Record("SelectLine " + std::to_string(static_cast<int>(kind)) + " " + std::to_string(row));
  }
  // Kind 1 and row 4 give "ConfirmLine 1 4", the same layout as SelectLine, but with an answer.
  bool ConfirmLine(app::NodeListKind kind, int row) override {
    return RecordBool("ConfirmLine " + std::to_string(static_cast<int>(kind)) + " " +
                      std::to_string(row));
  }
  void SetNodeProtocol(app::Protocol protocol) override {
    Record("SetNodeProtocol", app::ProtocolText(protocol));
  }
  bool FetchNodeCatalogue() override { return RecordBool("FetchNodeCatalogue"); }
  void RebuildNodes() override { Record("RebuildNodes"); }

 private:
  // The return value is copied while the lock is still held, as the guard is destroyed after it.
  // Callers must not hold mutex_ already.
  template <typename T>
  T Locked(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }
  // Joins line and argument with one space, or adds nothing for an empty argument, so typing an
  // empty text into field 3 gives "TypeEditorText 3". The line is put together before locking; the
  // order of calls_ is the order in which threads got the mutex.
  void Record(std::string line, std::string_view argument = {}) {
    if (!argument.empty()) {
      line += ' ';
      line += argument;
    }
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  bool RecordBool(std::string line) {
    Record(std::move(line));
    return answer;
  }
  app::FormResult RecordForm(std::string line) {
    Record(std::move(line));
    return form_result;
  }

  // Must stay above own_model_, which is constructed from it: members are initialised in
  // declaration order.
  app::NullFrontEnd null_front_end_;
  app::UiModel own_model_{null_front_end_};
  // Not null after construction and not owned: a model handed in must outlive this object.
  // own_model() returns own_model_ even when this points to another one.
  const app::UiModel* model_;
  // Mutable so that the const reads can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any never_answered_;  // nothing notifies it: only a stop wakes it
  int imports_stopped_ = 0;
};

}  // namespace portlyn::fakes
