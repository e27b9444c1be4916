/*
 * Checks two parsers with tables of input and expected result: the options shared by the front
 * ends, and the system's name in an os-release file. The option cases start from fresh
 * ClientOptions, so nothing carries over between rows. The name cases rewrite one file in a
 * temporary directory before reading it.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include "app/system_info.h"
#include "test_support.h"

namespace portlyn::app {
namespace {

TEST(CommandLineTest, TakesTheOptionsOfEveryFrontEnd) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  // An empty expected string means that the option stays unset; rest holds, in order, the
  // arguments the parser did not take.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string run_dir, server, control_key, node_key, probe;
    std::vector<std::string> rest;
  };
  // Covers both "--name value" and "--name=value". Relative paths are joined to the current
  // directory and tidied, so "run/../r" becomes cwd/r, while "/n.pem" stays as it is. The last
  // four rows must be refused: a server without a port, port 0, a missing value and an empty one.
  const Case cases[] = {
      {{}, true, "", "", "", "", "", {}},
      {{"--run-dir", "/r", "--yes"}, true, "/r", "", "", "", "", {"--yes"}},
      {{"--server=127.0.0.1:7000", "--probe", "[::1]:80"},
       true,
       "",
       "127.0.0.1:7000",
       "",
       "",
       "[::1]:80",
       {}},
      // Paths typed on the command line are the current directory's.
      {{"--control-key", "c.pem", "x", "--node-key=/n.pem"},
       true,
       "",
       "",
       (cwd / "c.pem").string(),
       "/n.pem",
       "",
       {"x"}},
      {{"--run-dir=run/../r", "--control-key", "svc/control_public.pem", "--node-key", "../n.pem"},
       true,
       (cwd / "r").string(),
       "",
       (cwd / "svc/control_public.pem").string(),
       (cwd.parent_path() / "n.pem").string(),
       "",
       {}},
      {{"--server", "127.0.0.1"}, false, "", "", "", "", "", {}},
      {{"--probe=h:0"}, false, "", "", "", "", "", {}},
      {{"--run-dir"}, false, "", "", "", "", "", {}},
      {{"--run-dir="}, false, "", "", "", "", "", {}},
  };
  for (const auto& c : cases) {
    ClientOptions options;
    std::vector<std::string> rest;
    const Status parsed = ParseClientArgs(c.args, &options, &rest);
    ASSERT_EQ(parsed.ok(), c.ok) << ::testing::PrintToString(c.args);
    // After a refusal only the reason and a non-empty text are checked; the contents of options
    // and rest are not tested then.
    if (!c.ok) {
      EXPECT_EQ(parsed.why(), Refusal::kBadInput);
      EXPECT_FALSE(parsed.text().empty());
      continue;
    }
    EXPECT_EQ(options.run_dir, c.run_dir);
    EXPECT_EQ(options.service.server, c.server);
    EXPECT_EQ(options.service.control_key_file, c.control_key);
    EXPECT_EQ(options.service.node_key_file, c.node_key);
    EXPECT_EQ(options.service.probe, c.probe);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(SystemInfoTest, OsNameIsThePrettyName) {
  testing::TempDir dir;
  // PRETTY_NAME wins even when NAME comes first, and NAME alone gives an empty result. Quotes of
  // either kind are stripped and escapes undone: the file's \"q\" is read as "q".
  const std::pair<std::string, std::string> cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Plain\n", "Plain"},
      {"PRETTY_NAME='Single \\\"q\\\"'\n", "Single \"q\""},
      {"NAME=x\n", ""},
  };
  for (const auto& [text, name] : cases) {
    testing::WriteFile(dir.path() / "os-release", text);
    EXPECT_EQ(OsNameFrom(dir.path() / "os-release"), name) << text;
  }
  // A file that cannot be found gives an empty name, the same as one without the entry.
  EXPECT_EQ(OsNameFrom(dir.path() / "missing"), "");
}

}  // namespace
}  // namespace portlyn::app
