/*
 * Turns a line of text into an answer text: the line is split into words, the first is looked up
 * in a table, and that command's function runs with the rest. Answers built here begin with "ok"
 * or "error"; an empty one means there is nothing to say yet. A command that needs further lines
 * leaves a sink in the context, and Dispatch feeds it the lines that follow until it answers.
 */
#include "cli/commands.h"

#include <fstream>
#include <memory>

#include "cli/cli_front_end.h"
#include "cli/output.h"
#include "common/json_doc.h"

namespace portlyn::cli {
namespace {

// A name is one step of a JsonDoc path: its separators are escaped.
std::string PathStep(std::string_view name) {
  std::string out;
  for (char c : name) {
    // "a.b" becomes "a\.b", so the dot RunSettings puts between section and key stays the
    // separator.
    if (c == '.' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string RunStatus(CommandContext& context, const std::vector<std::string>&) {
  // Both are taken in one Read, so page and panel belong to the same look at the model.
  auto [page, panel] = context.actions.model().Read(
      [](const app::Views& v) { return std::make_pair(v.main.page, v.panel); });
  std::string answer = OkAnswer(PageName(page));
  answer += ' ';
  if (panel.state == app::PanelState::kNone) return answer + "none";
  return answer + PanelStateName(panel.state) + ' ' + Escape(panel.caption, false) + ' ' +
         Escape(panel.tip, true);
}

std::string RunSettings(CommandContext& context, const std::vector<std::string>&) {
  common::JsonDoc doc;
  for (const auto& row : context.actions.SettingsInEffect()) {
    doc.SetText(PathStep(row.section) + "." + PathStep(row.key), row.value);
  }
  return OkAnswer(ReadableJson(doc.Serialise()));  // JSON holds no line break
}

std::string RunSet(CommandContext& context, const std::vector<std::string>& args) {
  // Indexing is unchecked: the table entry demands exactly three arguments and Dispatch counts
  // them first.
  const app::Status status = context.actions.SetSetting(args[0], args[1], args[2]);
  return status ? OkAnswer() : ErrorAnswer(status.text());
}

std::string RunQuit(CommandContext& context, const std::vector<std::string>&) {
  // The way out runs on a thread of its own, so "ok" is returned without waiting for it.
  context.actions.Quit();
  return OkAnswer();
}

std::string RunHelp(CommandContext& context, const std::vector<std::string>& args) {
  return args.empty() ? context.table.Help() : context.table.Help(args[0]);
}

constexpr Command kShellCommands[] = {
    {"help", "help [COMMAND]", 0, 1, &RunHelp,
     "lists the commands, or gives the usage of one with what it does"},
    {"status", "status", 0, 0, &RunStatus,
     "shows the page and the connection status panel as they are now"},
    {"settings", "settings", 0, 0, &RunSettings,
     "shows every setting in effect for this run as one JSON object"},
    {"set", "set SECTION KEY VALUE", 3, 3, &RunSet,
     "changes one setting of portlyn.ini, with the effect its box has"},
    {"quit", "quit", 0, 0, &RunQuit, "logs out and ends the client with exit code 0"},
};

}  // namespace

// Quotes may open inside a word: a"b c"d is the one word ab cd. On an unclosed quote the result is
// false and words holds just those finished before it.
bool SplitWords(std::string_view line, std::vector<std::string>* words) {
  words->clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    // Without this, trailing blanks would add an empty word.
    if (i >= line.size()) break;
    std::string word;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (quoted) {
        // Inside quotes a backslash escapes a quote or another backslash; before anything else it
        // stays, so "C:\dir" keeps it.
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          word += line[i + 1];
          i += 2;
          continue;
        }
        if (c == '"')
          quoted = false;
        else
          word += c;
        ++i;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') break;
      if (c == '"')
        quoted = true;
      else
        word += c;
      ++i;
    }
    if (quoted) return false;
    // Pushed even when empty: "" is how an empty argument is given.
    words->push_back(std::move(word));
  }
  return true;
}

// Digits alone pass, so a sign or blank gives nullopt. Nothing checks for overflow: max_digits
// must be at most 19, as 20 digits can exceed 64 bits.
std::optional<std::uint64_t> NumberOf(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Rows count from 0: with 3 rows, "2" is the last and "3" gives an empty id, as does text that is
// no number.
std::string NnidAtRow(const CommandContext& context, std::string_view row_text) {
  const std::optional<std::uint64_t> row = NumberOf(row_text, 6);
  if (!row) return {};
  return context.actions.model().Read([&](const app::Views& v) {
    return *row < v.cards.rows.size() ? v.cards.rows[*row].nnid : std::string();
  });
}

std::optional<std::string> ReadFileText(const std::string& path, std::size_t max_bytes,
                                        std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = ErrorAnswer("cannot read " + path);
    return std::nullopt;
  }
  // One byte more than allowed is asked for: a file of exactly max_bytes passes, and a longer one
  // shows itself without its size being looked up.
  std::string text(max_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > max_bytes) {
    *error = ErrorAnswer(path + " is larger than " + std::to_string(max_bytes / 1024) + " KiB");
    return std::nullopt;
  }
  return text;
}

// Returns at once; done runs later, from Dispatch, when a line holding just "." arrives. done must
// return a non-empty answer, or the sink stays in place.
void ReadInputBlock(CommandContext& context, std::size_t max_bytes,
                    std::function<std::string(const std::optional<std::string>& text)> done) {
  // Shared, because Dispatch calls a copy of the sink and the text must survive from line to line.
  auto text = std::make_shared<std::string>();
  auto too_long = std::make_shared<bool>(false);
  context.input_sink = [max_bytes, text, too_long,
                        done = std::move(done)](const std::string& line) -> std::string {
    std::string_view l = line;
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l == ".") return done(*too_long ? std::nullopt : std::optional<std::string>(*text));
    // The 1 is the added line break: with a limit of 4, "abc" fits and "abcd" does not. After an
    // overflow, lines are still swallowed up to the ".", so they are not run as commands.
    if (*too_long || text->size() + l.size() + 1 > max_bytes) {
      *too_long = true;
      text->clear();
      return std::string();
    }
    *text += l;
    *text += '\n';
    return std::string();
  };
}

std::string Table(const std::string& head, const std::vector<std::vector<std::string>>& rows) {
  std::string answer = OkAnswer(head);
  for (const std::vector<std::string>& row : rows) {
    // The break comes before the row, so a table without rows is one line and no answer ends in an
    // empty one.
    answer += '\n';
    for (std::size_t f = 0; f < row.size(); ++f) {
      if (f > 0) answer += '\t';
      answer += Escape(row[f], true);
    }
  }
  return answer;
}

// The text goes in unescaped, unlike in ErrorAnswer; callers escape their parts themselves.
std::string OkAnswer(std::string_view text) {
  return text.empty() ? std::string("ok") : "ok " + std::string(text);
}

std::string ErrorAnswer(std::string_view text) { return "error " + Escape(text, true); }

std::span<const Command> ShellCommands() { return kShellCommands; }

// Order matters: lookups take the first match, so a name added earlier hides a later one.
void CommandTable::Add(std::span<const Command> commands) {
  commands_.insert(commands_.end(), commands.begin(), commands.end());
}

std::string CommandTable::Help() const {
  std::string text = "commands:";
  for (const Command& c : commands_) {
    text += ' ';
    text += c.name;
  }
  return OkAnswer(text + " (help COMMAND tells more)");
}

std::string CommandTable::Help(std::string_view name) const {
  for (const Command& c : commands_) {
    if (c.name != name) continue;
    std::string text(c.usage);
    if (!c.summary.empty()) text += ": " + std::string(c.summary);
    return OkAnswer(text);
  }
  return ErrorAnswer("unknown command " + std::string(name) + " (try help)");
}

std::string CommandTable::Dispatch(CommandContext& context, std::string_view line) const {
  // Checked before splitting, so a block's lines reach the sink raw, with their quotes and blanks.
  if (context.input_sink) {
    // A copy: the sink may be replaced while it runs.
    const auto sink = context.input_sink;
    std::string answer = sink(std::string(line));
    // An empty answer keeps the sink for the next line; any other ends the block.
    if (!answer.empty()) context.input_sink = nullptr;
    return answer;
  }
  std::vector<std::string> words;
  if (!SplitWords(line, &words)) return ErrorAnswer("unclosed quote");
  if (words.empty()) return std::string();
  for (const Command& c : commands_) {
    if (c.name != words[0]) continue;
    std::vector<std::string> args(words.begin() + 1, words.end());
    // The command's name is not counted: "set a b" has two arguments and gets the usage.
    if (args.size() < c.min_args || args.size() > c.max_args) {
      return ErrorAnswer("usage: " + std::string(c.usage));
    }
    return c.run(context, args);
  }
  return ErrorAnswer("unknown command " + words[0] + " (try help)");
}

}  // namespace portlyn::cli
