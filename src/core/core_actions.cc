/*
 * Carries a front end's calls to the client, the control channel, the mapping list, the cards, the
 * panels and the engine, and hands their answers back. There is more than a plain call where the
 * caller's terms differ from a component's: a mapping id becomes a table row or the token of a
 * running engine instance, and a component's record becomes a view type. Engine reads and kicks by
 * mapping id go through RunningToken first and stop when it returns nothing. The earlier speed
 * readings are kept here under their own mutex; other state belongs to the client and the
 * components.
 */
#include "core/core_actions.h"

#include "control/network_check.h"
#include "control/service_panels.h"
#include "control/version_check.h"
#include "mapping/card_board.h"
#include "mapping/local_probe.h"
#include "mapping/mapping_file.h"
#include "mapping/mapping_import.h"
#include "mapping/mapping_list.h"
#include "mapping/port_picker.h"
#include "mapping/run_state.h"

namespace portlyn::core {

using app::Refusal;
using app::Status;

CoreActions::CoreActions(app::Client& client, engine::MappingParts parts)
    : client_(client), parts_(parts) {}

// Goes from the mapping id to its table row, from there to the token in the list's state, and then
// asks the engine whether it holds an instance for that token. A stored token alone is not enough,
// because the list can hold one for which the engine has no instance. Figures, Visitors and the
// kicks by mapping id all read an empty result as "not running".
std::string CoreActions::RunningToken(std::string_view nnid) const {
  // FindRow answers an unknown id with a negative number, so state is looked up only for a mapping
  // that is still in the table.
  if (nnid.empty() || parts_.list->table().FindRow(nnid) < 0) return {};
  const std::string token = parts_.list->State(mapping::kNatToken, nnid);
  engine::Engine* engine = parts_.engine->engine();
  // The lifecycle part can exist without an engine, so the pointer is tested before HasInstance is
  // called on it.
  if (token.empty() || engine == nullptr || !engine->HasInstance(token)) return {};
  return token;
}

// ---- Reading ----

const app::UiModel& CoreActions::model() const { return client_.model(); }
app::EditorView CoreActions::Editor() const { return parts_.list->editor().View(); }
app::NodePageView CoreActions::NodePage() const { return parts_.list->nodes().View(); }
app::TemplatePageView CoreActions::Templates() const {
  return parts_.list->editor_page().Templates();
}
app::PickerView CoreActions::Picker() const { return parts_.list->editor_page().Picker(); }
app::AccessListsView CoreActions::AccessLists() const { return parts_.list->access_lists().View(); }
app::PortCheckAnswer CoreActions::LastPortCheck() const {
  return parts_.list->editor_page().LastPortCheck();
}
std::string_view CoreActions::AppVersion() const { return client_.app_version(); }

bool CoreActions::WaitForNodePage(const std::function<bool(const app::NodePageView&)>& done,
                                  std::chrono::milliseconds timeout) const {
  return parts_.list->nodes().WaitUntil(done, timeout);
}
bool CoreActions::WaitForAccessLists(const std::function<bool(const app::AccessListsView&)>& done,
                                     std::chrono::milliseconds timeout) const {
  return parts_.list->access_lists().WaitUntil(done, timeout);
}
bool CoreActions::WaitForTemplates(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  return parts_.list->editor_page().WaitForTemplates(seen, timeout);
}
bool CoreActions::WaitForPortCheck(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  return parts_.list->editor_page().WaitForPortCheck(seen, timeout);
}
std::uint64_t CoreActions::CatalogueCount() const { return parts_.list->catalogue_count(); }
// Both waits get the full timeout, and the second starts only if the first succeeded. With a
// timeout of 2 s, a reply that arrives after 1.9 s still leaves the node page 2 s to stop being
// busy, so the call can last nearly 4 s.
bool CoreActions::WaitForCatalogue(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  // A reply newer than seen (kept, or dropped while lists were built), and no build
  // of one still running.
  return parts_.list->WaitForCatalogue(seen, timeout) &&
         parts_.list->nodes().WaitUntil([](const app::NodePageView& v) { return !v.busy; },
                                        timeout);
}

// ---- The window and the shell ----

void CoreActions::HideToTray() { client_.HideToTray(); }
void CoreActions::ShowFromTray() { client_.ShowFromTray(); }
// This only starts the quit. The client object is destroyed by ClientCore, whose destructor drops
// these actions first.
void CoreActions::Quit() { client_.StartQuit(); }
void CoreActions::SetSwitch(app::SettingSwitch id, bool on) { client_.SetSwitch(id, on); }
void CoreActions::EditTipFontSize(std::string_view text) { client_.EditTipFontSize(text); }
void CoreActions::LeaveTipFontSize() { client_.LeaveTipFontSize(); }
void CoreActions::EditCardRefresh(std::string_view text) { client_.EditCardRefresh(text); }
void CoreActions::LeaveCardRefresh() { client_.LeaveCardRefresh(); }
Status CoreActions::SetSetting(std::string_view section, std::string_view key,
                               std::string_view value) {
  return client_.SetSetting(section, key, value);
}
std::vector<app::SettingRow> CoreActions::SettingsInEffect() const {
  return client_.SettingsInEffect();
}
app::NoticeText CoreActions::TakeNotice(std::uint32_t n) {
  app::Client::Notice notice = client_.TakeNotice(n);
  // The notice is a local object, so its two strings are moved into the front end's type instead
  // of copied.
  return {std::move(notice.text), std::move(notice.version_info)};
}
void CoreActions::CloseNotice(int style, const std::string& version_info, bool first_button) {
  client_.CloseNotice(style, version_info, first_button);
}

// ---- The network check and the version ----

bool CoreActions::StartNetworkCheck() { return parts_.network_check->StartCheck(); }
app::NetworkCheckView CoreActions::NetworkCheck() const { return parts_.network_check->view(); }
app::NetworkCheckView CoreActions::WaitForNetworkCheck(std::uint64_t after,
                                                       std::chrono::milliseconds limit) const {
  return parts_.network_check->WaitFinished(after, limit);
}
// True means that the question was sent, not that an answer has come. The state shows later in the
// version button's caption, and a second call while a check runs sends nothing.
bool CoreActions::CheckVersion() { return parts_.version_check->CheckVersion(); }
// The page's fields read "获取中" until the service's reply fills them, so UpdatePage called straight
// after this usually has no details yet.
bool CoreActions::OpenUpdatePage() { return parts_.version_check->OpenUpdatePage(); }
app::UpdatePageView CoreActions::UpdatePage() const { return parts_.version_check->page(); }
void CoreActions::CopyUpdateAddress() { parts_.version_check->CopyAddress(); }
app::UpdateResult CoreActions::UpdateNow(bool ask) { return parts_.version_check->UpdateNow(ask); }

bool CoreActions::FetchPanelNotices() { return parts_.panels->FetchNotices(); }
bool CoreActions::CheckIn() { return parts_.panels->CheckIn(); }
bool CoreActions::FetchProducts(bool automatic) { return parts_.panels->FetchProducts(automatic); }
bool CoreActions::FetchPayList(std::string_view period) {
  return parts_.panels->FetchPayList(period);
}
bool CoreActions::FetchShopList(std::string_view period) {
  return parts_.panels->FetchShopList(period);
}
bool CoreActions::TopUp(std::string_view amount, std::string_view method, bool ask) {
  return parts_.panels->TopUp(amount, method, ask);
}
bool CoreActions::BuyProduct(std::string_view pid, std::string_view num, bool ask) {
  return parts_.panels->Buy(pid, num, ask);
}
bool CoreActions::ConfirmPurchase(std::string_view pl) {
  return parts_.panels->ConfirmPurchase(pl);
}
bool CoreActions::CancelPurchase() { return parts_.panels->CancelPurchase(); }
bool CoreActions::AskRefund(std::string_view oid) { return parts_.panels->AskRefund(oid); }
bool CoreActions::AnswerRefund(bool yes) { return parts_.panels->AnswerRefund(yes); }
bool CoreActions::FetchFlow(std::string_view date) { return parts_.panels->FetchFlow(date); }
bool CoreActions::VerifyIdentity(std::string_view auth_type, std::string_view phone,
                                 std::string_view name, std::string_view idcard) {
  return parts_.panels->VerifyIdentity(auth_type, phone, name, idcard);
}
bool CoreActions::AnswerFaceCheck(bool done, bool ask) {
  return parts_.panels->AnswerFaceCheck(done, ask);
}
bool CoreActions::RefreshFaceQr() { return parts_.panels->RefreshFaceQr(); }
bool CoreActions::ClaimReward() { return parts_.panels->ClaimReward(); }
bool CoreActions::FetchAuthTexts() { return parts_.panels->FetchAuthTexts(); }
bool CoreActions::ChangeCard() { return parts_.panels->ChangeCard(); }
bool CoreActions::FetchCardLogs() { return parts_.panels->FetchCardLogs(); }
bool CoreActions::Invite(app::InviteCall call) { return parts_.panels->Invite(call); }
bool CoreActions::BindInvite(std::string_view code) { return parts_.panels->BindInvite(code); }
bool CoreActions::FetchInviteRanking(bool this_year) {
  return parts_.panels->FetchInviteRanking(this_year);
}
bool CoreActions::WithdrawInvite(bool ask) { return parts_.panels->WithdrawInvite(ask); }
bool CoreActions::ChangeInviteReward(bool ask) { return parts_.panels->ChangeInviteReward(ask); }
app::PanelsView CoreActions::Panels() const { return parts_.panels->view(); }
bool CoreActions::WaitForPanels(const std::function<bool(const app::PanelsView&)>& done,
                                std::chrono::milliseconds timeout) const {
  return parts_.panels->WaitFor(done, timeout);
}

// ---- The login page ----

void CoreActions::SetLoginTab(app::LoginPageView::Tab tab) {
  client_.model().Update(app::ViewId::kLoginPage, [tab](app::Views& v) { v.login.tab = tab; });
}

// Picks the form field that belongs to the enumerator and overwrites its whole text, so the caller
// passes the complete content and not the last keystroke. Login, Register and the other form calls
// take no text as arguments; what was typed has to be in the model before they are called.
void CoreActions::TypeLoginField(app::LoginField field, std::string_view text) {
  // The lambda captures by reference, text included, so it relies on Update running it before
  // returning.
  client_.model().Update(app::ViewId::kLoginPage, [&](app::Views& v) {
    app::LoginPageView& l = v.login;
    app::FormField* target = nullptr;
    // A LoginField added later needs its own case here, because target starts as null and is
    // written through after the switch.
    switch (field) {
      case app::LoginField::kAccount:
        target = &l.account;
        break;
      case app::LoginField::kPassword:
        target = &l.password;
        break;
      case app::LoginField::kRegisterName:
        target = &l.register_name;
        break;
      case app::LoginField::kRegisterPassword:
        target = &l.register_password;
        break;
      case app::LoginField::kRegisterEmail:
        target = &l.register_email;
        break;
      case app::LoginField::kRegisterCode:
        target = &l.register_code;
        break;
      case app::LoginField::kChangeEmail:
        target = &l.change_email;
        break;
      case app::LoginField::kChangePassword:
        target = &l.change_password;
        break;
      case app::LoginField::kChangeCode:
        target = &l.change_code;
        break;
    }
    // The view belongs to the caller and may end with this call, so the model gets a string of its
    // own.
    target->text = std::string(text);
  });
}

app::FormResult CoreActions::Login() { return parts_.channel->Login(); }
app::FormResult CoreActions::Register() { return parts_.channel->Register(); }
app::FormResult CoreActions::RequestCode(app::CodeForm form) {
  return parts_.channel->RequestCode(form);
}
app::FormResult CoreActions::ChangePassword() { return parts_.channel->ChangePassword(); }
bool CoreActions::LoggedIn() const { return parts_.channel->LoggedIn(); }
bool CoreActions::ServiceReachable() const { return parts_.channel->channel_ready(); }
// With ask set, counts the cards that are not idle and lets the user decline; a refusal returns
// false before the channel is touched. Without ask, or with no such card, the logout starts at
// once. True says that it was started.
bool CoreActions::Logout(bool ask) {
  if (ask) {
    // The count is finished inside Read and the question comes after it, so the model is not being
    // read while the user makes up their mind.
    const std::size_t running = client_.model().Read([](const app::Views& v) {
      std::size_t n = 0;
      // The comparison adds 0 or 1. Three rows of which one is kIdle give 2, and the question then
      // names 2 mappings.
      for (const app::CardRow& row : v.cards.rows) n += row.badge != app::CardBadge::kIdle;
      return n;
    });
    if (running > 0 &&
        !client_.front_end().Confirm("有 " + std::to_string(running) +
                                     " 个映射正在运行，切换账号会停止它们，确定要切换账号吗？")) {
      return false;
    }
  }
  parts_.channel->StartLogout();
  return true;
}

// ---- The cards ----

bool CoreActions::RefreshMappings() { return parts_.channel->SyncNow(); }
bool CoreActions::RowAction(int code, std::string_view nnid) {
  return parts_.list->RowAction(code, nnid);
}
std::vector<app::MenuEntry> CoreActions::MenuOf(std::string_view nnid) const {
  return parts_.list->MenuOf(nnid);
}
// An empty id is passed on as row -1, which stands for no existing row. FindRow also returns a
// negative number for an id it doesn't know, so that case is caught separately; otherwise a stale
// id would open the editor as if no mapping had been named.
bool CoreActions::OpenEditor(std::string_view nnid) {
  if (nnid.empty()) return parts_.list->OpenEditor(-1);
  const int row = parts_.list->table().FindRow(nnid);
  return row >= 0 && parts_.list->OpenEditor(row);
}

// Reads the counters of a running mapping. When it isn't running the result is false and *figures
// keeps what the caller had in it.
bool CoreActions::Figures(std::string_view nnid, std::string_view reader,
                          app::MappingFigures* figures) {
  const std::string token = RunningToken(nnid);
  if (token.empty()) return false;
  // Declared outside the locked block, so the lock ends before the copy into *figures. That copy
  // fills the fields by position, so a reordered or added field in MappingFigures means changing
  // the list below.
  engine::CardStats s;
  {
    common::MutexLock lock(samples_mutex_);
    // The key is the reader, a newline and the token. Without the separator, reader "ab" with
    // token "c" and reader "a" with token "bc" would both give "abc" and share one sample. A
    // mapping that runs under a new token starts with a new sample.
    std::string key(reader);
    key += '\n';
    key += token;
    // The first read of a key makes operator[] create a default sample. The lock stays held
    // through Stats because Stats works on that sample through the pointer.
    s = parts_.engine->engine()->Stats(token, &samples_[key]);
  }
  *figures = {s.online,       s.connections, s.total_bytes, s.traffic,     s.speed,
              s.running_time, s.requests,    s.turned_away, s.compression, s.encryption};
  return true;
}

// True with an empty vector means a running mapping without visitors; false means that it isn't
// running, and then the vector is left as it was, since clear comes after the token check.
bool CoreActions::Visitors(std::string_view nnid, std::vector<app::VisitorView>* visitors) const {
  const std::string token = RunningToken(nnid);
  if (token.empty()) return false;
  visitors->clear();
  for (const engine::VisitorRow& v : parts_.engine->engine()->Visitors(token)) {
    // Filled by position: the order here must follow the declaration of VisitorView.
    visitors->push_back({v.id, v.address, v.region, v.online_time, v.received, v.sent, v.port});
  }
  return true;
}

// Tests in a fixed order so that the caller learns the first reason that applies: kNotRunning
// without an instance, kNoSuchVisitor when the id isn't among the current visitors, and kNotDone
// when the cards report that the kick failed. The list is read from the engine, but the kick goes
// through the cards.
Status CoreActions::KickVisitor(std::string_view nnid, std::uint64_t visitor_id) {
  const std::string token = RunningToken(nnid);
  if (token.empty()) return Status::Refused(Refusal::kNotRunning);
  bool known = false;
  for (const engine::VisitorRow& v : parts_.engine->engine()->Visitors(token)) {
    // The or keeps an earlier match; a plain assignment would let the next visitor's id reset it
    // to false.
    known = known || v.id == visitor_id;
  }
  if (!known) return Status::Refused(Refusal::kNoSuchVisitor);
  if (!parts_.cards->KickVisitor(token, visitor_id)) return Status::Refused(Refusal::kNotDone);
  return Status::Ok();
}

// There is no visitor to look for here, so the refusals are kNotRunning and kNotDone. A running
// mapping with no visitors is still passed to the cards, and their answer decides.
Status CoreActions::KickAll(std::string_view nnid) {
  const std::string token = RunningToken(nnid);
  if (token.empty()) return Status::Refused(Refusal::kNotRunning);
  if (!parts_.cards->KickAll(token)) return Status::Refused(Refusal::kNotDone);
  return Status::Ok();
}

// ---- Export and import ----

std::string CoreActions::ExportMappings() const {
  // The text is made from one Snapshot of the table and not from row-by-row reads that a list
  // update could fall between.
  return mapping::WriteMappingFile(parts_.list->table().Snapshot());
}

app::ImportReport CoreActions::ImportMappings(std::string_view file_text, std::stop_token stop) {
  // Login is checked before the text is looked at, so without one the report carries just this
  // error, even for a file that could not be read as mappings.
  if (!parts_.channel->LoggedIn()) {
    app::ImportReport report;
    report.error = std::string(mapping::kNotLoggedIn);
    return report;
  }
  return mapping::ImportMappings(*parts_.list, file_text, std::move(stop));
}

// ---- The console ----

void CoreActions::CloseConsole() { parts_.cards->CloseConsole(); }
void CoreActions::ToggleAddress() { parts_.cards->ToggleAddress(); }
void CoreActions::CopyConsoleAddress() { parts_.cards->CopyConsoleAddress(); }
void CoreActions::OpenLogFile() { parts_.cards->OpenLogFile(); }
// The console calls name no mapping: they use the overloads of the cards without a token and
// return a bare bool, whereas KickVisitor and KickAll above take an nnid and explain a refusal.
bool CoreActions::KickConsoleVisitor(std::uint64_t visitor_id) {
  return parts_.cards->KickVisitor(visitor_id);
}
bool CoreActions::KickConsoleVisitors() { return parts_.cards->KickAll(); }
bool CoreActions::BlockVisitor(std::uint64_t visitor_id) {
  return parts_.cards->BlockVisitor(visitor_id);
}

// ---- The access lists ----

void CoreActions::OpenAccessLists(std::string_view nnid) {
  mapping::AccessLists& lists = parts_.list->access_lists();
  // Open is skipped when the lists already show this mapping, so a front end can repeat the call,
  // for example on each return to the page, without opening them again.
  if (lists.View().nnid != nnid) lists.Open(nnid);
}
app::ListResult CoreActions::FetchAccessList(app::AccessMode mode) {
  return parts_.list->access_lists().FetchAccessList(mode);
}
app::ListResult CoreActions::SaveAccessList(app::AccessMode mode, std::string_view text) {
  return parts_.list->access_lists().SaveAccessList(mode, text);
}
void CoreActions::ShowAccessListHelp() { parts_.list->access_lists().ShowHelp(); }

// ---- The editor ----

void CoreActions::TypeEditorText(app::EditorText field, std::string_view text) {
  parts_.list->editor().SetText(field, text);
}
void CoreActions::SetEditorToggle(app::EditorToggle toggle, bool on) {
  parts_.list->editor().SetToggle(toggle, on);
}
void CoreActions::SetAccessMode(app::AccessMode mode) { parts_.list->editor().SetAccessMode(mode); }
void CoreActions::SelectProtocol(app::Protocol protocol) {
  parts_.list->editor_page().SelectProtocol(protocol);
}
void CoreActions::SetBandwidthMode(int mode) { parts_.list->editor_page().SetBandwidthMode(mode); }
// With inform the request goes through the editor page; without it the editor is called directly
// and has to be given the catalogue to choose from. Either way the Status tells the caller how it
// went.
Status CoreActions::RandomRemotePort(bool inform) {
  if (inform) return parts_.list->editor_page().RandomRemotePort();
  return parts_.list->editor().RandomRemotePort(parts_.list->catalogue());
}
bool CoreActions::CheckRemotePort() { return parts_.list->editor_page().CheckRemotePort(); }
void CoreActions::ShowParameterHelp() { parts_.list->editor_page().ShowParameterHelp(); }
void CoreActions::ShowFieldHelp(app::EditorField field) {
  parts_.list->editor_page().ShowFieldHelp(field);
}
app::SubmitOutcome CoreActions::SubmitMapping() { return parts_.list->SubmitMapping(); }
void CoreActions::EditorBack() { parts_.list->editor_page().Back(); }
// Closes the editor itself, while EditorBack above goes through the editor page and leaves it to
// the page what going back means.
void CoreActions::CloseEditor() { parts_.list->editor().Close(); }
bool CoreActions::ProbeLocalService() { return parts_.list->editor_page().ProbeLocalService(); }
app::LocalProbeAnswer CoreActions::MeasureLocalService(std::string_view host,
                                                       std::string_view port) const {
  const std::optional<std::uint16_t> number = mapping::LocalPortOf(port);
  // A port text that LocalPortOf doesn't accept ends here as "not up" with a message, and nothing
  // is probed.
  if (!number) return {false, {}, std::string(mapping::kBadLocalPort)};
  const mapping::LocalProbeResult r = mapping::ProbeLocalService(host, *number);
  return {r.up, r.ms, r.text};
}
std::vector<app::LocalAddressChoice> CoreActions::LocalAddresses() const {
  return parts_.list->editor_page().LocalAddresses();
}

// ---- Templates and the picker ----

bool CoreActions::ShowTemplates() { return parts_.list->editor_page().ShowTemplates(); }
bool CoreActions::RefreshTemplates() { return parts_.list->editor_page().RefreshTemplates(); }
bool CoreActions::PickTemplate(int row) { return parts_.list->editor_page().PickTemplate(row); }
bool CoreActions::ShowPicker() { return parts_.list->editor_page().ShowPicker(); }
bool CoreActions::PickProgram(int row) { return parts_.list->editor_page().PickProgram(row); }
// Lists the listening programs and writes a line about them to *summary, which the caller must
// provide. The rows are returned directly and don't pass through the view that Picker reads.
std::vector<app::PickerRow> CoreActions::ListeningPrograms(app::Protocol protocol,
                                                           std::string* summary) const {
  // Anything other than kUdp is looked up as kTcp. PickerSummary below still gets the protocol the
  // caller asked for, so the text can name it.
  const app::Protocol kind =
      protocol == app::Protocol::kUdp ? app::Protocol::kUdp : app::Protocol::kTcp;
  // Read once, so that the rows and the known-programs text below are built from the same setting
  // even if it changes meanwhile.
  const std::string process_info = parts_.list->process_info();
  std::vector<app::PickerRow> rows = mapping::ListListeningPrograms(kind, process_info);
  *summary = mapping::PickerSummary(protocol, rows.size());
  // Added only for a TCP lookup: a request for kUdp ends with the summary alone, while every other
  // protocol gets the extra part after the comma.
  if (kind == app::Protocol::kTcp) *summary += "，" + mapping::KnownProgramsText(process_info);
  return rows;
}

// ---- The node page ----

bool CoreActions::ShowNodePage() { return parts_.list->nodes().ShowNodePage(); }
void CoreActions::ShowNodeList(app::NodeListKind kind) { parts_.list->nodes().ShowList(kind); }
bool CoreActions::AutoPick() { return parts_.list->nodes().AutoPick(); }
bool CoreActions::RefreshNodes() { return parts_.list->nodes().Refresh(); }
void CoreActions::SelectLine(app::NodeListKind kind, int row) {
  parts_.list->nodes().SelectLine(kind, row);
}
// A row counts within the list that kind names, so row 0 of one kind and row 0 of another are
// different lines; pass the kind of the list the row was read from.
bool CoreActions::ConfirmLine(app::NodeListKind kind, int row) {
  return parts_.list->nodes().ConfirmLine(kind, row);
}
void CoreActions::SetNodeProtocol(app::Protocol protocol) {
  parts_.list->nodes().SetProtocol(protocol);
}
bool CoreActions::FetchNodeCatalogue() { return parts_.list->nodes().FetchNodeCatalogue(); }
void CoreActions::RebuildNodes() { parts_.list->nodes().Rebuild(); }

}  // namespace portlyn::core
