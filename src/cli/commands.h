// The CLI's command language: one command per line, words separated by blanks,
// double quotes around a word that holds blanks (\" and \\ inside them). Each
// command is a row of a table; later features add their own tables. Main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/user_actions.h"

namespace portlyn::cli {

class CommandTable;

struct CommandContext {
  app::UserActions& actions;
  const CommandTable& table;
  // A command that reads the following input lines itself (a list given on
  // standard input) sets this: every line goes to it until it answers.
  std::function<std::string(const std::string& line)> input_sink = nullptr;
};

struct Command {
  std::string_view name;
  std::string_view usage;  // as help shows it
  std::size_t min_args;
  std::size_t max_args;
  // The whole answer line: "ok ..." or "error ...".
  std::string (*run)(CommandContext& context, const std::vector<std::string>& args);
  // One sentence on what it does, for "help COMMAND".
  std::string_view summary = {};
};

// Splits a line into words; false for an unclosed quote.
bool SplitWords(std::string_view line, std::vector<std::string>* words);

// A number of at most max_digits decimal digits, nothing else.
std::optional<std::uint64_t> NumberOf(std::string_view text, std::size_t max_digits);
// The mapping id at a ROW as `list` numbers them (from 0, in table order); empty when
// the text is no row number or there is no such row.
std::string NnidAtRow(const CommandContext& context, std::string_view row_text);
// A text a command reads from a file or from the lines of standard input that follow
// it. From a file: the whole file, or nullopt with the error answer in *error (it
// cannot be read, or it is larger than max_bytes). From standard input ("-"): every
// line up to one holding only "." goes to the context's input sink, joined with "\n"
// (a CR before the LF dropped); then done gets the text (nullopt when past max_bytes)
// and its answer is the command's one answer.
std::optional<std::string> ReadFileText(const std::string& path, std::size_t max_bytes,
                                        std::string* error);
void ReadInputBlock(CommandContext& context, std::size_t max_bytes,
                    std::function<std::string(const std::optional<std::string>& text)> done);

// "ok " + head, then one line of tab-separated fields per row.
std::string Table(const std::string& head, const std::vector<std::vector<std::string>>& rows);

std::string OkAnswer(std::string_view text = {});
std::string ErrorAnswer(std::string_view text);

// help, status, settings, set, quit.
std::span<const Command> ShellCommands();

class CommandTable {
 public:
  void Add(std::span<const Command> commands);
  // The answer line for one input line; empty for a blank line (no answer).
  std::string Dispatch(CommandContext& context, std::string_view line) const;
  // "ok " + every command name and a pointer to "help COMMAND".
  std::string Help() const;
  // "ok " + the usage and the sentence of one command; an error for an unknown one.
  std::string Help(std::string_view name) const;

 private:
  std::vector<Command> commands_;
};

}  // namespace portlyn::cli
