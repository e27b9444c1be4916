// portlyn-cli's commands alone: the command table against recorded actions and a
// model the test fills, as the main loop runs them line by line.
#include "cli/commands.h"

#include <gtest/gtest.h>

#include "cli/control_commands.h"
#include "cli/editor_commands.h"
#include "cli/mapping_commands.h"
#include "cli/relay_commands.h"
#include "support/fake_actions.h"

namespace portlyn::cli {
namespace {

// Runs command lines through the real command table against a fake set of actions. A test sets
// what the fake answers, passes lines to Run, then checks both the returned text and the calls the
// fake recorded. The table and context live for the whole test, so a command that spans several
// lines can carry on from one Run to the next.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    table_.Add(ShellCommands());
    table_.Add(ControlCommands());
    table_.Add(MappingCommands());
    table_.Add(RelayCommands());
    table_.Add(EditorCommands());
    // One card, so row 0 is the only valid row; its id 41 differs from its row number, which shows
    // up any mix-up of the two.
    actions_.own_model().Update(app::ViewId::kCards, [](app::Views& v) {
      app::CardRow web;
      web.nnid = "41";
      web.name = "web";
      web.protocol = app::Protocol::kTcp;
      web.local_address = "127.0.0.1:80";
      web.remote = "20000";
      web.line = "本地线路";
      web.status = "已启动";
      web.connect_address = "127.0.0.1:20000";
      v.cards.rows = {web};
    });
  }
  std::string Run(const std::string& line) { return table_.Dispatch(context_, line); }

  fakes::FakeActions actions_;
  CommandTable table_;
  // Declared after the actions and the table because it is built from both.
  CommandContext context_{actions_, table_};
};

TEST_F(CommandsTest, RowsAreTheCardsOfTheModelAndActionsGoToTheirId) {
  EXPECT_EQ(Run("list"),
            "ok 1\n0\t41\tweb\tTCP\t127.0.0.1:80\t20000\t本地线路\t已启动\t127.0.0.1:20000");
  EXPECT_EQ(Run("stop 0"), "ok");
  // Row 0 has been turned into the card's id, 41, before the action is called.
  EXPECT_TRUE(actions_.Called("RowAction 2 41"));
  EXPECT_EQ(Run("stop 1"), "error no row 1");
  EXPECT_EQ(Run("kick 0 x"), "error no visitor x");
  // From here the fake refuses, and the command words the refusal with the number that was typed.
  actions_.status = app::Status::Refused(app::Refusal::kNoSuchVisitor);
  EXPECT_EQ(Run("kick 0 9"), "error no visitor 9");
  actions_.status = app::Status::Refused(app::Refusal::kNotRunning);
  EXPECT_EQ(Run("kickall 0"), "error row 0 is not running");
}

TEST_F(CommandsTest, AddTypesEachFieldSelectsTheProtocolAndSubmits) {
  actions_.submit_outcome.kind = app::SubmitOutcome::Kind::kSent;
  EXPECT_EQ(Run("add game UDP 127.0.0.1 7777 20001 本地线路 white compress -st=300"), "ok sent");
  // Compared as a whole, so order counts and an extra call fails too: the remote port 20001 comes
  // before the line on the command line but is typed last, just before submitting.
  const std::vector<std::string> expected = {"OpenEditor",
                                             "SelectProtocol UDP",
                                             "TypeEditorText 0 game",
                                             "TypeEditorText 1 127.0.0.1",
                                             "TypeEditorText 2 7777",
                                             "TypeEditorText 5 本地线路",
                                             "SetAccessMode 1",
                                             "SetEditorToggle 0 1",
                                             "TypeEditorText 6 -st=300",
                                             "TypeEditorText 3 20001",
                                             "SubmitMapping"};
  EXPECT_EQ(actions_.calls(), expected);

  actions_.ClearCalls();
  EXPECT_EQ(Run("add game SCTP 127.0.0.1 7777 20001 本地线路"),
            "error PROTOCOL is TCP, UDP or HTTP");
  // A bad protocol must not leave the editor open behind the error.
  EXPECT_TRUE(actions_.Called("CloseEditor"));
  EXPECT_FALSE(actions_.Called("SubmitMapping"));
}

// A list given on standard input is read up to "." whatever the row, then answered
// once: no line of it is ever run as a command.
TEST_F(CommandsTest, AclListFromStandardInputIsReadWholeBeforeTheOneAnswer) {
  actions_.access_lists.nnid = "41";  // the console is open on the row's mapping
  actions_.access_lists.black.status = "有效 IP：2 条";
  for (const char* row : {"5", "0"}) {
    // Otherwise calls recorded for the previous row would satisfy or break the checks below.
    actions_.ClearCalls();
    EXPECT_EQ(Run(std::string("acl ") + row + " black set -"), "");
    EXPECT_EQ(Run("1.2.3.4"), "");
    EXPECT_EQ(Run("quit"), "");  // a list line, not the command
    const std::string answer = Run(".");
    EXPECT_FALSE(actions_.Called("Quit")) << row;
    if (std::string(row) == "5") {
      EXPECT_EQ(answer, "error no row 5");
      EXPECT_FALSE(actions_.Called("OpenAccessLists 41"));
    } else {
      EXPECT_EQ(answer, "ok saved 有效 IP：2 条");
      // Each line is joined with its own CRLF, and the closing "." is not part of the list.
      EXPECT_TRUE(actions_.Called("SaveAccessList 0 1.2.3.4\r\nquit\r\n"));
    }
    // An "ok" instead of an empty answer shows that list reading has ended, after the failed row
    // as well as the saved one.
    EXPECT_EQ(Run("help quit").substr(0, 2), "ok");  // commands run again afterwards
  }
}

}  // namespace
}  // namespace portlyn::cli
