// The manual pages and the bash completion against what the programs offer: every
// command of portlyn-cli's tables and every command of portlyn-server is in its
// page (rendered from README.md by the build), the pages render without a warning,
// and the completion offers the commands and options the pages list.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli/commands.h"
#include "cli/control_commands.h"
#include "cli/diagnose_commands.h"
#include "cli/editor_commands.h"
#include "cli/file_commands.h"
#include "cli/mapping_commands.h"
#include "cli/member_commands.h"
#include "cli/panel_commands.h"
#include "cli/relay_commands.h"

namespace portlyn {
namespace {

const std::filesystem::path kMan = std::filesystem::path(PORTLYN_BINARY_DIR) / "man";
const std::filesystem::path kSource = PORTLYN_SOURCE_DIR;

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Standard output (and with errors, standard error) of a shell command; *status its
// exit status.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  const int raw = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// The tags of a page's tagged paragraphs (a table row's first cell): the line after
// each ".TP", fonts and escapes removed.
std::vector<std::string> Tags(const std::string& page) {
  std::vector<std::string> tags;
  std::istringstream in(page);
  std::string line;
  bool next = false;
  while (std::getline(in, line)) {
    if (next) {
      line = std::regex_replace(line, std::regex(R"(\\f[BRI]|\\&)"), "");
      line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
      tags.push_back(line);
    }
    next = line == ".TP";
  }
  return tags;
}

// Whether a tag names the command: one of its comma-separated parts begins with the
// command's name as a word.
bool AnyTagNames(const std::vector<std::string>& tags, const std::string& command) {
  const std::regex named("(^|, )" + command + "( |,|$)");
  for (const std::string& tag : tags) {
    if (std::regex_search(tag, named)) return true;
  }
  return false;
}

// What the completion function offers for a command line whose last word is being
// typed (the script runs in a bash of its own).
std::set<std::string> Completions(const std::string& file, const std::string& function,
                                  const std::string& words) {
  const std::filesystem::path script =
      std::filesystem::temp_directory_path() / ("docs_test_" + std::to_string(::getpid()) + ".sh");
  std::ofstream(script) << "source '" << (kSource / "packaging/completion" / file).string()
                        << "'\nCOMP_WORDS=(" << words << ")\n"
                        << "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                        << function << "\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  std::istringstream out(Shell("bash '" + script.string() + "' 2>&1"));
  std::filesystem::remove(script);
  std::set<std::string> offered;
  std::string line;
  while (std::getline(out, line)) {
    if (!line.empty()) offered.insert(line);
  }
  return offered;
}

TEST(DocsTest, EveryCliCommandIsInItsManualPage) {
  const std::string page = Read(kMan / "portlyn-cli.1");
  ASSERT_FALSE(page.empty());
  const std::vector<std::string> tags = Tags(page);
  std::vector<std::span<const cli::Command>> tables = {
      cli::ShellCommands(), cli::ControlCommands(), cli::MappingCommands(),
      cli::RelayCommands(), cli::EditorCommands(),  cli::DiagnoseCommands(),
      cli::PanelCommands(), cli::MemberCommands(),  cli::FileCommands()};
  std::size_t commands = 0;
  for (const auto& table : tables) {
    for (const cli::Command& c : table) {
      ++commands;
      EXPECT_TRUE(AnyTagNames(tags, std::string(c.name))) << c.name;
    }
  }
  EXPECT_GT(commands, 40u);
}

TEST(DocsTest, EveryServiceCommandIsInItsPageAndItsCompletion) {
  const std::vector<std::string> tags = Tags(Read(kMan / "portlyn-server.8"));
  const std::set<std::string> offered =
      Completions("portlyn-server", "_portlyn_server", "portlyn-server ''");
  std::set<std::string> listed;
  for (const std::string& tag : tags) {
    std::smatch m;
    if (std::regex_search(tag, m, std::regex(R"(^portlyn-server ([a-z-]+))"))) {
      listed.insert(m[1]);
    }
  }
  // init and run have their own paragraphs; the table lists the rest.
  EXPECT_GE(listed.size(), 10u);
  for (const std::string& command : listed) EXPECT_TRUE(offered.count(command)) << command;
  for (const char* command : {"init", "run"}) EXPECT_TRUE(offered.count(command)) << command;
  EXPECT_EQ(Completions("portlyn-server", "_portlyn_server", "portlyn-server user ''"),
            (std::set<std::string>{"add", "list", "plan"}));
  EXPECT_EQ(Completions("portlyn-server", "_portlyn_server", "portlyn-server run /tmp --role ''"),
            (std::set<std::string>{"both", "control", "node"}));
}

TEST(DocsTest, TheClientCompletionOffersEveryOptionOfTheSynopsis) {
  const std::string page = Read(kMan / "portlyn-cli.1");
  const std::set<std::string> offered =
      Completions("portlyn-cli", "_portlyn_client", "portlyn-cli --");
  const std::string synopsis =
      std::regex_replace(page.substr(0, page.find(".fi")), std::regex(R"(\\-)"), "-");
  std::size_t options = 0;
  const std::regex option(R"(\[--([a-z-]+))");
  for (std::sregex_iterator it(synopsis.begin(), synopsis.end(), option), end; it != end; ++it) {
    ++options;
    EXPECT_TRUE(offered.count("--" + (*it)[1].str())) << (*it)[1].str();
  }
  EXPECT_GE(options, 8u);
}

TEST(DocsTest, PagesRenderWithoutWarnings) {
  if (Shell("command -v man").empty()) GTEST_SKIP() << "man is not installed";
  for (const char* name : {"portlyn.1", "portlyn-cli.1", "portlyn-server.8"}) {
    if (!std::filesystem::exists(kMan / name)) continue;  // the window's page needs the window
    int status = -1;
    const std::string warnings = Shell("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l '" +
                                           (kMan / name).string() + "' 2>&1 >/dev/null",
                                       &status);
    EXPECT_EQ(status, 0) << name;
    EXPECT_EQ(warnings, "") << name;
  }
}

}  // namespace
}  // namespace portlyn
