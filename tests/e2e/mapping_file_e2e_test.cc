// Moving mappings between accounts with a mapping file: portlyn-cli's export of one
// account and import into another on the same service, and an import with bad
// entries, against the real service in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "tests/support/cli_process.h"

namespace portlyn::e2e {
namespace {

using support::Cli;
using support::SplitTabs;

class MappingFileTest : public EndToEndTest {
 protected:
  void AdjustService() override {
    std::string error;
    ASSERT_TRUE(server::AddUser(data_dir_, "bob", "secret2", "", "default", 1000, &error)) << error;
  }

  std::unique_ptr<Cli> LoggedIn(const std::string& folder, const std::string& login) {
    auto cli = std::make_unique<Cli>(std::vector<std::string>{
        "--run-dir", (dir_.path() / folder).string(), "--server",
        "127.0.0.1:" + std::to_string(ports_.control), "--control-key",
        server::DataPath(data_dir_, server::kControlPublicKeyFile), "--node-key",
        server::DataPath(data_dir_, server::kNodePublicKeyFile), "--probe", "127.0.0.1:1",
        "--yes"});
    EXPECT_TRUE(cli->LineStartingWith("panel normal"));
    EXPECT_EQ(cli->Ask("login " + login), "ok sent");
    EXPECT_EQ(cli->LineStartingWith("page "), "page main");
    return cli;
  }

  // The rows of a table answer whose head was just read.
  static std::vector<std::vector<std::string>> Rows(Cli& cli, const std::string& head) {
    std::vector<std::vector<std::string>> rows;
    const auto count = common::TextToInt(head.substr(3, head.find(' ', 3) - 3));
    for (std::int64_t i = 0; i < count; ++i) {
      std::optional<std::string> line = cli.NextLine();
      if (!line) break;
      rows.push_back(SplitTabs(*line));
    }
    return rows;
  }

  std::map<std::string, server::Mapping> MappingsOf(const std::string& account) {
    std::map<std::string, server::Mapping> by_name;
    const auto id = service_->storage()->FindAccountByName(account)->id;
    for (const server::Mapping& m : service_->storage()->MappingsOfAccount(id)) {
      by_name[m.nat_name] = m;
    }
    return by_name;
  }
};

TEST_F(MappingFileTest, ExportOfOneAccountImportsIntoAnotherWithLinesPortsAndOptions) {
  AddServerMapping("web", "TCP", "white_compress_autoStart_-pp=2", 8080);
  AddServerMapping("dns", "UDP", "black_encrypt_", 53);
  const std::string ssh = AddServerMapping("ssh", "TCP", "black_", 22);
  const std::string file = (dir_.path() / "mappings.json").string();
  {
    auto alice = LoggedIn("alice", "alice secret1");
    ASSERT_TRUE(WaitFor([&] { return alice->List().size() == 3; }));
    EXPECT_EQ(alice->Ask("export " + file), "ok 3 mappings written to " + file);
    const std::string line = alice->Ask("export -");
    EXPECT_TRUE(line.starts_with("ok {\"format\":\"portlyn-mappings\",\"version\":1,")) << line;
    EXPECT_NE(line.find("\"access\":\"white\",\"compress\":true,\"encrypt\":false,"
                        "\"auto_start\":false,\"advanced\":\"-pp=2\""),
              std::string::npos)
        << line;
    EXPECT_EQ(alice->Ask("quit"), "ok");
    EXPECT_EQ(alice->Wait(), 0);
  }
  // The port of one exported mapping is free again; the other two stay taken.
  ASSERT_TRUE(service_->storage()->RemoveMapping(common::TextToInt(ssh)));

  auto bob = LoggedIn("bob", "bob secret2");
  const std::string head = bob->Ask("import " + file);
  ASSERT_EQ(head, "ok 3 3 added 0 refused") << bob->Transcript();
  const auto rows = Rows(*bob, head);
  ASSERT_EQ(rows.size(), 3u);
  const std::map<std::string, server::Mapping> imported = MappingsOf("bob");
  ASSERT_EQ(imported.size(), 3u);
  const std::map<std::string, server::Mapping> alice = MappingsOf("alice");
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[2], "added");
    EXPECT_EQ(row[5], "添加映射成功");
    const server::Mapping& m = imported.at(row[1]);
    EXPECT_EQ(row[3], std::to_string(m.w_port));
    EXPECT_EQ(m.server, "本地线路");
    EXPECT_EQ(m.n_ip, "127.0.0.1");
    if (row[1] == "ssh") {
      // Its port was free: kept.
      EXPECT_EQ(row[4], "");
      EXPECT_EQ(m.setting, "black_");
      EXPECT_EQ(m.n_port, 22);
    } else {
      // Taken by the first account on the same node: another port of the line.
      const server::Mapping& original = alice.at(row[1]);
      EXPECT_EQ(row[4], std::to_string(original.w_port));
      EXPECT_NE(m.w_port, original.w_port);
      EXPECT_GE(m.w_port, 10000);
      EXPECT_LE(m.w_port, 60000);
      EXPECT_EQ(m.protocol, original.protocol);
      EXPECT_EQ(m.n_port, original.n_port);
      EXPECT_EQ(m.setting, original.setting);
    }
  }
  EXPECT_EQ(bob->Ask("quit"), "ok");
}

TEST_F(MappingFileTest, BadEntriesAreNamedAndTheGoodOnesImported) {
  auto bob = LoggedIn("bob", "bob secret2");
  bob->Send("import -");
  bob->Send(R"({"format": "portlyn-mappings", "version": 1, "mappings": [)");
  bob->Send(R"( {"name": "one", "protocol": "TCP", "local_ip": "127.0.0.1", "local_port": 9,)");
  bob->Send(R"(  "remote_port": "random", "line": "本地线路"},)");
  bob->Send(R"( {"name": "two", "protocol": "FTP", "local_ip": "127.0.0.1", "local_port": 9,)");
  bob->Send(R"(  "remote_port": 20000, "line": "本地线路"},)");
  bob->Send(R"( {"name": "three", "protocol": "UDP", "local_ip": "127.0.0.1", "local_port": 9,)");
  bob->Send(R"(  "remote_port": 20001, "line": "没有的线路"},)");
  bob->Send(R"( {"name": "x", "protocol": "TCP", "local_ip": "127.0.0.1", "local_port": 9,)");
  bob->Send(R"(  "remote_port": 20002, "line": "本地线路"},)");
  bob->Send(R"( {"name": "four", "protocol": "http", "local_ip": "127.0.0.1", "local_port": 80,)");
  bob->Send(R"(  "domain": "four.example.com", "line": "本地线路",)");
  bob->Send(R"(  "options": {"access": "white", "auto_start": false}}]})");
  const std::string head = bob->Ask(".");
  ASSERT_EQ(head, "ok 5 2 added 3 refused") << bob->Transcript();
  const auto rows = Rows(*bob, head);
  ASSERT_EQ(rows.size(), 5u);
  const std::vector<std::vector<std::string>> expected_heads = {
      {"1", "one", "added"}, {"2", "two", "refused"}, {"3", "three", "refused"},
      {"4", "x", "refused"}, {"5", "four", "added"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 6u);
    EXPECT_EQ(std::vector<std::string>(rows[i].begin(), rows[i].begin() + 3), expected_heads[i]);
  }
  EXPECT_EQ(rows[1][5], "protocol 应为 TCP、UDP 或 HTTP");
  // The service's own refusal, and the name rule of the editor.
  EXPECT_EQ(rows[2][5], "映射线路不存在，请重新选择映射线路");
  EXPECT_EQ(rows[3][5], std::string(app::kHelpName));
  EXPECT_EQ(rows[4][3], "four.example.com");
  const auto imported = MappingsOf("bob");
  ASSERT_EQ(imported.size(), 2u);
  EXPECT_EQ(imported.at("four").setting, "white_autoStart_");
  EXPECT_EQ(std::to_string(imported.at("one").w_port), rows[0][3]);
  // A file that is not a mapping file sends nothing.
  EXPECT_EQ(bob->Ask("import " + (dir_.path() / "missing.json").string()),
            "error cannot read " + (dir_.path() / "missing.json").string());
  app::testing::WriteFile((dir_.path() / "other.json").string(), R"({"mappings": []})");
  EXPECT_EQ(bob->Ask("import " + (dir_.path() / "other.json").string()),
            "error 不是映射文件：\"format\" 应为 \"portlyn-mappings\"");
  EXPECT_EQ(MappingsOf("bob").size(), 2u);
  EXPECT_EQ(bob->Ask("quit"), "ok");
}

}  // namespace
}  // namespace portlyn::e2e
