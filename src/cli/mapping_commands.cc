#include "cli/mapping_commands.h"

#include <chrono>
#include <optional>

#include "cli/editor_commands.h"
#include "cli/output.h"
#include "common/keyed_store.h"
#include "mapping/mapping_list.h"
#include "mapping/run_state.h"

namespace portlyn::cli {
namespace {

using mapping::EditorFields;
using mapping::MappingList;
using mapping::SubmitOutcome;

// How long "add ... random" waits for the node catalogue.
constexpr auto kCatalogueWait = std::chrono::seconds(10);

MappingList* List(CommandContext& context) { return context.client.FindComponent<MappingList>(); }

std::string NoList() { return ErrorAnswer("the mapping list is not running"); }

std::optional<int> RowOf(const std::string& text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return static_cast<int>(common::TextToInt(text));
}

std::optional<bool> SwitchOf(const std::string& text) {
  if (text == "on" || text == "1" || text == "true" || text == "yes") return true;
  if (text == "off" || text == "0" || text == "false" || text == "no") return false;
  return std::nullopt;
}

std::string Answer(const SubmitOutcome& outcome) {
  switch (outcome.kind) {
    case SubmitOutcome::Kind::kSent:
      return OkAnswer("sent");
    case SubmitOutcome::Kind::kUnchanged:
      return OkAnswer("unchanged");
    case SubmitOutcome::Kind::kNotSent:
      return ErrorAnswer("not sent (see the notice)");
    case SubmitOutcome::Kind::kNotOpen:
      return ErrorAnswer("the editor is not open");
    case SubmitOutcome::Kind::kMissingFields: {
      std::string names;
      for (mapping::EditorField field : outcome.missing) {
        if (!names.empty()) names += ' ';
        names += mapping::FieldName(field);
      }
      return ErrorAnswer("missing " + names);
    }
  }
  return ErrorAnswer("unknown result");
}

void SetListMode(EditorFields* fields, bool white) {
  fields->options.white = white;
  fields->options.black = !white;
}

void SetRemote(EditorFields* fields, const std::string& remote) {
  if (fields->protocol == "HTTP") {
    fields->domain = remote;
  } else {
    fields->remote_port = remote;
  }
}

// "random" as the remote port: a port from the line's range in the catalogue,
// which opening the editor has just asked for.
std::optional<std::string> PickRandomPort(MappingList& list, std::uint64_t seen,
                                          const EditorFields& fields) {
  if (!list.WaitForCatalogue(seen, kCatalogueWait)) return ErrorAnswer("no node catalogue came");
  list.editor().SetFields(fields);
  if (!list.RandomRemotePort()) return ErrorAnswer("no random port (see the message)");
  return std::nullopt;
}

std::string RunList(CommandContext& context, const std::vector<std::string>&) {
  MappingList* list = List(context);
  if (list == nullptr) return NoList();
  const std::vector<mapping::MappingRecord> rows = list->table().Snapshot();
  std::string answer = OkAnswer(std::to_string(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const mapping::MappingRecord& r = rows[i];
    const std::string info = list->State(mapping::kNatInfo, r.nnid);
    const mapping::DisplayStatus shown = mapping::StatusOf(info);
    const bool address =
        shown.badge == mapping::Badge::kRunning && info.find(':') != std::string::npos;
    const std::string fields[] = {std::to_string(i),
                                  r.nnid,
                                  r.nat_name,
                                  r.protocol,
                                  r.n_ip + ":" + r.n_port,
                                  r.protocol == "HTTP" ? r.domain : r.w_port,
                                  r.server,
                                  std::string(shown.text),
                                  address ? info : std::string()};
    answer += '\n';
    for (std::size_t f = 0; f < std::size(fields); ++f) {
      if (f > 0) answer += '\t';
      answer += Escape(fields[f], true);
    }
  }
  return answer;
}

std::string RunAdd(CommandContext& context, const std::vector<std::string>& args) {
  MappingList* list = List(context);
  if (list == nullptr) return NoList();
  const std::uint64_t seen = list->catalogue_count();
  if (!list->OpenEditor(-1)) return ErrorAnswer("not sent (see the notice)");
  EditorFields fields = list->editor().fields();
  fields.name = args[0];
  fields.protocol = args[1];
  if (fields.protocol != "TCP" && fields.protocol != "UDP" && fields.protocol != "HTTP") {
    list->editor().Close();
    return ErrorAnswer("PROTOCOL is TCP, UDP or HTTP");
  }
  fields.local_ip = args[2];
  fields.local_port = args[3];
  fields.line = args[5];
  for (std::size_t i = 6; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "black" || option == "white") {
      SetListMode(&fields, option == "white");
    } else if (option == "compress") {
      fields.options.compress = true;
    } else if (option == "encrypt") {
      fields.options.encrypt = true;
    } else if (option == "noauto") {
      fields.options.auto_start = false;
    } else if (!option.empty() && option[0] == '-') {
      if (!fields.options.advanced.empty()) fields.options.advanced += ' ';
      fields.options.advanced += option;
    } else {
      list->editor().Close();
      return ErrorAnswer("unknown option " + option);
    }
  }
  if (fields.line == "auto") {
    if (auto error = PickLineAutomatically(*list, seen, &fields)) {
      list->editor().Close();
      return *error;
    }
  }
  if (args[4] == "random" && fields.protocol != "HTTP") {
    if (auto error = PickRandomPort(*list, seen, fields)) {
      list->editor().Close();
      return *error;
    }
  } else {
    SetRemote(&fields, args[4]);
    list->editor().SetFields(fields);
  }
  return Answer(list->SubmitMapping());
}

std::string RunEdit(CommandContext& context, const std::vector<std::string>& args) {
  MappingList* list = List(context);
  if (list == nullptr) return NoList();
  const std::optional<int> row = RowOf(args[0]);
  if (!row || !list->table().Row(*row)) return ErrorAnswer("no row " + args[0]);
  const std::uint64_t seen = list->catalogue_count();
  if (!list->OpenEditor(*row)) return ErrorAnswer("not sent (see the notice)");
  EditorFields fields = list->editor().fields();
  std::optional<bool> unlimited;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::size_t eq = args[i].find('=');
    if (eq == std::string::npos) {
      list->editor().Close();
      return ErrorAnswer("FIELD=VALUE expected: " + args[i]);
    }
    const std::string field = args[i].substr(0, eq);
    const std::string value = args[i].substr(eq + 1);
    const std::optional<bool> on = SwitchOf(value);
    bool ok = true;
    if (field == "name") {
      fields.name = value;
    } else if (field == "protocol") {
      ok = value == "TCP" || value == "UDP" || value == "HTTP";
      if (ok) fields.protocol = value;
    } else if (field == "ip") {
      fields.local_ip = value;
    } else if (field == "port") {
      fields.local_port = value;
    } else if (field == "remote") {
      SetRemote(&fields, value);
    } else if (field == "line") {
      fields.line = value;
    } else if (field == "advanced") {
      fields.options.advanced = value;
    } else if (field == "bandwidth") {
      ok = value == "limited" || value == "unlimited";
      if (ok) unlimited = value == "unlimited";
    } else if (field == "black" || field == "white") {
      ok = on.has_value();
      if (ok) SetListMode(&fields, (field == "white") == *on);
    } else if (field == "compress" || field == "encrypt" || field == "auto") {
      ok = on.has_value();
      if (ok) {
        bool& toggle = field == "compress"  ? fields.options.compress
                       : field == "encrypt" ? fields.options.encrypt
                                            : fields.options.auto_start;
        toggle = *on;
      }
    } else {
      list->editor().Close();
      return ErrorAnswer("unknown field " + field);
    }
    if (!ok) {
      list->editor().Close();
      return ErrorAnswer("bad value for " + field + ": " + value);
    }
  }
  if (fields.line == "auto") {
    if (auto error = PickLineAutomatically(*list, seen, &fields)) {
      list->editor().Close();
      return *error;
    }
  }
  list->editor().SetFields(fields);
  if (unlimited) list->editor().SetBandwidthMode(*unlimited);
  return Answer(list->SubmitMapping());
}

std::string RowCommand(CommandContext& context, const std::vector<std::string>& args, int code) {
  MappingList* list = List(context);
  if (list == nullptr) return NoList();
  const std::optional<int> row = RowOf(args[0]);
  if (!row || !list->RowAction(code, *row)) return ErrorAnswer("no row " + args[0]);
  return OkAnswer();
}

std::string RunStart(CommandContext& c, const std::vector<std::string>& a) {
  return RowCommand(c, a, mapping::kStart);
}
std::string RunStop(CommandContext& c, const std::vector<std::string>& a) {
  return RowCommand(c, a, mapping::kStop);
}
std::string RunRestart(CommandContext& c, const std::vector<std::string>& a) {
  return RowCommand(c, a, mapping::kRestart);
}
std::string RunDelete(CommandContext& c, const std::vector<std::string>& a) {
  return RowCommand(c, a, mapping::kDelete);
}
std::string RunCopy(CommandContext& c, const std::vector<std::string>& a) {
  return RowCommand(c, a, mapping::kCopyAddress);
}

constexpr Command kMappingCommands[] = {
    {"list", "list", 0, 0, &RunList, "lists the mappings with their status, one line each"},
    {"add", "add NAME PROTOCOL LOCAL_IP LOCAL_PORT REMOTE LINE [OPTION...]", 6, 64, &RunAdd,
     "asks the service to add a mapping, which starts by itself once added"},
    {"edit", "edit ROW FIELD=VALUE...", 2, 64, &RunEdit,
     "changes fields of the mapping at ROW; a running one restarts unless only its name changed"},
    {"start", "start ROW", 1, 1, &RunStart, "starts the mapping at ROW"},
    {"stop", "stop ROW", 1, 1, &RunStop, "stops the mapping at ROW"},
    {"restart", "restart ROW", 1, 1, &RunRestart,
     "stops the mapping at ROW and starts it again at once"},
    {"delete", "delete ROW", 1, 1, &RunDelete,
     "removes the mapping at ROW at the service, stopping it first"},
    {"copy", "copy ROW", 1, 1, &RunCopy, "gives the connect address of the mapping at ROW"},
};

}  // namespace

std::span<const Command> MappingCommands() { return kMappingCommands; }

}  // namespace portlyn::cli
