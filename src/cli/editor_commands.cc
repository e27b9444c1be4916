/*
 * Drives the mapping editor, the node page, the templates and the access lists from the command
 * line, turning actions that answer later into commands that block for one answer. The usual
 * pattern is to read a counter, start the action, and wait until the counter has moved on, so a
 * reply that arrives before the wait begins is not lost. The helpers returning an optional string
 * give the error answer, and nullopt means success. Commands that open the editor go through
 * OpenWith and must close it again, while acl works through FetchLists and Save on the access
 * lists view.
 */
#include "cli/editor_commands.h"

#include <fstream>
#include <memory>
#include <vector>

#include "cli/output.h"

namespace portlyn::cli {
namespace {

using app::AccessListsView;
using app::AccessMode;
using app::NodePageView;

// How long a command waits for the service, the node or the probes.
constexpr auto kWait = std::chrono::seconds(30);
// The most bytes of a list read from a file or standard input.
constexpr std::size_t kMaxListInput = 256 * 1024;

std::string BadProtocol() { return ErrorAnswer("PROTOCOL is TCP, UDP or HTTP"); }

// Fresh lists of the protocol: the catalogue asked for anew and measured.
std::optional<std::string> MeasureLines(app::UserActions& a, app::Protocol protocol) {
  // The protocol is set before the build count is read, and both counts are read before the fetch,
  // so what the fetch brings is measured against the state just before it.
  a.SetNodeProtocol(protocol);
  const std::uint64_t builds = a.NodePage().builds;
  const std::uint64_t seen = a.CatalogueCount();
  if (!a.FetchNodeCatalogue()) return ErrorAnswer("not sent (see the notice)");
  if (!a.WaitForCatalogue(seen, kWait)) return ErrorAnswer("no node catalogue came");
  const NodePageView view = a.NodePage();
  // The catalogue's arrival may or may not have led to a new build for this protocol. If builds
  // was 4 and is now 5 with the right listed_protocol, the lists are ready; if it is still 4, or
  // the build was for another protocol, a rebuild is asked for.
  if (view.builds == builds || view.listed_protocol != protocol) {
    // Counts from the view just read and not from builds: if a build for another protocol took the
    // count from 4 to 5, waiting for more than 4 would end at once with the wrong lists.
    const std::uint64_t now = view.builds;
    a.RebuildNodes();
    if (!a.WaitForNodePage([&](const NodePageView& v) { return v.builds > now; }, kWait)) {
      return ErrorAnswer("the lines were not measured in time");
    }
  }
  return std::nullopt;
}

// The automatic pick on the kept catalogue for the protocol; the picked line.
std::optional<std::string> AutoPick(app::UserActions& a, app::Protocol protocol,
                                    std::string* line) {
  a.SelectProtocol(protocol);
  // Read before the pick is started, so the wait below ends on this pick and not on one that
  // finished earlier.
  const std::uint64_t picks = a.NodePage().picks;
  if (!a.AutoPick()) return ErrorAnswer("busy: an automatic pick is running");
  if (!a.WaitForNodePage([&](const NodePageView& v) { return v.picks > picks; }, kWait)) {
    return ErrorAnswer("the automatic pick did not finish in time");
  }
  const NodePageView view = a.NodePage();
  // A finished pick need not have found a line. The failure text from the view is passed on when
  // there is one, and *line is written on success alone.
  if (view.picked_line.empty()) {
    return ErrorAnswer(view.pick_failure.empty() ? "no line open to this account's level"
                                                 : view.pick_failure);
  }
  *line = view.picked_line;
  return std::nullopt;
}

// The order here is the order of the 15 columns in the output of lines. The rows carry no labels,
// so moving a field changes what a reader of the output takes it for.
std::vector<std::string> NodeFields(const app::NodeRow& r) {
  return {r.name,      r.latency,  r.open_port, r.natnum,          r.money,
          r.resources, r.star,     r.mbps,      r.buffer,          r.ip,
          r.port,      r.fm_price, r.flow_star, r.unlimited_price, r.domain_hint};
}

std::string RunLines(CommandContext& context, const std::vector<std::string>& args) {
  const std::optional<app::Protocol> protocol = app::ParseProtocol(args[0]);
  if (!protocol) return BadProtocol();
  if (auto error = MeasureLines(context.actions, *protocol)) return *error;
  const NodePageView view = context.actions.NodePage();
  std::vector<std::vector<std::string>> rows;
  for (const app::NodeRow& r : view.lists[static_cast<int>(app::NodeListKind::kAll)]) {
    rows.push_back(NodeFields(r));
  }
  // The head starts with the number of rows, so a reader knows how many lines follow the first.
  return Table(std::to_string(rows.size()) + " " + view.summary, rows);
}

std::string RunAutoLine(CommandContext& context, const std::vector<std::string>& args) {
  app::UserActions& a = context.actions;
  const std::optional<app::Protocol> protocol = app::ParseProtocol(args[0]);
  if (!protocol) return BadProtocol();
  // Taken before the fetch. Taken after it, a catalogue that came quickly would already be
  // counted, and the wait would run its 30 seconds for another one.
  const std::uint64_t seen = a.CatalogueCount();
  a.SetNodeProtocol(*protocol);
  if (!a.FetchNodeCatalogue()) return ErrorAnswer("not sent (see the notice)");
  if (!a.WaitForCatalogue(seen, kWait)) return ErrorAnswer("no node catalogue came");
  std::string line;
  if (auto error = AutoPick(a, *protocol, &line)) return *error;
  return OkAnswer(Escape(line, false) + " " + a.NodePage().picked_latency);
}

// Opens the editor on a row ("new": a new mapping) with the protocol, line and
// remote port given, once the node catalogue has come.
std::optional<std::string> OpenWith(CommandContext& context, const std::vector<std::string>& args) {
  // Expects args as row, protocol, line and, if there is one, port. On success the editor is left
  // open and the caller has to close it; the caller need not do so after an error.
  app::UserActions& a = context.actions;
  std::string nnid;
  if (args[0] != "new") {
    nnid = NnidAtRow(context, args[0]);
    // An empty nnid is what OpenEditor gets for a new mapping, so a row that does not exist has to
    // stop here. Otherwise a mistyped row would open the editor on a new mapping.
    if (nnid.empty()) return ErrorAnswer("no row " + args[0]);
  }
  const std::optional<app::Protocol> protocol = app::ParseProtocol(args[1]);
  if (!protocol) return BadProtocol();
  const std::uint64_t seen = a.CatalogueCount();
  if (!a.OpenEditor(nnid)) return ErrorAnswer("not sent (see the notice)");
  if (!a.WaitForCatalogue(seen, kWait)) {
    // The editor is already open at this point, and callers return at once on an error, so it is
    // closed here.
    a.CloseEditor();
    return ErrorAnswer("no node catalogue came");
  }
  a.SelectProtocol(*protocol);
  a.TypeEditorText(app::EditorText::kLine, args[2]);
  // randomport passes three arguments and leaves the remote port as the editor opened with it.
  if (args.size() > 3) a.TypeEditorText(app::EditorText::kRemotePort, args[3]);
  return std::nullopt;
}

std::string RunCheckPort(CommandContext& context, const std::vector<std::string>& args) {
  app::UserActions& a = context.actions;
  if (auto error = OpenWith(context, args)) return *error;
  // Read after OpenWith and before the check starts, so an answer to an earlier check does not end
  // the wait.
  const std::uint64_t seen = a.LastPortCheck().count;
  // Every outcome from here on is gathered in answer instead of returned, so that the one
  // CloseEditor call below runs for all of them.
  std::string answer;
  if (!a.CheckRemotePort()) {
    answer = ErrorAnswer("not sent (see the message)");
  } else if (!a.WaitForPortCheck(seen, kWait)) {
    answer = ErrorAnswer("no answer came");
  } else {
    // An ok answer means that the service replied; what it said about the port is in the message.
    answer = OkAnswer(a.LastPortCheck().msg);
  }
  a.CloseEditor();
  return answer;
}

std::string RunRandomPort(CommandContext& context, const std::vector<std::string>& args) {
  app::UserActions& a = context.actions;
  // Puts "new" in front to match the argument order of OpenWith: "randomport TCP LINE" becomes
  // "new TCP LINE".
  if (auto error = OpenWith(context, {"new", args[0], args[1]})) return *error;
  const app::Status status = a.RandomRemotePort(false);
  // The port is read from the editor's fields, so this has to come before CloseEditor.
  const std::string port = a.Editor().fields.remote_port;
  a.CloseEditor();
  return status ? OkAnswer(port) : ErrorAnswer(status.text());
}

std::string RunTemplates(CommandContext& context, const std::vector<std::string>&) {
  app::UserActions& a = context.actions;
  // The number of replies so far, read before the request, lets the wait tell the new reply from
  // templates that were already there.
  const std::uint64_t seen = a.Templates().replies;
  if (!a.ShowTemplates()) return ErrorAnswer("not sent (see the notice)");
  if (!a.WaitForTemplates(seen, kWait)) return ErrorAnswer("no templates came");
  const app::TemplatePageView view = a.Templates();
  std::vector<std::vector<std::string>> rows;
  for (const app::TemplateRow& t : view.rows) {
    rows.push_back(
        {t.name, std::string(app::ProtocolText(t.protocol)), t.local_ip, t.local_port, t.tip});
  }
  return Table(std::to_string(rows.size()) + " " + view.summary, rows);
}

std::string RunLocalProbe(CommandContext& context, const std::vector<std::string>& args) {
  const app::LocalProbeAnswer result = context.actions.MeasureLocalService(args[0], args[1]);
  return result.up ? OkAnswer(result.ms + " " + result.text) : ErrorAnswer(result.text);
}

std::string RunPorts(CommandContext& context, const std::vector<std::string>& args) {
  // Without an argument the protocol is TCP. An argument that does not parse gives an empty
  // optional and ends in the same error as elsewhere.
  const std::optional<app::Protocol> protocol =
      args.empty() ? app::Protocol::kTcp : app::ParseProtocol(args[0]);
  if (!protocol) return BadProtocol();
  std::string summary;
  std::vector<std::vector<std::string>> rows;
  for (const app::PickerRow& r : context.actions.ListeningPrograms(*protocol, &summary)) {
    rows.push_back({r.name, r.address, r.port, r.explanation});
  }
  return Table(std::to_string(rows.size()) + " " + summary, rows);
}

// ---- acl ----

const app::AccessListView& ListIn(const AccessListsView& v, AccessMode mode) {
  // The reference lives no longer than v. Callers that pass the result of AccessLists() directly
  // therefore copy the list, or use its status, within the same statement.
  return mode == AccessMode::kBlack ? v.black : v.white;
}

// Empty lines are skipped, so "a", CR LF, CR LF, "b" gives the two entries "a" and "b". Entries
// are copies and do not depend on text afterwards.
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
  // Drops each CR and writes a new one before each LF, so input with LF alone and input with CR LF
  // give the same box text and no CR is doubled.
  std::string box;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') box += '\r';
    box += c;
  }
  return box;
}

// The console's lists on the mapping: opened (both fetched) unless already open on
// it; with refresh, the one list fetched anew. Waits for the node's answers.
std::optional<std::string> FetchLists(app::UserActions& a, const std::string& nnid, AccessMode mode,
                                      bool refresh) {
  // Three cases: another mapping, or none, is open and the console is opened on nnid; the same one
  // is open and refresh asks for the one list again; or the same one is open without refresh and
  // nothing new is requested.
  if (a.AccessLists().nnid != nnid) {
    a.OpenAccessLists(nnid);
  } else if (refresh && a.FetchAccessList(mode) != app::ListResult::kSent) {
    return ErrorAnswer("not fetched (see the message)");
  }
  const bool done = a.WaitForAccessLists(
      [&](const AccessListsView& v) {
        // Both lists have to be at rest, even though the command is about one of them. Comparing
        // nnid keeps the view of another mapping from ending the wait.
        return v.nnid == nnid && !v.black.fetching && !v.white.fetching;
      },
      kWait);
  if (!done) return ErrorAnswer("the node did not answer");
  const app::AccessListView list = ListIn(a.AccessLists(), mode);
  if (!list.failure.empty()) return ErrorAnswer("not fetched: " + list.failure);
  // With no fetch running and no failure given, an empty status is the sign that nothing was
  // fetched at all.
  if (list.status.empty()) return ErrorAnswer("not fetched: the mapping has no node link");
  return std::nullopt;
}

// The list as the node keeps it after the save of text.
std::string Save(app::UserActions& a, const std::string& nnid, AccessMode mode,
                 const std::string& text) {
  if (auto error = FetchLists(a, nnid, mode, false)) return *error;
  // kSent says no more than that the save is on its way, so it alone leaves the switch to wait for
  // the node; the other results are final and answer here.
  switch (a.SaveAccessList(mode, BoxText(text))) {
    case app::ListResult::kUnchanged:
      return OkAnswer("unchanged " + ListIn(a.AccessLists(), mode).status);
    case app::ListResult::kRefused:
      return ErrorAnswer("not saved (see the message)");
    case app::ListResult::kNotOpen:
      return ErrorAnswer("the console is not open");
    case app::ListResult::kSent:
      break;
  }
  const bool done = a.WaitForAccessLists(
      [&](const AccessListsView& v) { return v.nnid != nnid || !ListIn(v, mode).saving; }, kWait);
  if (!done) return ErrorAnswer("the node did not answer");
  const app::AccessListView list = ListIn(a.AccessLists(), mode);
  if (!list.failure.empty()) return ErrorAnswer("not saved: " + list.failure);
  return OkAnswer("saved " + list.status);
}

std::string RunAcl(CommandContext& context, const std::vector<std::string>& args) {
  app::UserActions& a = context.actions;
  if (args[1] != "black" && args[1] != "white") return ErrorAnswer("the list is black or white");
  const AccessMode mode = args[1] == "black" ? AccessMode::kBlack : AccessMode::kWhite;
  const bool set = args.size() == 4;
  // The table allows 2 to 4 arguments, but 3 fits neither form: "acl 0 black set" lacks its
  // source.
  if (args.size() == 3 || (set && args[2] != "set")) {
    return ErrorAnswer("usage: acl ROW black|white [set FILE|-]");
  }
  const std::string nnid = NnidAtRow(context, args[0]);
  if (set && args[3] == "-") {
    // The list follows on standard input up to a line holding only "."; the one
    // answer comes after it, whatever the row, so no line of the list is ever taken
    // for a command.
    const std::string row = args[0];
    // The callback runs after RunAcl has returned, so nnid, row and mode are captured by value.
    // Only the UserActions object is held by reference, and it has to outlive the input block.
    ReadInputBlock(context, kMaxListInput,
                   [&a, nnid, row, mode](const std::optional<std::string>& text) {
                     // The size in this text has to be kept in step with kMaxListInput, 256 * 1024
                     // bytes.
                     if (!text) return ErrorAnswer("the list is larger than 256 KiB");
                     if (nnid.empty()) return ErrorAnswer("no row " + row);
                     return Save(a, nnid, mode, *text);
                   });
    // An empty string means no answer yet; the callback gives the command's one answer when the
    // block ends.
    return std::string();
  }
  if (nnid.empty()) return ErrorAnswer("no row " + args[0]);
  if (!set) {
    // Showing asks for a refresh, so the rows come from the node now and not from lists fetched by
    // an earlier command. Save passes false, as it is about to replace the list.
    if (auto error = FetchLists(a, nnid, mode, true)) return *error;
    const app::AccessListView shown = ListIn(a.AccessLists(), mode);
    std::vector<std::vector<std::string>> rows;
    for (std::string& entry : Entries(shown.text)) rows.push_back({std::move(entry)});
    return Table(std::to_string(rows.size()) + " " + shown.status, rows);
  }
  std::string error;
  const std::optional<std::string> text = ReadFileText(args[3], kMaxListInput, &error);
  // ReadFileText has already put a whole answer line in error, so it is returned without another
  // ErrorAnswer around it.
  if (!text) return error;
  return Save(a, nnid, mode, *text);
}

// Handlers index args by these bounds. Where the bounds cannot express the rule, as with acl, the
// handler checks the rest itself.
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

// Requests nothing itself. The caller reads seen from CatalogueCount before starting whatever
// brings the catalogue, and a value read too late makes this wait for a further one. As with the
// helpers above, nullopt means success and *line holds the pick.
std::optional<std::string> PickLineAutomatically(app::UserActions& actions, std::uint64_t seen,
                                                 app::Protocol protocol, std::string* line) {
  if (!actions.WaitForCatalogue(seen, kWait)) return ErrorAnswer("no node catalogue came");
  return AutoPick(actions, protocol, line);
}

}  // namespace portlyn::cli
