#include "cli/relay_commands.h"

#include <optional>

#include "cli/output.h"
#include "common/json_doc.h"
#include "common/keyed_store.h"
#include "engine/card_board.h"
#include "engine/engine.h"
#include "engine/lifecycle.h"
#include "mapping/mapping_list.h"
#include "mapping/run_state.h"

namespace portlyn::cli {
namespace {

std::optional<std::uint64_t> NumberOf(const std::string& text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return static_cast<std::uint64_t>(common::TextToInt(text));
}

// The engine and the token of the mapping at a row, or the error answer.
struct Running {
  engine::Engine* engine = nullptr;
  std::string token;
  std::string error;
};

Running Find(CommandContext& context, const std::string& row_text) {
  Running r;
  auto* list = context.client.FindComponent<mapping::MappingList>();
  auto* lifecycle = context.client.FindComponent<engine::EngineLifecycle>();
  if (list == nullptr || lifecycle == nullptr || lifecycle->engine() == nullptr) {
    r.error = ErrorAnswer("the engine is not running");
    return r;
  }
  const std::optional<std::uint64_t> row = NumberOf(row_text, 6);
  const std::string nnid = row ? list->table().NnidAt(static_cast<int>(*row)) : std::string();
  if (nnid.empty()) {
    r.error = ErrorAnswer("no row " + row_text);
    return r;
  }
  r.engine = lifecycle->engine();
  r.token = list->State(mapping::kNatToken, nnid);
  if (r.token.empty() || !r.engine->HasInstance(r.token)) {
    r.error = ErrorAnswer("row " + row_text + " is not running");
  }
  return r;
}

std::string RunVisitors(CommandContext& context, const std::vector<std::string>& args) {
  Running r = Find(context, args[0]);
  if (!r.error.empty()) return r.error;
  const std::vector<engine::VisitorRow> rows = r.engine->Visitors(r.token);
  std::string answer = OkAnswer(std::to_string(rows.size()));
  for (const engine::VisitorRow& v : rows) {
    const std::string fields[] = {std::to_string(v.id), v.address,  v.region,
                                  v.online_time,        v.received, v.sent};
    answer += '\n';
    for (std::size_t f = 0; f < std::size(fields); ++f) {
      if (f > 0) answer += '\t';
      answer += Escape(fields[f], true);
    }
  }
  return answer;
}

// The console's disconnect commands: their question and their answer come as
// "ask" and "inform" lines with the console's texts.
engine::CardBoard* Board(CommandContext& context) {
  return context.client.FindComponent<engine::CardBoard>();
}

std::string RunKick(CommandContext& context, const std::vector<std::string>& args) {
  Running r = Find(context, args[0]);
  if (!r.error.empty()) return r.error;
  const std::optional<std::uint64_t> id = NumberOf(args[1], 19);
  bool known = false;
  if (id) {
    for (const engine::VisitorRow& v : r.engine->Visitors(r.token)) known = known || v.id == *id;
  }
  if (!known || Board(context) == nullptr) return ErrorAnswer("no visitor " + args[1]);
  if (!Board(context)->KickVisitor(r.token, *id)) return ErrorAnswer("not disconnected");
  return OkAnswer();
}

std::string RunKickAll(CommandContext& context, const std::vector<std::string>& args) {
  Running r = Find(context, args[0]);
  if (!r.error.empty()) return r.error;
  if (Board(context) == nullptr || !Board(context)->KickAll(r.token)) {
    return ErrorAnswer("not disconnected");
  }
  return OkAnswer();
}

std::string RunStats(CommandContext& context, const std::vector<std::string>& args) {
  Running r = Find(context, args[0]);
  if (!r.error.empty()) return r.error;
  const engine::CardStats s = r.engine->Stats(r.token, &context.speed_samples[r.token]);
  common::JsonDoc doc;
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

std::span<const Command> RelayCommands() { return kRelayCommands; }

}  // namespace portlyn::cli
