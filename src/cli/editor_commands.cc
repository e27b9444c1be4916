#include "cli/editor_commands.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "cli/output.h"
#include "common/keyed_store.h"
#include "mapping/local_probe.h"
#include "mapping/port_picker.h"
#include "mapping/run_state.h"

namespace portlyn::cli {
namespace {

using mapping::AccessLists;
using mapping::AccessListsView;
using mapping::AccessMode;
using mapping::MappingList;
using mapping::NodeCatalogue;
using mapping::NodePageView;

// How long a command waits for the service, the node or the probes.
constexpr auto kWait = std::chrono::seconds(30);
// The most bytes of a list read from a file or standard input.
constexpr std::size_t kMaxListInput = 256 * 1024;

MappingList* List(CommandContext& context) { return context.client.FindComponent<MappingList>(); }

std::string NoList() { return ErrorAnswer("the mapping list is not running"); }

bool IsProtocol(const std::string& text) {
  return text == "TCP" || text == "UDP" || text == "HTTP";
}

std::string BadProtocol() { return ErrorAnswer("PROTOCOL is TCP, UDP or HTTP"); }

// "ok " + head, then one line of tab-separated fields per row.
std::string Table(const std::string& head, const std::vector<std::vector<std::string>>& rows) {
  std::string answer = OkAnswer(head);
  for (const std::vector<std::string>& row : rows) {
    answer += '\n';
    for (std::size_t f = 0; f < row.size(); ++f) {
      if (f > 0) answer += '\t';
      answer += Escape(row[f], true);
    }
  }
  return answer;
}

std::optional<int> RowOf(const std::string& text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return static_cast<int>(common::TextToInt(text));
}

// The catalogue reply newer than `seen` (kept, or dropped while a build ran) and
// no build of a reply still running.
bool WaitForCatalogue(MappingList& list, std::uint64_t seen) {
  return list.WaitForCatalogue(seen, kWait) &&
         list.nodes().WaitUntil([](const NodePageView& v) { return !v.busy; }, kWait);
}

// Fresh lists of the protocol: the catalogue asked for anew and measured.
std::optional<std::string> MeasureLines(MappingList& list, const std::string& protocol) {
  NodeCatalogue& nodes = list.nodes();
  nodes.SetProtocol(protocol);
  const std::uint64_t builds = nodes.View().builds;
  const std::uint64_t seen = list.catalogue_count();
  if (!nodes.FetchNodeCatalogue()) return ErrorAnswer("not sent (see the notice)");
  if (!WaitForCatalogue(list, seen)) return ErrorAnswer("no node catalogue came");
  const NodePageView view = nodes.View();
  if (view.builds == builds || view.listed_protocol != protocol) {
    const std::uint64_t now = view.builds;
    nodes.Rebuild();
    if (!nodes.WaitUntil([&](const NodePageView& v) { return v.builds > now; }, kWait)) {
      return ErrorAnswer("the lines were not measured in time");
    }
  }
  return std::nullopt;
}

// The automatic pick on the kept catalogue for the protocol; the picked line.
std::optional<std::string> AutoPick(MappingList& list, const std::string& protocol,
                                    std::string* line) {
  NodeCatalogue& nodes = list.nodes();
  list.editor_page().SelectProtocol(protocol);
  const std::uint64_t picks = nodes.View().picks;
  if (!nodes.AutoPick()) return ErrorAnswer("busy: an automatic pick is running");
  if (!nodes.WaitUntil([&](const NodePageView& v) { return v.picks > picks; }, kWait)) {
    return ErrorAnswer("the automatic pick did not finish in time");
  }
  const NodePageView view = nodes.View();
  if (view.picked_line.empty()) {
    return ErrorAnswer(view.lists[static_cast<int>(mapping::NodeListKind::kAll)].empty()
                           ? mapping::kPickFailed
                           : "no line open to this account's level");
  }
  *line = view.picked_line;
  return std::nullopt;
}

std::vector<std::string> NodeFields(const mapping::NodeRow& r) {
  return {r.name,      r.latency,  r.open_port, r.natnum,          r.money,
          r.resources, r.star,     r.mbps,      r.buffer,          r.ip,
          r.port,      r.fm_price, r.flow_star, r.unlimited_price, r.domain_hint};
}

std::string RunLines(CommandContext& context, const std::vector<std::string>& args) {
  MappingList* list = List(context);
  if (list == nullptr) return NoList();
  if (!IsProtocol(args[0])) return BadProtocol();
  if (auto error = MeasureLines(*list, args[0])) return *error;
  const NodePageView view = list->nodes().View();
  std::vector<std::vector<std::string>> rows;
  for (const mapping::NodeRow& r : view.lists[static_cast<int>(mapping::NodeListKind::kAll)]) {
    rows.push_back(NodeFields(r));
  }
  return Table(std::to_string(rows.size()) + " " + view.summary, rows);
}

std::string RunAutoLine(CommandContext& context, const std::vector<std::string>& args) {
  MappingList* list = List(context);
  if (list == nullptr) return NoList();
  if (!IsProtocol(args[0])) return BadProtocol();
  const std::uint64_t seen = list->catalogue_count();
  list->nodes().SetProtocol(args[0]);
  if (!list->nodes().FetchNodeCatalogue()) return ErrorAnswer("not sent (see the notice)");
  if (!WaitForCatalogue(*list, seen)) return ErrorAnswer("no node catalogue came");
  std::string line;
  if (auto error = AutoPick(*list, args[0], &line)) return *error;
  return OkAnswer(Escape(line, false) + " " + list->nodes().View().picked_latency);
}

// Opens the editor on a row ("new": a new mapping) with the protocol, line and
// remote port given, once the node catalogue has come.
std::optional<std::string> OpenWith(MappingList& list, const std::vector<std::string>& args) {
  int row = -1;
  if (args[0] != "new") {
    const std::optional<int> number = RowOf(args[0]);
    if (!number || !list.table().Row(*number)) return ErrorAnswer("no row " + args[0]);
    row = *number;
  }
  if (!IsProtocol(args[1])) return BadProtocol();
  const std::uint64_t seen = list.catalogue_count();
  if (!list.OpenEditor(row)) return ErrorAnswer("not sent (see the notice)");
  if (!WaitForCatalogue(list, seen)) {
    list.editor().Close();
    return ErrorAnswer("no node catalogue came");
  }
  list.editor_page().SelectProtocol(args[1]);
  mapping::EditorFields fields = list.editor().fields();
  fields.line = args[2];
  if (args.size() > 3) fields.remote_port = args[3];
  list.editor().SetFields(fields);
  return std::nullopt;
}

std::string RunCheckPort(CommandContext& context, const std::vector<std::string>& args) {
  MappingList* list = List(context);
  if (list == nullptr) return NoList();
  if (auto error = OpenWith(*list, args)) return *error;
  mapping::EditorPage& page = list->editor_page();
  const std::uint64_t seen = page.LastPortCheck().count;
  const bool sent = page.CheckRemotePort();
  std::string answer;
  if (!sent) {
    answer = ErrorAnswer("not sent (see the message)");
  } else if (!page.WaitForPortCheck(seen, kWait)) {
    answer = ErrorAnswer("no answer came");
  } else {
    answer = OkAnswer(page.LastPortCheck().msg);
  }
  list->editor().Close();
  return answer;
}

std::string RunRandomPort(CommandContext& context, const std::vector<std::string>& args) {
  MappingList* list = List(context);
  if (list == nullptr) return NoList();
  const std::vector<std::string> open = {"new", args[0], args[1]};
  if (auto error = OpenWith(*list, open)) return *error;
  std::string message;
  const bool ok = list->editor().RandomRemotePort(list->catalogue(), &message);
  const std::string port = list->editor().fields().remote_port;
  list->editor().Close();
  return ok ? OkAnswer(port) : ErrorAnswer(message);
}

std::string RunTemplates(CommandContext& context, const std::vector<std::string>&) {
  MappingList* list = List(context);
  if (list == nullptr) return NoList();
  mapping::EditorPage& page = list->editor_page();
  const std::uint64_t seen = page.Templates().replies;
  if (!page.ShowTemplates()) return ErrorAnswer("not sent (see the notice)");
  if (!page.WaitForTemplates(seen, kWait)) return ErrorAnswer("no templates came");
  const mapping::TemplatePageView view = page.Templates();
  std::vector<std::vector<std::string>> rows;
  for (const mapping::TemplateRow& t : view.rows) {
    rows.push_back({t.name, t.protocol, t.local_ip, t.local_port, t.tip});
  }
  return Table(std::to_string(rows.size()) + " " + view.summary, rows);
}

std::string RunLocalProbe(CommandContext&, const std::vector<std::string>& args) {
  const std::optional<std::uint16_t> port = mapping::LocalPortOf(args[1]);
  if (!port) return ErrorAnswer(mapping::kBadLocalPort);
  const mapping::LocalProbeResult result = mapping::ProbeLocalService(args[0], *port);
  return result.up ? OkAnswer(result.ms + " " + result.text) : ErrorAnswer(result.text);
}

std::string RunPorts(CommandContext& context, const std::vector<std::string>& args) {
  MappingList* list = List(context);
  if (list == nullptr) return NoList();
  const std::string protocol = args.empty() ? "TCP" : args[0];
  if (!IsProtocol(protocol)) return BadProtocol();
  const std::string kind = protocol == "UDP" ? "UDP" : "TCP";
  const std::string process_info = list->process_info();
  std::vector<std::vector<std::string>> rows;
  for (const mapping::PickerRow& r : mapping::ListListeningPrograms(kind, process_info)) {
    rows.push_back({r.name, r.address, r.port, r.explanation});
  }
  std::string head =
      std::to_string(rows.size()) + " " + mapping::PickerSummary(protocol, rows.size());
  if (kind == "TCP") head += "，" + mapping::KnownProgramsText(process_info);
  return Table(head, rows);
}

// ---- acl ----

const mapping::AccessListView& ListIn(const AccessListsView& v, AccessMode mode) {
  return mode == AccessMode::kBlack ? v.black : v.white;
}

std::vector<std::string> Entries(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    const std::size_t at = text.find("\r\n");
    if (at != 0) entries.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 2);
  }
  return entries;
}

// Lines as a text box holds them: CR LF between them.
std::string BoxText(std::string_view text) {
  std::string box;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') box += '\r';
    box += c;
  }
  return box;
}

std::string NnidOfRow(MappingList& list, const std::string& row_text) {
  const std::optional<int> row = RowOf(row_text);
  return row ? list.table().NnidAt(*row) : std::string();
}

// The console's lists on the mapping: opened (both fetched) unless already open on
// it; with refresh, the one list fetched anew. Waits for the node's answers.
std::optional<std::string> FetchLists(MappingList& list, const std::string& nnid, AccessMode mode,
                                      bool refresh) {
  AccessLists& lists = list.access_lists();
  if (lists.View().nnid != nnid) {
    lists.Open(nnid);
  } else if (refresh && lists.FetchAccessList(mode) != AccessLists::Result::kSent) {
    return ErrorAnswer("not fetched (see the message)");
  }
  const bool done = lists.WaitUntil(
      [&](const AccessListsView& v) {
        return v.nnid == nnid && v.black.status != mapping::kListFetching &&
               v.white.status != mapping::kListFetching;
      },
      kWait);
  if (!done) return ErrorAnswer("the node did not answer");
  if (ListIn(lists.View(), mode).status.empty()) {
    return ErrorAnswer("not fetched: the mapping has no node link");
  }
  return std::nullopt;
}

std::string Save(MappingList& list, const std::string& nnid, AccessMode mode,
                 const std::string& text) {
  AccessLists& lists = list.access_lists();
  switch (lists.SaveAccessList(mode, BoxText(text))) {
    case AccessLists::Result::kUnchanged:
      return OkAnswer("unchanged " + ListIn(lists.View(), mode).status);
    case AccessLists::Result::kRefused:
      return ErrorAnswer("not saved (see the message)");
    case AccessLists::Result::kNotOpen:
      return ErrorAnswer("the console is not open");
    case AccessLists::Result::kSent:
      break;
  }
  const bool done = lists.WaitUntil(
      [&](const AccessListsView& v) {
        return v.nnid != nnid || ListIn(v, mode).status != mapping::kListSaving;
      },
      kWait);
  if (!done) return ErrorAnswer("the node did not answer");
  return OkAnswer("saved " + ListIn(lists.View(), mode).status);
}

std::string RunAcl(CommandContext& context, const std::vector<std::string>& args) {
  MappingList* list = List(context);
  if (list == nullptr) return NoList();
  if (args[1] != "black" && args[1] != "white") return ErrorAnswer("the list is black or white");
  const AccessMode mode = args[1] == "black" ? AccessMode::kBlack : AccessMode::kWhite;
  const bool set = args.size() == 4;
  if (args.size() == 3 || (set && args[2] != "set")) {
    return ErrorAnswer("usage: acl ROW black|white [set FILE|-]");
  }
  const std::string nnid = NnidOfRow(*list, args[0]);
  if (nnid.empty()) return ErrorAnswer("no row " + args[0]);
  if (auto error = FetchLists(*list, nnid, mode, !set)) return *error;
  if (!set) {
    const mapping::AccessListView shown = ListIn(list->access_lists().View(), mode);
    std::vector<std::vector<std::string>> rows;
    for (std::string& entry : Entries(shown.text)) rows.push_back({std::move(entry)});
    return Table(std::to_string(rows.size()) + " " + shown.status, rows);
  }
  if (args[3] != "-") {
    std::ifstream in(args[3], std::ios::binary);
    if (!in) return ErrorAnswer("cannot read " + args[3]);
    std::string text(kMaxListInput + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxListInput) return ErrorAnswer("the list is larger than 256 KiB");
    return Save(*list, nnid, mode, text);
  }
  // The list follows on standard input, up to a line holding only ".".
  auto text = std::make_shared<std::string>();
  context.input_sink = [list, nnid, mode, text](const std::string& line) -> std::string {
    std::string_view l = line;
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l == ".") return Save(*list, nnid, mode, *text);
    if (text->size() + l.size() + 1 > kMaxListInput) {
      text->clear();
      return ErrorAnswer("the list is larger than 256 KiB");
    }
    *text += l;
    *text += '\n';
    return std::string();
  };
  return std::string();
}

constexpr Command kEditorCommands[] = {
    {"lines", "lines PROTOCOL", 1, 1, &RunLines,
     "asks for the node catalogue and lists the lines of PROTOCOL with their measured latency, "
     "best first"},
    {"autoline", "autoline PROTOCOL", 1, 1, &RunAutoLine,
     "picks the fastest line of PROTOCOL that the account's level reaches"},
    {"checkport", "checkport ROW|new PROTOCOL LINE PORT", 4, 4, &RunCheckPort,
     "asks the service whether PORT is free on LINE for the mapping at ROW or a new one"},
    {"randomport", "randomport PROTOCOL LINE", 2, 2, &RunRandomPort,
     "gives a random remote port from the range of LINE"},
    {"templates", "templates", 0, 0, &RunTemplates, "lists the service's preset templates"},
    {"localprobe", "localprobe HOST PORT", 2, 2, &RunLocalProbe,
     "measures a TCP connect to the local service at HOST:PORT"},
    {"ports", "ports [PROTOCOL]", 0, 1, &RunPorts,
     "lists the programs of this machine listening on a port (UDP: bound UDP ports), explained "
     "by the service's known-process table"},
    {"acl", "acl ROW black|white [set FILE|-]", 2, 4, &RunAcl,
     "shows the black or white list of the running mapping at ROW as its node keeps it, or saves "
     "one from a file or from standard input up to a line holding only \".\""},
};

}  // namespace

std::span<const Command> EditorCommands() { return kEditorCommands; }

std::optional<std::string> PickLineAutomatically(MappingList& list, std::uint64_t seen,
                                                 mapping::EditorFields* fields) {
  if (!WaitForCatalogue(list, seen)) return ErrorAnswer("no node catalogue came");
  return AutoPick(list, fields->protocol, &fields->line);
}

}  // namespace portlyn::cli
