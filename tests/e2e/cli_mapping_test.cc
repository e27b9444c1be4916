// portlyn-cli's mapping commands as a script uses them: the built program against
// the real service in-process, commands on its standard input, answers and events
// on its standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "tests/support/cli_process.h"

namespace portlyn::e2e {
namespace {

using support::Cli;

// Takes one mapping through its whole life over the program's text interface, then quits while a
// second one is running. Commands are answered with a line starting with ok or error, while rows,
// notices and page changes arrive as lines of their own. "ok sent" therefore says only that a
// request went out, and the test waits for the row or checks the service's storage to see the
// effect. The steps build on each other: the row saved after the add is the reference for the
// later ones.
TEST_F(EndToEndTest, CliAddsListsStopsStartsEditsCopiesAndDeletesMappings) {
  Cli cli({"--run-dir", (dir_.path() / "cli").string(), "--server",
           "127.0.0.1:" + std::to_string(ports_.control), "--control-key",
           server::DataPath(data_dir_, server::kControlPublicKeyFile), "--node-key",
           server::DataPath(data_dir_, server::kNodePublicKeyFile), "--probe", "127.0.0.1:1",
           "--yes"});
  ASSERT_TRUE(cli.LineStartingWith("panel normal"));
  EXPECT_EQ(cli.Ask("login alice secret1"), "ok sent");
  ASSERT_EQ(cli.LineStartingWith("page "), "page main");
  EXPECT_EQ(cli.Ask("list"), "ok 0");
  // Logged in already: a second login or a registration is refused, and the main
  // page stays without a loading cover.
  EXPECT_EQ(cli.Ask("login alice secret1"), "error already logged in (logout first)");
  EXPECT_EQ(cli.Ask("register bob secret2 bob@example.com 123456"),
            "error already logged in (logout first)");
  EXPECT_TRUE(cli.Ask("status").starts_with("ok main normal "));

  EXPECT_EQ(cli.Ask("add web TCP 127.0.0.1 9 random 本地线路 white compress noauto -pp=2"),
            "ok sent");
  ASSERT_TRUE(cli.LineStartingWith("notice 0 添加映射成功"));
  // Keeps the last row looked at, so after a successful wait it holds the matching one. The size
  // test comes first because it guards the indexes 7 and 8.
  std::vector<std::string> row;
  ASSERT_TRUE(cli.WaitRow([&](const auto& r) {
    row = r;
    return r.size() == 9 && r[7] == "已启动" && !r[8].empty();
  })) << cli.Transcript();
  EXPECT_EQ(row[0], "0");
  EXPECT_EQ(row[2], "web");
  EXPECT_EQ(row[3], "TCP");
  EXPECT_EQ(row[4], "127.0.0.1:9");
  // The port was asked for as random, so only its range can be checked; the public address must
  // end in the same number.
  const auto port = common::TextToInt(row[5]);
  EXPECT_GE(port, 10000);
  EXPECT_LE(port, 60000);
  EXPECT_EQ(row[6], "本地线路");
  EXPECT_EQ(row[8], "127.0.0.1:" + row[5]);
  // Column 1 is the id in the service's storage, while column 0 is the row number that the
  // commands take.
  const auto stored = service_->storage()->FindMapping(common::TextToInt(row[1]));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->setting, "white_compress_autoStart_-pp=2");

  EXPECT_EQ(cli.Ask("copy 0"), "ok");
  EXPECT_TRUE(cli.Saw("clipboard " + row[8]));
  EXPECT_EQ(cli.Ask("stop 0"), "ok");
  ASSERT_TRUE(cli.WaitRow([](const auto& r) { return r[7] == "待启动" && r[8].empty(); }));
  // Stopping a stopped mapping is still answered with ok; the refusal appears as a separate inform
  // line.
  EXPECT_EQ(cli.Ask("stop 0"), "ok");
  EXPECT_TRUE(cli.Saw("inform 映射未启动"));

  EXPECT_EQ(cli.Ask("edit 0 name=web2 compress=off"), "ok sent");
  ASSERT_TRUE(cli.WaitRow([](const auto& r) { return r[2] == "web2"; }));
  // Switching compression off removes just that word from the setting; the other parts, including
  // -pp=2, survive the edit.
  EXPECT_EQ(service_->storage()->FindMapping(common::TextToInt(row[1]))->setting,
            "white_autoStart_-pp=2");
  EXPECT_EQ(cli.Ask("edit 0 name=web2"), "ok unchanged");
  EXPECT_EQ(cli.Ask("edit 0 line="), "error missing LINE");
  EXPECT_EQ(cli.Ask("edit 0 colour=red"), "error unknown field colour");

  EXPECT_EQ(cli.Ask("start 0"), "ok");
  // row still holds the values from the add, so this also proves that the random port is kept
  // across a stop, an edit and a start.
  ASSERT_TRUE(cli.WaitRow([&](const auto& r) { return r[7] == "已启动" && r[8] == row[8]; }));
  EXPECT_EQ(cli.Ask("restart 0"), "ok");
  ASSERT_TRUE(cli.WaitRow([&](const auto& r) { return r[7] == "已启动" && r[8] == row[8]; }));
  EXPECT_EQ(cli.Ask("start 7"), "error no row 7");

  EXPECT_EQ(cli.Ask("delete 0"), "ok");
  EXPECT_TRUE(cli.Saw("ask ok 确定要删除映射“web2”吗？"));
  // The answer to delete can come before the row is gone, so the list is asked for until it is
  // empty.
  ASSERT_TRUE(WaitFor([&] { return cli.Ask("list") == "ok 0"; }));
  EXPECT_EQ(cli.Ask("add x SCTP 127.0.0.1 9 1 L"), "error PROTOCOL is TCP, UDP or HTTP");

  // The way out with a mapping running ends the process in order.
  const std::string udp_port = std::to_string(server::testing::FreePort(SOCK_DGRAM));
  EXPECT_EQ(cli.Ask("add game UDP 127.0.0.1 9 " + udp_port + " 本地线路"), "ok sent");
  ASSERT_TRUE(cli.WaitRow([&](const auto& r) { return r[8] == "127.0.0.1:" + udp_port; }))
      << cli.Transcript();
  EXPECT_EQ(cli.Ask("quit"), "ok");
  EXPECT_EQ(cli.Wait(), 0);
}

}  // namespace
}  // namespace portlyn::e2e
