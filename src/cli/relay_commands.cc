/*
 * Answers the commands on a running mapping by turning the typed row into a mapping id and calling
 * UserActions with it. Find comes first in each command, and its error text, when set, is returned
 * as the whole answer. A row can exist while its mapping is stopped, so the action's own failure
 * is reported separately through NotRunning. Both disconnect commands share KickAnswer, which
 * turns the refusal reason into text.
 */
#include "cli/relay_commands.h"

#include <optional>

#include "cli/output.h"
#include "common/json_doc.h"

namespace portlyn::cli {
namespace {

// The mapping id at a row, or the error answer.
struct Row {
  std::string nnid;
  std::string error;
};

Row Find(const CommandContext& context, const std::string& row_text) {
  Row r{NnidAtRow(context, row_text), {}};
  // An empty id is the sign of a missing row. Exactly one of nnid and error is filled, so callers
  // need to test only error.
  if (r.nnid.empty()) r.error = ErrorAnswer("no row " + row_text);
  return r;
}

std::string NotRunning(const std::string& row_text) {
  return ErrorAnswer("row " + row_text + " is not running");
}

std::string RunVisitors(CommandContext& context, const std::vector<std::string>& args) {
  const Row r = Find(context, args[0]);
  if (!r.error.empty()) return r.error;
  std::vector<app::VisitorView> visitors;
  if (!context.actions.Visitors(r.nnid, &visitors)) return NotRunning(args[0]);
  std::vector<std::vector<std::string>> rows;
  for (const app::VisitorView& v : visitors) {
    rows.push_back({std::to_string(v.id), v.address, v.region, v.online, v.received, v.sent});
  }
  // The heading is the visitor count, so a running mapping without visitors answers 0 and no rows,
  // unlike a stopped one, which is an error.
  return Table(std::to_string(rows.size()), rows);
}

// The console's disconnect commands: their question and their answer come as
// "ask" and "inform" lines with the console's texts.
std::string KickAnswer(const app::Status& status, const std::vector<std::string>& args) {
  // args[1] exists only for kick, so kNoSuchVisitor must remain a refusal of KickVisitor and not
  // of KickAll.
  switch (status.why()) {
    case app::Refusal::kNone:
      return OkAnswer();
    case app::Refusal::kNotRunning:
      return NotRunning(args[0]);
    case app::Refusal::kNoSuchVisitor:
      return ErrorAnswer("no visitor " + args[1]);
    default:
      return ErrorAnswer("not disconnected");
  }
}

std::string RunKick(CommandContext& context, const std::vector<std::string>& args) {
  const Row r = Find(context, args[0]);
  if (!r.error.empty()) return r.error;
  const std::optional<std::uint64_t> id = NumberOf(args[1], 19);
  // Text that is no acceptable number gets the same answer as an unknown visitor. The test is for
  // a missing value, so an id of 0 still goes on to KickVisitor.
  if (!id) return ErrorAnswer("no visitor " + args[1]);
  return KickAnswer(context.actions.KickVisitor(r.nnid, *id), args);
}

std::string RunKickAll(CommandContext& context, const std::vector<std::string>& args) {
  const Row r = Find(context, args[0]);
  if (!r.error.empty()) return r.error;
  return KickAnswer(context.actions.KickAll(r.nnid), args);
}

std::string RunStats(CommandContext& context, const std::vector<std::string>& args) {
  const Row r = Find(context, args[0]);
  if (!r.error.empty()) return r.error;
  app::MappingFigures s;
  // The speed is the growth since this front end's previous `stats` of the mapping.
  if (!context.actions.Figures(r.nnid, "cli stats", &s)) return NotRunning(args[0]);
  common::JsonDoc doc;
  // Numbers are set as text too, so a script finds strings throughout. traffic_bytes gives the
  // plain byte total beside the display form in traffic.
  doc.SetText("online", std::to_string(s.online));
  doc.SetText("connections", s.connections);
  doc.SetText("traffic", s.traffic);
  doc.SetText("traffic_bytes", std::to_string(s.total_bytes));
  doc.SetText("speed", s.speed);
  doc.SetText("running_time", s.running_time);
  doc.SetText("requests", s.requests);
  doc.SetText("turned_away", s.turned_away);
  doc.SetText("compression", s.compression);
  doc.SetText("encryption", s.encryption);
  return OkAnswer(ReadableJson(doc.Serialise()));  // JSON holds no line break
}

// The runners index args without checking its size, so the minimum in each row must cover the
// highest index used: 2 for kick, 1 for the others.
constexpr Command kRelayCommands[] = {
    {"visitors", "visitors ROW", 1, 1, &RunVisitors,
     "lists the visitors of the running mapping at ROW, one line each"},
    {"kick", "kick ROW ID", 2, 2, &RunKick, "disconnects visitor ID of the mapping at ROW"},
    {"kickall", "kickall ROW", 1, 1, &RunKickAll,
     "disconnects every visitor of the mapping at ROW; the mapping keeps running"},
    {"stats", "stats ROW", 1, 1, &RunStats,
     "gives the card's figures of the running mapping at ROW as one JSON object"},
};

}  // namespace

// The span refers to a constant array with static lifetime, so callers may keep it.
std::span<const Command> RelayCommands() { return kRelayCommands; }

}  // namespace portlyn::cli
