#include "mapping/mapping_editor.h"

#include "common/crypto.h"
#include "common/json_doc.h"
#include "common/keyed_store.h"
#include "control/mapping_commands.h"

namespace portlyn::mapping {

std::string_view FieldName(EditorField field) {
  switch (field) {
    case EditorField::kLine:
      return "LINE";
    case EditorField::kRemotePort:
      return "REMOTE";
    case EditorField::kDomain:
      return "DOMAIN";
    case EditorField::kName:
      return "NAME";
    case EditorField::kLocalIp:
      return "LOCAL_IP";
    case EditorField::kLocalPort:
      return "LOCAL_PORT";
  }
  return "";
}

MappingRecord RecordOf(const EditorFields& f) {
  MappingRecord r;
  r.nat_name = f.name;
  r.protocol = f.protocol;
  r.n_ip = f.local_ip;
  r.n_port = f.local_port;
  const bool http = f.protocol == "HTTP";
  r.w_port = http ? std::string() : f.remote_port;
  r.server = f.line;
  r.domain = http ? f.domain : std::string();
  r.setting = BuildOptionText(f.options);
  return r;
}

void MappingEditor::OpenNew() {
  std::lock_guard lock(mutex_);
  open_ = true;
  add_ = true;
  awaiting_ = false;
  nnid_.clear();
  name_at_open_.clear();
  fields_ = EditorFields{};
  fields_.name = "portlyn_" + common::RandomText(5);
  fields_.local_ip = "127.0.0.1";
  fields_.options = ReadOptionText("");
  marked_.clear();
  opened_ = Fingerprint(RecordOf(fields_));
}

void MappingEditor::OpenRow(const MappingRecord& row) {
  std::lock_guard lock(mutex_);
  open_ = true;
  add_ = false;
  awaiting_ = false;
  nnid_ = row.nnid;
  name_at_open_ = row.nat_name;
  fields_ = EditorFields{};
  fields_.name = row.nat_name;
  fields_.protocol = row.protocol == "UDP" || row.protocol == "HTTP" ? row.protocol : "TCP";
  fields_.local_ip = row.n_ip;
  fields_.local_port = row.n_port;
  fields_.remote_port = row.w_port;
  fields_.domain = row.domain;
  fields_.line = row.server;
  fields_.options = ReadOptionText(row.setting);
  marked_.clear();
  // Taken from the fields as the editor shows them, so that opening and submitting
  // at once changes nothing even when the stored text is not in the editor's form.
  opened_ = Fingerprint(RecordOf(fields_));
}

void MappingEditor::Close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  awaiting_ = false;
}

bool MappingEditor::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::string MappingEditor::title() const {
  std::lock_guard lock(mutex_);
  return std::string(add_ ? kTitleAdd : kTitleAmend);
}

std::string MappingEditor::edited_nnid() const {
  std::lock_guard lock(mutex_);
  return nnid_;
}

EditorFields MappingEditor::fields() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

void MappingEditor::SetFields(const EditorFields& fields) {
  std::lock_guard lock(mutex_);
  fields_ = fields;
}

std::vector<EditorField> MappingEditor::marked() const {
  std::lock_guard lock(mutex_);
  return marked_;
}

bool MappingEditor::awaiting_reply() const {
  std::lock_guard lock(mutex_);
  return awaiting_;
}

void MappingEditor::Answered() {
  std::lock_guard lock(mutex_);
  awaiting_ = false;
}

void MappingEditor::SetBandwidthMode(bool unlimited) {
  std::lock_guard lock(mutex_);
  fields_.options.advanced = ApplyBandwidthMode(fields_.options.advanced, unlimited);
}

bool MappingEditor::RandomRemotePort(std::string_view catalogue, std::string* message) {
  std::lock_guard lock(mutex_);
  if (fields_.line.empty()) {
    *message = std::string(kNoLine);
    return false;
  }
  common::JsonDoc doc;
  doc.Parse(catalogue);
  const std::int64_t count = common::TextToInt(doc.GetText("num"));
  std::string range;
  bool found = false;
  // The last node of the protocol with the line's name.
  for (std::int64_t i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    if (!doc.Has("server_" + n)) continue;
    if (doc.GetText("server_" + n) != fields_.line) continue;
    if (doc.GetText("protocol_" + n) != fields_.protocol) continue;
    range = doc.GetText("open_port_" + n);
    found = true;
  }
  if (!found) {
    *message = std::string(kLineMissingForRandom);
    return false;
  }
  const std::size_t dash = range.find('-');
  if (dash == std::string::npos || range.find('-', dash + 1) != std::string::npos) {
    *message = std::string(kBadPortRange);
    return false;
  }
  const auto low = static_cast<int>(common::TextToInt(range.substr(0, dash)));
  const auto high = static_cast<int>(common::TextToInt(range.substr(dash + 1)));
  fields_.remote_port = std::to_string(common::RandomInt(low, high));
  return true;
}

SubmitOutcome MappingEditor::Submit(const std::function<bool(const std::string&)>& send) {
  SubmitOutcome outcome;
  bool add = true;
  bool restart = false;
  MappingRecord record;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return outcome;
    const bool http = fields_.protocol == "HTTP";
    const std::pair<EditorField, const std::string*> checks[] = {
        {EditorField::kLine, &fields_.line},
        {http ? EditorField::kDomain : EditorField::kRemotePort,
         http ? &fields_.domain : &fields_.remote_port},
        {EditorField::kName, &fields_.name},
        {EditorField::kLocalIp, &fields_.local_ip},
        {EditorField::kLocalPort, &fields_.local_port},
    };
    marked_.clear();
    for (const auto& [field, text] : checks) {
      if (text->empty()) marked_.push_back(field);
    }
    if (!marked_.empty()) {
      outcome.kind = SubmitOutcome::Kind::kMissingFields;
      outcome.missing = marked_;
      return outcome;
    }
    fields_.options.advanced = TrimTrailingBlanks(fields_.options.advanced);
    record = RecordOf(fields_);
    const ChangeFingerprints now = Fingerprint(record);
    if (now == opened_) {
      open_ = false;
      outcome.kind = SubmitOutcome::Kind::kUnchanged;
      return outcome;
    }
    add = add_;
    restart = now.fields != opened_.fields;
    record.nnid = nnid_;
  }
  outcome.request = add ? control::AddNatText(record) : control::AmendNatText(record, restart);
  const bool sent = send(outcome.request);
  outcome.kind = sent ? SubmitOutcome::Kind::kSent : SubmitOutcome::Kind::kNotSent;
  std::lock_guard lock(mutex_);
  awaiting_ = sent;
  return outcome;
}

}  // namespace portlyn::mapping
