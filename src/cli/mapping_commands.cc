/*
 * Turns commands on the mapping list into the steps a user would take in the editor or on a table
 * row. Add and edit open the editor, fill its fields from the arguments, settle an automatic line
 * or random port, and submit; the outcome becomes the answer. The editor is shared state held by
 * the actions, so the order of the calls matters: the protocol decides where the remote value
 * goes, and the line has to be known before a random port is drawn. The row commands skip the
 * editor and pass an action code with the mapping's nnid.
 */
#include "cli/mapping_commands.h"

#include <chrono>
#include <optional>

#include "cli/editor_commands.h"
#include "cli/output.h"

namespace portlyn::cli {
namespace {

using app::EditorText;
using app::SubmitOutcome;

// How long "add ... random" waits for the node catalogue.
constexpr auto kCatalogueWait = std::chrono::seconds(10);

// Only these lower-case spellings count. Anything else, such as "ON" or an empty value, gives
// nullopt, so the caller can tell a bad value from a switch turned off.
std::optional<bool> SwitchOf(const std::string& text) {
  if (text == "on" || text == "1" || text == "true" || text == "yes") return true;
  if (text == "off" || text == "0" || text == "false" || text == "no") return false;
  return std::nullopt;
}

// Gives each outcome its own text, so a script can tell a mapping that was sent from one that
// needed no change. The return after the switch catches a kind outside the listed ones.
std::string Answer(const SubmitOutcome& outcome) {
  switch (outcome.kind) {
    case SubmitOutcome::Kind::kSent:
      return OkAnswer("sent");
    case SubmitOutcome::Kind::kUnchanged:
      return OkAnswer("unchanged");
    case SubmitOutcome::Kind::kNotSent:
      return ErrorAnswer("not sent (see the notice)");
    case SubmitOutcome::Kind::kBadName:
      return ErrorAnswer("bad NAME: 2 to 32 Chinese characters, letters, digits or _");
    case SubmitOutcome::Kind::kNotOpen:
      return ErrorAnswer("the editor is not open");
    case SubmitOutcome::Kind::kMissingFields: {
      std::string names;
      // Two missing fields come out on one line with a single space between their names.
      for (app::EditorField field : outcome.missing) {
        if (!names.empty()) names += ' ';
        names += app::FieldName(field);
      }
      return ErrorAnswer("missing " + names);
    }
  }
  return ErrorAnswer("unknown result");
}

// The remote port, or the domain of an HTTP mapping.
void TypeRemote(app::UserActions& actions, const std::string& remote) {
  // The protocol is read from the editor, not from the arguments, so it must be selected before
  // this is called.
  const bool http = actions.Editor().fields.protocol == app::Protocol::kHttp;
  actions.TypeEditorText(http ? EditorText::kDomain : EditorText::kRemotePort, remote);
}

// Closes the editor the command opened and gives the error answer.
std::string Abandon(app::UserActions& actions, std::string answer) {
  actions.CloseEditor();
  return answer;
}

std::string RunList(CommandContext& context, const std::vector<std::string>&) {
  // The lambda returns the rows by value, so the table is built from a copy taken in one read. The
  // index i becomes the ROW that the other commands take.
  const std::vector<app::CardRow> cards =
      context.actions.model().Read([](const app::Views& v) { return v.cards.rows; });
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const app::CardRow& c = cards[i];
    rows.push_back({std::to_string(i), c.nnid, c.name, std::string(app::ProtocolText(c.protocol)),
                    c.local_address, c.remote, c.line, c.status, c.connect_address});
  }
  return Table(std::to_string(rows.size()), rows);
}

std::string RunAdd(CommandContext& context, const std::vector<std::string>& args) {
  app::UserActions& a = context.actions;
  // Read before the editor opens, because opening it asks for a new catalogue. Read afterwards,
  // the number could already include that reply, and the waits below would look for one more.
  const std::uint64_t seen = a.CatalogueCount();
  // An empty nnid opens the editor for a new mapping; edit passes the nnid of an existing one.
  if (!a.OpenEditor({})) return ErrorAnswer("not sent (see the notice)");
  const std::optional<app::Protocol> protocol = app::ParseProtocol(args[1]);
  if (!protocol) return Abandon(a, ErrorAnswer("PROTOCOL is TCP, UDP or HTTP"));
  a.SelectProtocol(*protocol);
  a.TypeEditorText(EditorText::kName, args[0]);
  a.TypeEditorText(EditorText::kLocalIp, args[2]);
  a.TypeEditorText(EditorText::kLocalPort, args[3]);
  a.TypeEditorText(EditorText::kLine, args[5]);
  // Options are appended to the text the editor already holds, so nothing there is lost. With an
  // empty text, "-x" and "-y" become "-x -y".
  std::string advanced = a.Editor().fields.options.advanced;
  // Indexes 0 to 5 are the fixed arguments, which the minimum of 6 in the command table
  // guarantees; options start at 6.
  for (std::size_t i = 6; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "black" || option == "white") {
      a.SetAccessMode(option == "white" ? app::AccessMode::kWhite : app::AccessMode::kBlack);
    } else if (option == "compress") {
      a.SetEditorToggle(app::EditorToggle::kCompress, true);
    } else if (option == "encrypt") {
      a.SetEditorToggle(app::EditorToggle::kEncrypt, true);
    } else if (option == "noauto") {
      // This toggle is phrased the other way round: "noauto" turns kAutoStart off, while the words
      // above turn theirs on.
      a.SetEditorToggle(app::EditorToggle::kAutoStart, false);
    } else if (!option.empty() && option[0] == '-') {
      if (!advanced.empty()) advanced += ' ';
      advanced += option;
    } else {
      return Abandon(a, ErrorAnswer("unknown option " + option));
    }
  }
  a.TypeEditorText(EditorText::kAdvanced, advanced);
  // The word "auto" was typed into the line field above and is replaced here by the picked line.
  // This has to come before the random port, which is drawn from the range of the chosen line.
  if (args[5] == "auto") {
    std::string line;
    if (auto error = PickLineAutomatically(a, seen, *protocol, &line)) return Abandon(a, *error);
    a.TypeEditorText(EditorText::kLine, line);
  }
  // For HTTP "random" has no special meaning: it takes the other branch and is typed as the
  // domain.
  if (args[4] == "random" && *protocol != app::Protocol::kHttp) {
    // A port from the line's range in the catalogue that opening the editor asked for.
    if (!a.WaitForCatalogue(seen, kCatalogueWait)) {
      return Abandon(a, ErrorAnswer("no node catalogue came"));
    }
    if (!a.RandomRemotePort(true)) {
      return Abandon(a, ErrorAnswer("no random port (see the message)"));
    }
  } else {
    TypeRemote(a, args[4]);
  }
  return Answer(a.SubmitMapping());
}

std::string RunEdit(CommandContext& context, const std::vector<std::string>& args) {
  app::UserActions& a = context.actions;
  // The row number is resolved once, before the editor opens; from here on the mapping is known by
  // its nnid, not by its place in the table.
  const std::string nnid = NnidAtRow(context, args[0]);
  if (nnid.empty()) return ErrorAnswer("no row " + args[0]);
  const std::uint64_t seen = a.CatalogueCount();
  if (!a.OpenEditor(nnid)) return ErrorAnswer("not sent (see the notice)");
  // Stays empty when no bandwidth field is given, so that the mode is then left alone; false means
  // "limited" was asked for.
  std::optional<bool> unlimited;
  bool auto_line = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Splits at the first '=', so the value may contain more of them: "advanced=a=b" gives the
    // field "advanced" and the value "a=b". "name=" is accepted here with an empty value.
    const std::size_t eq = args[i].find('=');
    if (eq == std::string::npos) return Abandon(a, ErrorAnswer("FIELD=VALUE expected: " + args[i]));
    const std::string field = args[i].substr(0, eq);
    const std::string value = args[i].substr(eq + 1);
    const std::optional<bool> on = SwitchOf(value);
    bool ok = true;
    if (field == "name") {
      a.TypeEditorText(EditorText::kName, value);
    } else if (field == "protocol") {
      const std::optional<app::Protocol> protocol = app::ParseProtocol(value);
      ok = protocol.has_value();
      if (ok) a.SelectProtocol(*protocol);
    } else if (field == "ip") {
      a.TypeEditorText(EditorText::kLocalIp, value);
    } else if (field == "port") {
      a.TypeEditorText(EditorText::kLocalPort, value);
    } else if (field == "remote") {
      // Arguments apply from left to right, so the value goes to the field that fits the protocol
      // held at this moment: "protocol=HTTP" has to stand before "remote=..." to make it a domain.
      TypeRemote(a, value);
    } else if (field == "line") {
      a.TypeEditorText(EditorText::kLine, value);
      // Assigned rather than only set, so the last line field decides: "line=auto" followed by
      // another line leaves no automatic pick.
      auto_line = value == "auto";
    } else if (field == "advanced") {
      a.TypeEditorText(EditorText::kAdvanced, value);
    } else if (field == "bandwidth") {
      ok = value == "limited" || value == "unlimited";
      if (ok) unlimited = value == "unlimited";
    } else if (field == "black" || field == "white") {
      ok = on.has_value();
      if (ok) {
        // One comparison covers four cases: white=on and black=off choose the white list,
        // white=off and black=on the black list. Neither word can switch both lists off.
        a.SetAccessMode((field == "white") == *on ? app::AccessMode::kWhite
                                                  : app::AccessMode::kBlack);
      }
    } else if (field == "compress" || field == "encrypt" || field == "auto") {
      ok = on.has_value();
      if (ok) {
        a.SetEditorToggle(field == "compress"  ? app::EditorToggle::kCompress
                          : field == "encrypt" ? app::EditorToggle::kEncrypt
                                               : app::EditorToggle::kAutoStart,
                          *on);
      }
    } else {
      return Abandon(a, ErrorAnswer("unknown field " + field));
    }
    // Nothing is submitted before the loop ends, so one bad value discards the fields typed before
    // it along with the editor.
    if (!ok) return Abandon(a, ErrorAnswer("bad value for " + field + ": " + value));
  }
  // Waits until all arguments are read, so the pick uses the final protocol even when "protocol="
  // follows "line=auto".
  if (auto_line) {
    std::string line;
    const app::Protocol protocol = a.Editor().fields.protocol;
    if (auto error = PickLineAutomatically(a, seen, protocol, &line)) return Abandon(a, *error);
    a.TypeEditorText(EditorText::kLine, line);
  }
  // Applied after the line is settled, wherever the bandwidth field stood among the arguments.
  if (unlimited) a.SetBandwidthMode(*unlimited ? app::kUnlimited : app::kRateLimited);
  return Answer(a.SubmitMapping());
}

std::string RowCommand(CommandContext& context, const std::vector<std::string>& args, int code) {
  const std::string nnid = NnidAtRow(context, args[0]);
  // The empty check comes first, so RowAction is not called without an nnid. A false result from
  // it gives the same answer as a row that does not exist.
  if (nnid.empty() || !context.actions.RowAction(code, nnid)) {
    return ErrorAnswer("no row " + args[0]);
  }
  return OkAnswer();
}

std::string RunStart(CommandContext& c, const std::vector<std::string>& a) {
  return RowCommand(c, a, app::kStart);
}
std::string RunStop(CommandContext& c, const std::vector<std::string>& a) {
  return RowCommand(c, a, app::kStop);
}
std::string RunRestart(CommandContext& c, const std::vector<std::string>& a) {
  return RowCommand(c, a, app::kRestart);
}
std::string RunDelete(CommandContext& c, const std::vector<std::string>& a) {
  return RowCommand(c, a, app::kDelete);
}
std::string RunCopy(CommandContext& c, const std::vector<std::string>& a) {
  return RowCommand(c, a, app::kCopyAddress);
}

// The two numbers are the fewest and the most arguments after the command's name. The handlers
// index args relying on the minimum, so lowering one needs a check in its handler.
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
