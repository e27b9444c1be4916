/*
 * Moves the mapping list between the client's actions and JSON text in a file or on the command's
 * own streams. An export takes the text from the actions and parses it only to count the entries
 * and to print them compactly; a file gets the text unchanged. An import reads its text from a
 * file or from the input lines that follow, and both ways end in the same report of added and
 * refused entries.
 */
#include "cli/file_commands.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/output.h"
#include "common/json_doc.h"

namespace portlyn::cli {
namespace {

// The largest mapping file taken (the core bounds it the same).
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// Written beside the file, then renamed over it, so a failed export leaves an older
// file whole.
bool WriteWhole(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  {
    // The stream lives only in this block, so the part file is closed before the rename. The flush
    // is tested too, because an error on buffered bytes would otherwise surface in the destructor,
    // which reports nothing.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(part, path, error);
  if (error) std::filesystem::remove(part, error);
  return !error;
}

std::string RunExport(CommandContext& context, const std::vector<std::string>& args) {
  const std::string text = context.actions.ExportMappings();
  common::JsonDoc doc;
  doc.Parse(text);
  // One line: the file's JSON, compact.
  if (args[0] == "-") return OkAnswer(ReadableJson(doc.Serialise()));
  // Counts by probing paths: with two entries, mappings[0] and mappings[1] exist, mappings[2] does
  // not, and the count stays 2.
  std::size_t count = 0;
  while (doc.Has("mappings[" + std::to_string(count) + "]")) ++count;
  if (!WriteWhole(args[0], text)) return ErrorAnswer("cannot write " + args[0]);
  return OkAnswer(std::to_string(count) + " mappings written to " + args[0]);
}

std::string Report(const app::ImportReport& report) {
  if (!report.error.empty()) return ErrorAnswer(report.error);
  std::vector<std::vector<std::string>> rows;
  for (const app::ImportLine& line : report.lines) {
    rows.push_back({std::to_string(line.entry), line.name, line.added ? "added" : "refused",
                    line.remote, line.taken_port, line.text});
  }
  // Refused is whatever was not added: 5 lines with 3 added give "5 3 added 2 refused".
  const std::size_t added = report.added();
  return Table(std::to_string(rows.size()) + " " + std::to_string(added) + " added " +
                   std::to_string(rows.size() - added) + " refused",
               rows);
}

std::string RunImport(CommandContext& context, const std::vector<std::string>& args) {
  app::UserActions& a = context.actions;
  if (args[0] == "-") {
    // The answer comes from the callback once the block is read; the empty string returned below
    // makes the main loop print nothing for now.
    ReadInputBlock(context, kMaxFileBytes, [&a](const std::optional<std::string>& text) {
      if (!text) return ErrorAnswer("the mapping file is larger than 1024 KiB");
      return Report(a.ImportMappings(*text, {}));
    });
    return std::string();
  }
  std::string error;
  const std::optional<std::string> text = ReadFileText(args[0], kMaxFileBytes, &error);
  if (!text) return error;
  return Report(a.ImportMappings(*text, {}));
}

constexpr Command kFileCommands[] = {
    {"export", "export FILE|-", 1, 1, &RunExport,
     "writes every mapping to a mapping file, or to standard output as one JSON line"},
    {"import", "import FILE|-", 1, 1, &RunImport,
     "adds every mapping of a mapping file (or of the lines up to \".\") and reports each "
     "one added or refused with the service's answer"},
};

}  // namespace

std::span<const Command> FileCommands() { return kFileCommands; }

}  // namespace portlyn::cli
