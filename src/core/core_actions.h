// CoreActions: the core's implementation of app::UserActions over one client and its
// mapping parts (control channel, mapping list, engine lifecycle, cards). Each action
// is the component's own method; what a front end would otherwise compute (a row from
// an id, a token from a row, a wait made of two waits) is done here once. Construct
// after AddMappingParts; the client and the parts outlive it. Thread rules: those of
// app::UserActions.
#pragma once

#include <map>
#include <string>

#include "app/client.h"
#include "app/user_actions.h"
#include "common/thread_annotations.h"
#include "engine/engine.h"
#include "engine/lifecycle.h"

namespace portlyn::core {

// Mappings are named by nnid at this surface, so a caller need not follow rows that move when the
// table changes. Templates, picker lines and nodes are named by their row instead, which is
// meaningful only for the list the caller last read.
class CoreActions : public app::UserActions {
 public:
  // Takes the parts by value and later uses their pointers without a null test, so each part must
  // exist by now. The engine inside the lifecycle part is the exception and may still be absent.
  CoreActions(app::Client& client, engine::MappingParts parts);

  // Returns a reference to the client's own model, not a copy, so it must not be kept beyond the
  // client's life.
  const app::UiModel& model() const override;
  app::EditorView Editor() const override;
  app::NodePageView NodePage() const override;
  app::TemplatePageView Templates() const override;
  app::PickerView Picker() const override;
  app::AccessListsView AccessLists() const override;
  app::PortCheckAnswer LastPortCheck() const override;
  std::string_view AppVersion() const override;
  bool WaitForNodePage(const std::function<bool(const app::NodePageView&)>& done,
                       std::chrono::milliseconds timeout) const override;
  bool WaitForAccessLists(const std::function<bool(const app::AccessListsView&)>& done,
                          std::chrono::milliseconds timeout) const override;
  bool WaitForTemplates(std::uint64_t seen, std::chrono::milliseconds timeout) const override;
  bool WaitForPortCheck(std::uint64_t seen, std::chrono::milliseconds timeout) const override;
  // Read this before asking for a new list and pass the value to WaitForCatalogue as seen. With a
  // count of 4 beforehand, a reply that arrives before the wait begins has already made it 5 and
  // still counts as newer; a count read after the request could miss it.
  std::uint64_t CatalogueCount() const override;
  bool WaitForCatalogue(std::uint64_t seen, std::chrono::milliseconds timeout) const override;

  void HideToTray() override;
  void ShowFromTray() override;
  void Quit() override;
  void SetSwitch(app::SettingSwitch id, bool on) override;
  void EditTipFontSize(std::string_view text) override;
  void LeaveTipFontSize() override;
  void EditCardRefresh(std::string_view text) override;
  void LeaveCardRefresh() override;
  app::Status SetSetting(std::string_view section, std::string_view key,
                         std::string_view value) override;
  std::vector<app::SettingRow> SettingsInEffect() const override;
  app::NoticeText TakeNotice(std::uint32_t n) override;
  void CloseNotice(int style, const std::string& version_info, bool first_button) override;

  bool StartNetworkCheck() override;
  app::NetworkCheckView NetworkCheck() const override;
  app::NetworkCheckView WaitForNetworkCheck(std::uint64_t after,
                                            std::chrono::milliseconds limit) const override;
  bool CheckVersion() override;
  bool OpenUpdatePage() override;
  app::UpdatePageView UpdatePage() const override;
  void CopyUpdateAddress() override;
  // With ask false only the question is left out; the message boxes about the outcome still
  // appear.
  app::UpdateResult UpdateNow(bool ask) override;
  bool FetchPanelNotices() override;
  bool CheckIn() override;
  bool FetchProducts(bool automatic) override;
  bool FetchPayList(std::string_view period) override;
  bool FetchShopList(std::string_view period) override;
  bool TopUp(std::string_view amount, std::string_view method, bool ask) override;
  bool BuyProduct(std::string_view pid, std::string_view num, bool ask) override;
  bool ConfirmPurchase(std::string_view pl) override;
  bool CancelPurchase() override;
  bool AskRefund(std::string_view oid) override;
  bool AnswerRefund(bool yes) override;
  bool FetchFlow(std::string_view date) override;
  bool VerifyIdentity(std::string_view auth_type, std::string_view phone, std::string_view name,
                      std::string_view idcard) override;
  bool AnswerFaceCheck(bool done, bool ask) override;
  bool RefreshFaceQr() override;
  bool ClaimReward() override;
  bool FetchAuthTexts() override;
  bool ChangeCard() override;
  bool FetchCardLogs() override;
  bool Invite(app::InviteCall call) override;
  bool BindInvite(std::string_view code) override;
  bool FetchInviteRanking(bool this_year) override;
  bool WithdrawInvite(bool ask) override;
  bool ChangeInviteReward(bool ask) override;
  app::PanelsView Panels() const override;
  bool WaitForPanels(const std::function<bool(const app::PanelsView&)>& done,
                     std::chrono::milliseconds timeout) const override;

  void SetLoginTab(app::LoginPageView::Tab tab) override;
  void TypeLoginField(app::LoginField field, std::string_view text) override;
  app::FormResult Login() override;
  app::FormResult Register() override;
  app::FormResult RequestCode(app::CodeForm form) override;
  app::FormResult ChangePassword() override;
  bool LoggedIn() const override;
  bool ServiceReachable() const override;
  // False has one meaning: the user declined and the logout was not started. With ask false the
  // result is always true.
  bool Logout(bool ask) override;

  bool RefreshMappings() override;
  bool RowAction(int code, std::string_view nnid) override;
  std::vector<app::MenuEntry> MenuOf(std::string_view nnid) const override;
  bool OpenEditor(std::string_view nnid) override;
  // Each regular reader should use a name of its own and keep to it, because speed is measured
  // against that name's previous read. If two displays shared a name, each polling once a second
  // and half a second apart, both would measure over about half a second. It is not const because
  // every successful read works on the stored sample.
  bool Figures(std::string_view nnid, std::string_view reader,
               app::MappingFigures* figures) override;
  // Unlike Figures this keeps nothing between calls, so it needs no reader name and can be const.
  bool Visitors(std::string_view nnid, std::vector<app::VisitorView>* visitors) const override;
  app::Status KickVisitor(std::string_view nnid, std::uint64_t visitor_id) override;
  app::Status KickAll(std::string_view nnid) override;
  std::string ExportMappings() const override;
  // When nobody is logged in the report comes back with its error set and no mapping is added.
  app::ImportReport ImportMappings(std::string_view file_text, std::stop_token stop) override;

  void CloseConsole() override;
  void ToggleAddress() override;
  void CopyConsoleAddress() override;
  void OpenLogFile() override;
  bool KickConsoleVisitor(std::uint64_t visitor_id) override;
  bool KickConsoleVisitors() override;
  bool BlockVisitor(std::uint64_t visitor_id) override;

  void OpenAccessLists(std::string_view nnid) override;
  app::ListResult FetchAccessList(app::AccessMode mode) override;
  app::ListResult SaveAccessList(app::AccessMode mode, std::string_view text) override;
  void ShowAccessListHelp() override;

  void TypeEditorText(app::EditorText field, std::string_view text) override;
  void SetEditorToggle(app::EditorToggle toggle, bool on) override;
  void SetAccessMode(app::AccessMode mode) override;
  void SelectProtocol(app::Protocol protocol) override;
  void SetBandwidthMode(int mode) override;
  app::Status RandomRemotePort(bool inform) override;
  bool CheckRemotePort() override;
  void ShowParameterHelp() override;
  void ShowFieldHelp(app::EditorField field) override;
  app::SubmitOutcome SubmitMapping() override;
  void EditorBack() override;
  void CloseEditor() override;
  bool ProbeLocalService() override;
  // Takes host and port as arguments and returns the measurement itself, so it can be used without
  // an open editor; ProbeLocalService gives back only a bool.
  app::LocalProbeAnswer MeasureLocalService(std::string_view host,
                                            std::string_view port) const override;
  std::vector<app::LocalAddressChoice> LocalAddresses() const override;

  bool ShowTemplates() override;
  bool RefreshTemplates() override;
  bool PickTemplate(int row) override;
  bool ShowPicker() override;
  bool PickProgram(int row) override;
  // summary must not be null; it is overwritten, not appended to.
  std::vector<app::PickerRow> ListeningPrograms(app::Protocol protocol,
                                                std::string* summary) const override;

  bool ShowNodePage() override;
  void ShowNodeList(app::NodeListKind kind) override;
  bool AutoPick() override;
  bool RefreshNodes() override;
  void SelectLine(app::NodeListKind kind, int row) override;
  bool ConfirmLine(app::NodeListKind kind, int row) override;
  void SetNodeProtocol(app::Protocol protocol) override;
  bool FetchNodeCatalogue() override;
  void RebuildNodes() override;

 private:
  // The token of a running mapping's engine instance; empty when it is not running.
  std::string RunningToken(std::string_view nnid) const;

  // Not owned. ClientCore resets the actions before the client so that this reference doesn't
  // outlive its object.
  app::Client& client_;
  // The set of pointers is fixed at construction, so threads can read it without a lock. The const
  // covers the pointers and not the components behind them, which do change.
  const engine::MappingParts parts_;

  // Guards samples_ alone and is held while the engine computes the figures, so Figures calls from
  // different threads take turns, even for different mappings.
  common::Mutex samples_mutex_;
  // The previous read of each reader of the figures, by reader and token.
  std::map<std::string, engine::SpeedSample> samples_ GUARDED_BY(samples_mutex_);
};

}  // namespace portlyn::core
