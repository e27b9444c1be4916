/*
 * Carries out the editor's user actions and takes in the service's replies to them. A request
 * first marks itself busy, by a caption in the model or a loading flag, and then leaves on the
 * channel. The reply methods store the answer, raise its counter and call Changed, which wakes the
 * waiting callers and announces the view. Scans and probes that block run on tasks_ and report
 * back the same way or by a notice. mutex_ covers the page's own copies only and is released
 * before the editor, the model or the channel is called.
 */
#include "mapping/editor_page.h"

#include "common/json_doc.h"
#include "common/mapping_name.h"
#include "control/mapping_commands.h"

namespace portlyn::mapping {
namespace {

// The row a list shows at a position (-1 or past the end: none).
template <typename Row>
std::optional<Row> RowAt(const std::vector<Row>& rows, int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) return std::nullopt;
  // Returns a copy, so a caller can release the lock that guards rows and go on using it. With
  // three rows, 2 gives the last one; 3 and -1 give none.
  return rows[static_cast<std::size_t>(row)];
}

}  // namespace

EditorPage::EditorPage(app::Client& client, control::ControlChannel& channel, MappingEditor& editor,
                       NodeCatalogueOptions node_options)
    : client_(client),
      channel_(channel),
      editor_(editor),
      nodes_(client, channel, editor, std::move(node_options)) {}

// The threads in tasks_ capture this and write to picker_ and editor_, so they must end before the
// members go.
EditorPage::~EditorPage() { Stop(); }

void EditorPage::Stop() {
  tasks_.Close();
  nodes_.Stop();
}

// Call it without mutex_: a front end that reads Templates() or Picker() from within the
// announcement would need that lock.
void EditorPage::Changed() {
  cv_.NotifyAll();
  client_.front_end().Changed(app::ViewId::kEditor);
}

bool EditorPage::WaitPast(const std::uint64_t& count, std::uint64_t seen,
                          std::chrono::milliseconds timeout, const std::stop_token& stop) const {
  // The deadline is fixed once. cv_ is shared by templates, picker and answers, so a wake may be
  // for another counter, and such wakes must not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count <= seen && !stop.stop_requested()) {
    if (!cv_.WaitUntil(mutex_, deadline)) break;
  }
  // Read again after a time-out, so an answer that came right at the deadline still counts. With
  // seen 4, a count of 5 gives true.
  return count > seen;
}

void EditorPage::SetPending(const std::function<void(app::PendingControlsView&)>& edit) {
  client_.model().Update(app::ViewId::kEditor, [&](app::Views& v) { edit(v.pending); });
}

// ---- Opening and closing ----

bool EditorPage::OpenEditor(const std::optional<MappingRecord>& row) {
  if (!nodes_.FetchNodeCatalogue()) return false;
  if (row) {
    editor_.OpenRow(*row);
  } else {
    editor_.OpenNew();
  }
  // Read only after the opening, which settles the protocol. The catalogue is then set to it
  // before its nodes are handed to the editor.
  const app::Protocol protocol = editor_.fields().protocol;
  nodes_.SetProtocol(protocol);
  editor_.SelectProtocol(protocol, nodes_.NodesOf(protocol), nodes_.Account());
  editor_.ShowPricesPending();
  SetPending([](app::PendingControlsView& p) {
    // A default view supplies the idle captions. A caption left busy by a reply that never came
    // would keep CheckRemotePort and RefreshTemplates refusing.
    const app::PendingControlsView idle;
    p.port_check_caption = idle.port_check_caption;
    p.template_refresh_caption = idle.template_refresh_caption;
    p.node_refresh_caption = idle.node_refresh_caption;
  });
  return true;
}

void EditorPage::Back() {
  // A sub-page's back button returns to the editor; the editor's own to the page
  // shown before it opened.
  if (editor_.View().page != EditorSubPage::kEditor) {
    editor_.ShowPage(EditorSubPage::kEditor);
  } else {
    editor_.Close(EditorExit::kPrevious);
  }
}

// ---- Replies ----

void EditorPage::TemplatesArrived(const std::string& text) {
  // Parsed before the lock is taken, so readers wait only for the moves.
  TemplateList list = ParseTemplates(text);
  {
    common::MutexLock lock(mutex_);
    templates_.rows = std::move(list.rows);
    templates_.summary = std::move(list.summary);
    templates_.loading = false;
    // Counted even when the list came out empty, so WaitForTemplates ends on any reply.
    ++templates_.replies;
  }
  SetPending([](app::PendingControlsView& p) {
    p.template_refresh_caption = std::string(kTemplateRefreshIdle);
  });
  Changed();
}

void EditorPage::KeepProcessInfo(const std::string& process_info) {
  common::MutexLock lock(mutex_);
  process_info_ = process_info;
}

std::string EditorPage::process_info() const {
  common::MutexLock lock(mutex_);
  return process_info_;
}

void EditorPage::Keep(Answer kind, const std::string& msg) {
  {
    common::MutexLock lock(mutex_);
    answers_[kind].msg = msg;
    // The count tells a new answer from the old one when both have the same text.
    ++answers_[kind].count;
  }
  Changed();
}

PortCheckAnswer EditorPage::Last(Answer kind) const {
  common::MutexLock lock(mutex_);
  return answers_[kind];
}

bool EditorPage::WaitPast(Answer kind, std::uint64_t seen, std::chrono::milliseconds timeout,
                          std::stop_token stop) const {
  // Declared before the lock and so destroyed after it is released; a wake that still needs mutex_
  // can then finish.
  const auto wake = common::WakeOnStop(stop, mutex_, cv_);
  common::MutexLock lock(mutex_);
  return WaitPast(answers_[kind].count, seen, timeout, stop);
}

// ---- Editor actions ----

void EditorPage::SelectProtocol(app::Protocol protocol) {
  nodes_.SetProtocol(protocol);
  editor_.SelectProtocol(protocol, nodes_.NodesOf(protocol), nodes_.Account());
}

void EditorPage::SetBandwidthMode(int mode) { editor_.SetBandwidthMode(mode, true); }

app::Status EditorPage::RandomRemotePort() {
  const app::Status drawn = editor_.RandomRemotePort(nodes_.text());
  if (drawn) return drawn;
  client_.front_end().Inform(drawn.text());
  // The text has just been shown, so only the reason is passed on and a caller cannot show it
  // twice.
  return app::Status::Refused(drawn.why());
}

bool EditorPage::CheckRemotePort() {
  // The caption doubles as the busy flag: until it is idle again, further presses do nothing.
  const bool idle = client_.model().Read(
      [](const app::Views& v) { return v.pending.port_check_caption == kPortCheckIdle; });
  if (!idle) return false;
  const EditorFields f = editor_.fields();
  if (f.line.empty()) {
    client_.front_end().Inform(kNoLine);
    return false;
  }
  // A line can be filled in and still be absent from the nodes of this protocol, for which the
  // user gets a different message than for an empty one.
  if (FindNode(nodes_.NodesOf(f.protocol), f.line) == nullptr) {
    client_.front_end().Inform(kLineMissingForCheck);
    return false;
  }
  // Busy before the request goes out, so that a quick answer finds it busy and
  // returns it to idle; a request that did not go out leaves the button idle.
  SetPending(
      [](app::PendingControlsView& p) { p.port_check_caption = std::string(kPortCheckSent); });
  if (channel_.CheckRemotePort(f.protocol, f.line, f.remote_port, editor_.name_at_open())) {
    return true;
  }
  // Undone only if the caption is still the one set above; a change made meanwhile stays.
  SetPending([](app::PendingControlsView& p) {
    if (p.port_check_caption == kPortCheckSent) p.port_check_caption = std::string(kPortCheckIdle);
  });
  return false;
}

void EditorPage::ShowParameterHelp() { client_.front_end().Inform(channel_.service_texts().apt); }

void EditorPage::ShowFieldHelp(EditorField field) {
  const std::string_view text = HelpText(field);
  if (!text.empty()) client_.front_end().Inform(text);
}

bool EditorPage::SendEdit(const std::string& request, std::uint64_t opening) {
  common::JsonDoc doc;
  doc.Parse(request);
  const bool add = doc.GetText("type") == "add_nat";
  edits_.Expect(add, doc.GetText("n_ip") + ":" + doc.GetText("n_port"), opening);
  const bool sent = channel_.SendRequest(request, false);
  // No reply will come for a request that did not leave, so its entry must not stay to be matched
  // with a later one.
  if (!sent) edits_.Withdraw(add);
  return sent;
}

std::string EditorPage::SendAdd(const EditorFields& fields) {
  const std::vector<EditorField> missing = MissingFields(fields);
  if (!missing.empty()) {
    // Collects every missing field, separated by single spaces, so that one answer names them all.
    std::string names;
    for (EditorField field : missing)
      names += std::string(names.empty() ? "" : " ") + std::string(FieldName(field));
    return std::string(kMissingFieldsText) + names;
  }
  if (!common::IsMappingName(fields.name)) return std::string(kHelpName);
  EditorFields f = fields;
  f.options.advanced = TrimTrailingBlanks(f.options.advanced);
  // Sent from no opening of the editor: its reply closes none.
  if (!SendEdit(control::AddNatText(RecordOf(f)), 0)) return std::string(kAddNotSent);
  return {};
}

SubmitOutcome EditorPage::SubmitMapping() {
  // The editor decides whether there is a request to send and calls back with its text and the
  // opening it belongs to.
  SubmitOutcome outcome = editor_.Submit([this](const std::string& request, std::uint64_t opening) {
    return SendEdit(request, opening);
  });
  // The rule the name broke is its help text.
  if (outcome.kind == SubmitOutcome::Kind::kBadName) client_.front_end().Inform(kHelpName);
  return outcome;
}

// ---- Templates ----

bool EditorPage::FetchTemplates() {
  {
    common::MutexLock lock(mutex_);
    templates_.loading = true;
    // Emptied at once, so PickTemplate cannot take a row of the old list while the new one is on
    // its way.
    templates_.rows.clear();
  }
  Changed();
  // Set before the request leaves; set afterwards, it could overwrite the idle caption of a quick
  // reply and stay busy.
  SetPending([](app::PendingControlsView& p) {
    p.template_refresh_caption = std::string(kTemplateRefreshBusy);
  });
  if (channel_.FetchTemplates()) return true;
  SetPending([](app::PendingControlsView& p) {
    if (p.template_refresh_caption == kTemplateRefreshBusy) {
      p.template_refresh_caption = std::string(kTemplateRefreshIdle);
    }
  });
  return false;
}

bool EditorPage::ShowTemplates() {
  editor_.ShowPage(EditorSubPage::kTemplates);
  return FetchTemplates();
}

bool EditorPage::RefreshTemplates() {
  const bool idle = client_.model().Read([](const app::Views& v) {
    return v.pending.template_refresh_caption == kTemplateRefreshIdle;
  });
  // ShowTemplates skips this test, so opening the page asks again even while a reply is pending.
  return idle && FetchTemplates();
}

bool EditorPage::PickTemplate(int row) {
  std::optional<TemplateRow> chosen;
  {
    common::MutexLock lock(mutex_);
    chosen = RowAt(templates_.rows, row);
  }
  if (!chosen) {
    client_.PostNotice(kChooseTemplate);
    return false;
  }
  editor_.ApplyTemplate(chosen->name, chosen->local_ip, chosen->local_port);
  // Goes through the page's own method, so that the catalogue turns to the template's protocol
  // along with the editor.
  SelectProtocol(chosen->protocol);
  return true;
}

TemplatePageView EditorPage::Templates() const {
  common::MutexLock lock(mutex_);
  return templates_;
}

bool EditorPage::WaitForTemplates(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  common::MutexLock lock(mutex_);
  return WaitPast(templates_.replies, seen, timeout);
}

// ---- The local side ----

bool EditorPage::ProbeLocalService() {
  // One snapshot serves all the checks and the probe, so the address and port probed are the ones
  // checked.
  const EditorView view = editor_.View();
  if (view.local_probe_caption != kLocalProbeIdle) return false;
  const std::optional<std::uint16_t> port = LocalPortOf(view.fields.local_port);
  if (!port) {
    client_.front_end().Inform(kBadLocalPort);
    return false;
  }
  if (view.fields.protocol == app::Protocol::kUdp) {
    client_.front_end().Inform(kUdpCannotProbe);
    return false;
  }
  editor_.SetLocalProbeCaption(kLocalProbeBusy);
  const bool started = tasks_.Spawn([this, host = view.fields.local_ip, port = *port] {
    // The qualified name picks the free function; unqualified, it would find this method.
    client_.PostNotice(mapping::ProbeLocalService(host, port).text);
    editor_.SetLocalProbeCaption(kLocalProbeIdle);
  });
  // Without a thread nothing else would restore the caption, and every later probe would be
  // refused.
  if (!started) editor_.SetLocalProbeCaption(kLocalProbeIdle);
  return started;
}

bool EditorPage::ShowPicker() {
  const app::Protocol kind =
      editor_.fields().protocol == app::Protocol::kUdp ? app::Protocol::kUdp : app::Protocol::kTcp;
  std::string process_info;
  {
    common::MutexLock lock(mutex_);
    // Tested and set under one lock, so two calls cannot both start a scan.
    if (picker_.loading) return false;
    process_info = process_info_;
    picker_.loading = true;
    picker_.protocol = kind;
    picker_.rows.clear();
    picker_.summary = std::string(kPickerLoading);
    picker_.known_programs =
        kind == app::Protocol::kTcp ? KnownProgramsText(process_info) : std::string();
  }
  editor_.ShowPage(EditorSubPage::kPicker);
  Changed();
  const bool started = tasks_.Spawn([this, kind, process_info] {
    // The scan works on its own copies without mutex_, so Picker() stays readable meanwhile.
    std::vector<PickerRow> rows = ListListeningPrograms(kind, process_info);
    {
      common::MutexLock lock(mutex_);
      // Takes the size before the next line moves the rows away.
      picker_.summary = PickerSummary(kind, rows.size());
      picker_.rows = std::move(rows);
      picker_.loading = false;
      ++picker_.fills;
    }
    Changed();
  });
  if (!started) {
    common::MutexLock lock(mutex_);
    // Otherwise the next call would take the picker for still loading and return false.
    picker_.loading = false;
  }
  return started;
}

bool EditorPage::PickProgram(int row) {
  std::optional<PickerRow> chosen;
  {
    common::MutexLock lock(mutex_);
    // Copied under the lock, as a new scan may clear the rows at any moment.
    chosen = RowAt(picker_.rows, row);
  }
  if (!chosen) {
    client_.PostNotice(kPickProgram);
    return false;
  }
  editor_.SetLocal(chosen->address, chosen->port);
  return true;
}

PickerView EditorPage::Picker() const {
  common::MutexLock lock(mutex_);
  return picker_;
}

bool EditorPage::WaitForPicker(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  common::MutexLock lock(mutex_);
  return WaitPast(picker_.fills, seen, timeout);
}

std::vector<LocalAddressChoice> EditorPage::LocalAddresses() const {
  // The UDP relay speaks IPv4 only.
  return LocalAddressChoices(editor_.fields().protocol != app::Protocol::kUdp);
}

}  // namespace portlyn::mapping
