// portlyn-cli's diagnose and version commands against the real service on loopback.
#include <gtest/gtest.h>

#include "diagnose/self_check_world.h"
#include "tests/support/cli_process.h"

namespace portlyn::diagnose {
namespace {

class CliDiagnoseTest : public SelfCheckWorld {
 protected:
  // Needs the fixture's service to be up, since the port and the key paths come from it. Calling
  // it again is fine: the directory may already exist.
  std::vector<std::string> Args() {
    const std::filesystem::path run = dir_.path() / "cli";
    std::filesystem::create_directories(run);
    // The public site is this machine's service too; the check's look-ups stay local.
    app::testing::WriteFile(run / "portlyn.ini", "[服务设置]\n网络诊断地址=127.0.0.1:" +
                                                     std::to_string(ports_.control) + "\n");
    return {"--run-dir",     run.string(),
            "--server",      "127.0.0.1:" + std::to_string(ports_.control),
            "--control-key", server::DataPath(data_dir_, server::kControlPublicKeyFile),
            "--node-key",    server::DataPath(data_dir_, server::kNodePublicKeyFile)};
  }
};

TEST_F(CliDiagnoseTest, TheReportLinesAndTheJsonObject) {
  support::Cli cli(Args());
  EXPECT_EQ(cli.Ask("diagnose"), "ok");
  // Only the start of each line is compared, because the second and fourth items end in a measured
  // latency. The order matters, as each NextLine call takes the next line of output.
  const std::vector<std::string> expected_starts = {
      "环境诊断结果如下：",     "——————————————————————",
      " 1. 访问百度情况：正常", " 2. 本机联网情况：正常，延迟 ",
      " 3. 解析终端域名：正常", " 4. 访问终端情况：正常，延迟 ",
      "——————————————————————", " 网络环境正常"};
  for (const std::string& start : expected_starts) {
    std::optional<std::string> line = cli.NextLine();
    // Must be an ASSERT: the optional is dereferenced right below.
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind(start, 0), 0u) << *line;
  }
  const std::string json = cli.Ask("diagnose --json");
  // With --json the object follows "ok " on the answer line itself. The comparison stops at "ms":
  // because the number varies, and the tail is checked separately.
  EXPECT_EQ(json.rfind("ok {\"public\":{\"address\":\"127.0.0.1:" + std::to_string(ports_.control) +
                           "\",\"resolved\":\"127.0.0.1\",\"ms\":",
                       0),
            0u)
      << json;
  // No mapping is added in this test, so the hops array is empty.
  EXPECT_NE(json.find("\"verdict\":\"网络环境正常\",\"hops\":[]}"), std::string::npos) << json;
  EXPECT_EQ(cli.Ask("diagnose extra"), "error usage: diagnose [--json]");
}

TEST_F(CliDiagnoseTest, VersionAsksTheService) {
  // The offered version first equals the client's own, giving notice 0, and is then raised to
  // 1.2.4, giving notice 2.
  SetVersion({"1.2.3", "", "", ""});
  support::Cli cli(Args());
  EXPECT_EQ(cli.AskUntil("version", [](const std::string& a) { return a.rfind("ok", 0) == 0; }),
            "ok 版本 1.2.3");
  EXPECT_TRUE(cli.LineStartingWith("notice 0 当前客户端版本已经是最新的"));
  SetVersion({"1.2.4", "127.0.0.1:1/p", "00", ""});
  // The answer still names the running version, 1.2.3. The newer number appears only in the
  // notice.
  EXPECT_EQ(cli.Ask("version"), "ok 版本 1.2.3");
  // The offer is asked on the terminal; without --yes and without one it is Cancel.
  EXPECT_TRUE(cli.LineStartingWith("notice 2 当前版本：1.2.3，最新版本：1.2.4，是否要进行更新？"));
}

}  // namespace
}  // namespace portlyn::diagnose
