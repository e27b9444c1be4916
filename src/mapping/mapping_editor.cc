/*
 * Holds the state of the editor page behind one mutex and turns it into an add or amend request.
 * OpenNew and OpenRow reset the view, fill the fields and take a fingerprint; the setters then
 * change the view, and Submit checks the fields and sends only when a new fingerprint differs from
 * the first. Each opening has a number that goes out with the request, so a late reply, reported
 * through CloseOpening or Answered, leaves a page opened since untouched. State changes under the
 * lock, and Changed runs after its release.
 */
#include "mapping/mapping_editor.h"

#include "common/crypto.h"
#include "common/json_doc.h"
#include "common/keyed_store.h"
#include "common/mapping_name.h"
#include "control/mapping_commands.h"

namespace portlyn::mapping {

namespace {

// A port of 1 to 65535 written in digits alone (blanks around it allowed).
std::optional<int> PortNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // At most five digits keep the sum at 99999 or less, so the int cannot overflow. Leading zeros
  // pass: "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::optional<std::pair<int, int>> ParsePortRange(std::string_view range) {
  // The first dash splits the text, so "10000-20000" gives 10000 and 20000. In "1-2-3" the upper
  // part is "2-3", which PortNumber rejects. Equal ends are a valid range of one port.
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::optional<int> low = PortNumber(range.substr(0, dash));
  const std::optional<int> high = PortNumber(range.substr(dash + 1));
  if (!low || !high || *low > *high) return std::nullopt;
  return std::pair<int, int>{*low, *high};
}

std::vector<EditorField> MissingFields(const EditorFields& f) {
  const bool http = f.protocol == app::Protocol::kHttp;
  // The second entry is the domain for HTTP and the remote port for the other protocols, so an
  // empty field the protocol does not use is not reported. The order matters to Submit, which
  // focuses the last missing field.
  const std::pair<EditorField, const std::string*> checks[] = {
      {EditorField::kLine, &f.line},
      {http ? EditorField::kDomain : EditorField::kRemotePort, http ? &f.domain : &f.remote_port},
      {EditorField::kName, &f.name},
      {EditorField::kLocalIp, &f.local_ip},
      {EditorField::kLocalPort, &f.local_port},
  };
  std::vector<EditorField> missing;
  for (const auto& [field, text] : checks) {
    if (text->empty()) missing.push_back(field);
  }
  return missing;
}

// *port is written only on success, so a refused call leaves the caller's text as it was.
app::Status RandomPortOf(std::string_view catalogue, app::Protocol protocol, std::string_view line,
                         std::string* port) {
  if (line.empty()) return app::Status::Refused(app::Refusal::kNotDone, std::string(kNoLine));
  // The last node of the protocol with the line's name.
  const std::vector<NodeRow> nodes = ParseNodeRows(catalogue, protocol);
  const NodeRow* last = nullptr;
  for (const NodeRow& node : nodes) {
    if (node.name == line) last = &node;
  }
  if (last == nullptr) {
    return app::Status::Refused(app::Refusal::kNotDone, std::string(kLineMissingForRandom));
  }
  const std::optional<std::pair<int, int>> range = ParsePortRange(last->open_port);
  if (!range) {
    return app::Status::Refused(app::Refusal::kNotDone, std::string(kBadPortRange));
  }
  *port = std::to_string(common::RandomInt(range->first, range->second));
  return app::Status::Ok();
}

MappingRecord RecordOf(const EditorFields& f) {
  MappingRecord r;
  r.nat_name = f.name;
  r.protocol = f.protocol;
  r.n_ip = f.local_ip;
  r.n_port = f.local_port;
  const bool http = f.protocol == app::Protocol::kHttp;
  // The field the protocol does not use is blanked here and for the domain below. Text left in it,
  // say a remote port typed before switching to HTTP, then neither reaches the request nor counts
  // as a change in the fingerprint.
  r.w_port = http ? std::string() : f.remote_port;
  r.server = f.line;
  r.domain = http ? f.domain : std::string();
  r.setting = BuildOptionText(f.options);
  return r;
}

void MappingEditor::SetChangeListener(std::function<void()> listener) {
  common::MutexLock lock(mutex_);
  listener_ = std::move(listener);
}

void MappingEditor::Changed() {
  std::function<void()> listener;
  {
    common::MutexLock lock(mutex_);
    // The listener is copied so that it can run without the lock: it may call back into the
    // editor, and a SetChangeListener on another thread cannot destroy the function while it runs.
    listener = listener_;
  }
  if (listener) listener();
}

// Everything OpenEditor sets besides the fields: captions, texts, page and marks.
void MappingEditor::ResetLocked() {
  // Callers set add_ before this call, since the title depends on it, and fill the fields after
  // it, since the whole view is replaced. The raised number makes replies to requests of an
  // earlier opening fail the comparison in CloseOpening and Answered.
  ++opening_;
  EditorView fresh;
  fresh.open = true;
  fresh.title = std::string(add_ ? kTitleAdd : kTitleAmend);
  fresh.limited_text = fresh.unlimited_text = std::string(kPricesPending);
  view_ = std::move(fresh);
}

void MappingEditor::OpenNew() {
  {
    common::MutexLock lock(mutex_);
    add_ = true;
    name_at_open_.clear();
    ResetLocked();
    EditorFields& f = view_.fields;
    f.name = "portlyn_" + common::RandomText(5);
    f.local_ip = "127.0.0.1";
    f.options = ReadOptionText("");
    view_.http = false;
    view_.remote_label = std::string(kRemotePortLabel);
    view_.remote_hint = std::string(kNoLineOfProtocol);
    // Taken after the prefilled name, address and options, so these do not count as changes made
    // by the user.
    opened_ = Fingerprint(RecordOf(f));
  }
  Changed();
}

void MappingEditor::OpenRow(const MappingRecord& row) {
  {
    common::MutexLock lock(mutex_);
    add_ = false;
    name_at_open_ = row.nat_name;
    ResetLocked();
    view_.edited_nnid = row.nnid;
    EditorFields& f = view_.fields;
    f.name = row.nat_name;
    f.protocol = row.protocol;
    f.local_ip = row.n_ip;
    f.local_port = row.n_port;
    f.remote_port = row.w_port;
    f.domain = row.domain;
    f.line = row.server;
    f.options = ReadOptionText(row.setting);
    view_.line_pending = f.line.empty();
    view_.http = f.protocol == app::Protocol::kHttp;
    view_.remote_label = std::string(view_.http ? kDomainLabel : kRemotePortLabel);
    view_.remote_hint = std::string(kNoLineOfProtocol);
    // The record has no field for the bandwidth mode; it is read from the advanced parameters,
    // where "fm=1" stands for unlimited.
    view_.bandwidth_mode =
        f.options.advanced.find("fm=1") != std::string::npos ? kUnlimited : kRateLimited;
    // Taken from the fields as the editor shows them, so that opening and submitting
    // at once changes nothing even when the stored text is not in the editor's form.
    opened_ = Fingerprint(RecordOf(f));
  }
  Changed();
}

void MappingEditor::Close(EditorExit exit) {
  {
    common::MutexLock lock(mutex_);
    view_.open = false;
    view_.awaiting_reply = false;
    view_.exit = exit;
  }
  Changed();
}

std::uint64_t MappingEditor::opening() const {
  common::MutexLock lock(mutex_);
  return opening_;
}

bool MappingEditor::CloseOpening(std::uint64_t opening, EditorExit exit) {
  {
    common::MutexLock lock(mutex_);
    // If a request left from opening 3 and the user has since opened another row as opening 4, the
    // reply for 3 ends here: the page stays open and no listener is called.
    if (opening != opening_ || !view_.open) return false;
    view_.open = false;
    view_.awaiting_reply = false;
    view_.exit = exit;
  }
  Changed();
  return true;
}

EditorView MappingEditor::View() const {
  common::MutexLock lock(mutex_);
  return view_;
}

bool MappingEditor::open() const {
  common::MutexLock lock(mutex_);
  return view_.open;
}

std::string MappingEditor::title() const {
  common::MutexLock lock(mutex_);
  return std::string(add_ ? kTitleAdd : kTitleAmend);
}

std::string MappingEditor::edited_nnid() const {
  common::MutexLock lock(mutex_);
  return view_.edited_nnid;
}

std::string MappingEditor::name_at_open() const {
  common::MutexLock lock(mutex_);
  return name_at_open_;
}

EditorFields MappingEditor::fields() const {
  common::MutexLock lock(mutex_);
  return view_.fields;
}

void MappingEditor::SetFields(const EditorFields& fields) {
  {
    common::MutexLock lock(mutex_);
    // Equal fields end here without a notification, so a front end that writes back what it was
    // just shown does not set off another round.
    if (view_.fields == fields) return;
    view_.fields = fields;
    view_.line_pending = fields.line.empty();
  }
  Changed();
}

void MappingEditor::SetText(EditorText field, std::string_view text) {
  {
    common::MutexLock lock(mutex_);
    EditorFields& f = view_.fields;
    // The switch must set target for each EditorText value, because it is dereferenced below
    // without a test.
    std::string* target = nullptr;
    switch (field) {
      case EditorText::kName:
        target = &f.name;
        break;
      case EditorText::kLocalIp:
        target = &f.local_ip;
        break;
      case EditorText::kLocalPort:
        target = &f.local_port;
        break;
      case EditorText::kRemotePort:
        target = &f.remote_port;
        break;
      case EditorText::kDomain:
        target = &f.domain;
        break;
      case EditorText::kLine:
        target = &f.line;
        break;
      case EditorText::kAdvanced:
        target = &f.options.advanced;
        break;
    }
    if (*target == text) return;
    target->assign(text);
    view_.line_pending = f.line.empty();
  }
  Changed();
}

void MappingEditor::SetToggle(EditorToggle toggle, bool on) {
  {
    common::MutexLock lock(mutex_);
    MappingOptions& o = view_.fields.options;
    // Whatever is neither kCompress nor kEncrypt lands on auto_start, so a further toggle would
    // need its own branch here.
    bool& target = toggle == EditorToggle::kCompress  ? o.compress
                   : toggle == EditorToggle::kEncrypt ? o.encrypt
                                                      : o.auto_start;
    if (target == on) return;
    target = on;
  }
  Changed();
}

void MappingEditor::SetAccessMode(AccessMode mode) {
  {
    common::MutexLock lock(mutex_);
    MappingOptions& o = view_.fields.options;
    const bool white = mode == AccessMode::kWhite;
    // Both flags are compared, not just white, so options that hold both or neither are still
    // brought to exactly one.
    if (o.white == white && o.black == !white) return;
    o.white = white;
    o.black = !white;
  }
  Changed();
}

std::vector<EditorField> MappingEditor::marked() const {
  common::MutexLock lock(mutex_);
  return view_.marked;
}

bool MappingEditor::awaiting_reply() const {
  common::MutexLock lock(mutex_);
  return view_.awaiting_reply;
}

void MappingEditor::Answered(std::uint64_t opening) {
  {
    common::MutexLock lock(mutex_);
    // A reply ends only the wait of the opening it belongs to. The page itself stays open, with
    // its fields as they are.
    if (opening != opening_ || !view_.awaiting_reply) return;
    view_.awaiting_reply = false;
  }
  Changed();
}

void MappingEditor::ShowPage(EditorSubPage page) {
  {
    common::MutexLock lock(mutex_);
    view_.page = page;
  }
  Changed();
}

void MappingEditor::SetLocalProbeCaption(std::string_view caption) {
  {
    common::MutexLock lock(mutex_);
    view_.local_probe_caption = std::string(caption);
  }
  Changed();
}

void MappingEditor::SetLocal(std::string_view address, std::string_view port) {
  {
    common::MutexLock lock(mutex_);
    view_.fields.local_ip = std::string(address);
    view_.fields.local_port = std::string(port);
    view_.page = EditorSubPage::kEditor;
  }
  Changed();
}

void MappingEditor::ApplyTemplate(std::string_view name, std::string_view local_ip,
                                  std::string_view local_port) {
  {
    common::MutexLock lock(mutex_);
    view_.fields.name = std::string(name) + "_" + common::RandomText(5);
    view_.fields.local_ip = std::string(local_ip);
    view_.fields.local_port = std::string(local_port);
    view_.page = EditorSubPage::kEditor;
  }
  Changed();
}

void MappingEditor::SelectProtocol(app::Protocol protocol, const std::vector<NodeRow>& nodes,
                                   const LineAccount& account) {
  {
    common::MutexLock lock(mutex_);
    EditorFields& f = view_.fields;
    f.protocol = protocol;
    view_.http = f.protocol == app::Protocol::kHttp;
    view_.remote_label = std::string(view_.http ? kDomainLabel : kRemotePortLabel);
    // The protocol must be set before this call, which reads it for the price texts. The line's
    // name stays in the fields whatever the lookup gives; only the badges, texts and hint follow
    // the result.
    ApplyLineLocked(FindNode(nodes, f.line), account);
  }
  Changed();
}

void MappingEditor::ApplyLineLocked(const NodeRow* row, const LineAccount& account) {
  const LineTexts texts = TextsOfLine(row, account, view_.fields.protocol);
  view_.free_traffic_badge = texts.free_traffic_badge;
  view_.vip_badge = texts.vip_badge;
  view_.limited_text = texts.limited;
  view_.unlimited_text = texts.unlimited;
  view_.unlimited_offered = texts.unlimited_offered;
  view_.remote_hint = texts.remote_hint;
  // SelectLine only marks the option the advanced parameters already imply.
  const bool unlimited =
      texts.unlimited_offered && view_.fields.options.advanced.find("fm=1") != std::string::npos;
  // A line that does not offer the unlimited mode is shown as rate limited even when the
  // parameters hold "fm=1"; the parameters themselves are not edited here.
  view_.bandwidth_mode = unlimited ? kUnlimited : kRateLimited;
}

void MappingEditor::ApplyLine(const NodeRow* row, const LineAccount& account, bool show_editor) {
  {
    common::MutexLock lock(mutex_);
    // A null row empties the line, and MissingFields then reports it at the next submit.
    view_.fields.line = row != nullptr ? row->name : std::string();
    view_.line_pending = view_.fields.line.empty();
    ApplyLineLocked(row, account);
    if (show_editor) view_.page = EditorSubPage::kEditor;
  }
  Changed();
}

void MappingEditor::ShowPricesPending() {
  {
    common::MutexLock lock(mutex_);
    view_.limited_text = view_.unlimited_text = std::string(kPricesPending);
  }
  Changed();
}

void MappingEditor::RefreshLine(const NodeRow& row, const LineAccount& account) {
  {
    common::MutexLock lock(mutex_);
    // The user may have picked another line or protocol before the fresh prices came. Both are
    // compared, since otherwise the prices of one node would appear beside another.
    if (view_.fields.line.empty() || view_.fields.line != row.name ||
        view_.fields.protocol != row.protocol) {
      return;
    }
    ApplyLineLocked(&row, account);
  }
  Changed();
}

void MappingEditor::SetBandwidthMode(int mode, bool by_user) {
  {
    common::MutexLock lock(mutex_);
    // A mode other than kUnlimited counts as rate limited.
    view_.bandwidth_mode = mode == kUnlimited ? kUnlimited : kRateLimited;
    // When the program sets the mark, the parameters stay as they are, so the record and its
    // fingerprint do not change.
    if (by_user) {
      view_.fields.options.advanced =
          ApplyBandwidthMode(view_.fields.options.advanced, mode == kUnlimited);
    }
  }
  Changed();
}

app::Status MappingEditor::RandomRemotePort(std::string_view catalogue) {
  {
    // The lock is held from reading the line and protocol to storing the port, so the port belongs
    // to the line shown at that moment. A refusal returns with the old port kept and without a
    // notification.
    common::MutexLock lock(mutex_);
    const EditorFields& f = view_.fields;
    std::string port;
    if (app::Status drawn = RandomPortOf(catalogue, f.protocol, f.line, &port); !drawn) {
      return drawn;
    }
    view_.fields.remote_port = std::move(port);
  }
  Changed();
  return app::Status::Ok();
}

// Works in three steps: under the lock it checks the fields and copies what the request needs,
// then it calls send without the lock, then it locks again to note whether a reply is awaited.
// send may therefore take its time or call into the editor. Fields edited meanwhile do not alter
// the request, which is built from the copy.
SubmitOutcome MappingEditor::Submit(
    const std::function<bool(const std::string&, std::uint64_t)>& send) {
  SubmitOutcome outcome;
  bool add = true;
  bool restart = false;
  MappingRecord record;
  std::uint64_t opening = 0;
  {
    common::MutexLock lock(mutex_);
    // A closed page gives back the default outcome, with nothing sent and no notification.
    if (!view_.open) return outcome;
    opening = opening_;
    EditorFields& f = view_.fields;
    view_.marked = MissingFields(f);
    view_.focus.reset();
    if (!view_.marked.empty()) {
      // All the empty fields are marked, but the focus goes to the last of them: with line and
      // name both empty, it goes to the name.
      view_.focus = view_.marked.back();
      view_.tab = 0;
      view_.page = EditorSubPage::kEditor;
      outcome.kind = SubmitOutcome::Kind::kMissingFields;
      outcome.missing = view_.marked;
    } else if (!common::IsMappingName(f.name)) {
      view_.marked = {EditorField::kName};
      view_.focus = EditorField::kName;
      view_.tab = 0;
      view_.page = EditorSubPage::kEditor;
      outcome.kind = SubmitOutcome::Kind::kBadName;
    } else {
      // Trimmed before the record is built, so that the request and the fingerprint both take the
      // shortened text.
      f.options.advanced = TrimTrailingBlanks(f.options.advanced);
      record = RecordOf(f);
      const ChangeFingerprints now = Fingerprint(record);
      // Nothing differs from the opening, so the page closes as it would with the back button and
      // no request goes out.
      if (now == opened_) {
        view_.open = false;
        view_.exit = EditorExit::kPrevious;
        outcome.kind = SubmitOutcome::Kind::kUnchanged;
      } else {
        add = add_;
        // The whole fingerprint decides whether to send; its fields part alone decides whether an
        // amend asks for a restart. An add does not use the flag.
        restart = now.fields != opened_.fields;
        // RecordOf leaves the id empty, so the id of the opened row is put in here for the amend
        // request.
        record.nnid = view_.edited_nnid;
      }
    }
  }
  // These outcomes send nothing, but the marks, the focus or the open flag have changed, so the
  // listener is still called.
  if (outcome.kind == SubmitOutcome::Kind::kMissingFields ||
      outcome.kind == SubmitOutcome::Kind::kBadName ||
      outcome.kind == SubmitOutcome::Kind::kUnchanged) {
    Changed();
    return outcome;
  }
  outcome.request = add ? control::AddNatText(record) : control::AmendNatText(record, restart);
  // The number goes along so that the reply can later be matched through CloseOpening or Answered.
  const bool sent = send(outcome.request, opening);
  outcome.kind = sent ? SubmitOutcome::Kind::kSent : SubmitOutcome::Kind::kNotSent;
  {
    common::MutexLock lock(mutex_);
    // Reopened meanwhile: the new opening waits for nothing.
    if (opening == opening_) view_.awaiting_reply = sent;
  }
  Changed();
  return outcome;
}

}  // namespace portlyn::mapping
