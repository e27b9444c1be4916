// The built portlyn-server program: init, user add, run, and a client logging in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include "server/data_dir.h"
#include "server/server_process.h"
#include "server/temp_dir.h"
#include "server/test_database.h"
#include "server/test_peer.h"

namespace portlyn::server::testing {
namespace {

// "init DIR", on the test's database.
std::vector<std::string> InitArgs(const std::string& dir, const TestDatabase& db) {
  if (!db.postgres()) return {"init", dir};
  return {"init", dir, "--database", db.connection()};
}

TEST(BinaryTest, InitThenRunServesAClient) {
  TestDatabase db;
  if (!db.unavailable().empty()) GTEST_SKIP() << db.unavailable();
  TempDir temp;
  const std::string dir = temp.path() + "/service";
  std::string out;
  ASSERT_EQ(RunProgram(InitArgs(dir, db), &out), 0) << out;
  EXPECT_NE(RunProgram(InitArgs(dir, db), &out), 0);  // never over an existing service

  struct stat st {};
  ASSERT_EQ(::stat(DataPath(dir, kControlPrivateKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(DataPath(dir, kNodePrivateKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string control_pem;
  ASSERT_TRUE(ReadTextFile(DataPath(dir, kControlPublicKeyFile), &control_pem));
  EXPECT_EQ(control_pem.size(), 460u);  // SubjectPublicKeyInfo of RSA-2048 with CR LF
  EXPECT_EQ(control_pem.rfind("-----BEGIN PUBLIC KEY-----\r\n", 0), 0u);

  ASSERT_EQ(RunProgram({"user", "add", dir, "uma", "secret1"}, &out), 0) << out;
  EXPECT_NE(RunProgram({"user", "add", dir, "uma", "secret1"}, &out), 0);
  EXPECT_NE(RunProgram({"user", "add", dir, "x", "secret1"}, &out), 0);
  ASSERT_EQ(
      RunProgram({"plan", "set", dir, "gold", "speed=50", "maxnat=20", "group_level=2"}, &out), 0)
      << out;
  ASSERT_EQ(RunProgram({"user", "plan", dir, "uma", "gold"}, &out), 0) << out;

  // Tests never take fixed ports: every listener on loopback port 0.
  std::string config;
  ASSERT_TRUE(ReadTextFile(DataPath(dir, "portlyn-server.ini"), &config));
  for (const char* fixed : {"0.0.0.0:6000", "0.0.0.0:6001", "0.0.0.0:6002", "0.0.0.0:8080"}) {
    auto at = config.find(fixed);
    ASSERT_NE(at, std::string::npos) << fixed;
    config.replace(at, std::string(fixed).size(), "127.0.0.1:0");
  }
  std::ofstream(DataPath(dir, "portlyn-server.ini"), std::ios::trunc) << config;

  RunningServer server(dir);
  auto port = server.WaitFor(std::regex("running; control port ([0-9]+)"));
  ASSERT_TRUE(port) << server.output();

  ChannelPeer peer;
  ASSERT_TRUE(peer.Open(static_cast<std::uint16_t>(std::stoi(*port)), control_pem));
  ASSERT_TRUE(peer.WaitFor("back auth"));
  peer.Send(MakeDoc({{"type", "client_info"}, {"os", "Linux"}, {"pid", "1"}}));
  ASSERT_TRUE(peer.WaitFor("back client_info"));
  peer.Send(MakeDoc({{"type", "login"}, {"name", "uma"}, {"password", "secret1"}}));
  Doc login = peer.WaitFor("back login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->GetText("msg"), "登录成功");
  EXPECT_EQ(login->GetText("speed"), "50");
  EXPECT_EQ(login->GetText("group_level"), "2");

  EXPECT_EQ(server.Terminate(), 0) << server.output();
  EXPECT_NE(server.output().find("logged in"), std::string::npos);
}

TEST(BinaryTest, TemplateAndProcessInfoCommands) {
  TestDatabase db;
  if (!db.unavailable().empty()) GTEST_SKIP() << db.unavailable();
  TempDir temp;
  const std::string dir = temp.path() + "/service";
  std::string out;
  ASSERT_EQ(RunProgram(InitArgs(dir, db), &out), 0) << out;
  ASSERT_EQ(RunProgram({"template", "add", dir, "面板", "TCP", "127.0.0.1", "8888", "宝塔"}, &out),
            0)
      << out;
  out.clear();
  EXPECT_NE(RunProgram({"template", "add", dir, "x", "FTP", "127.0.0.1", "21"}, &out), 0);
  EXPECT_NE(out.find("TCP, UDP or HTTP"), std::string::npos) << out;
  out.clear();
  ASSERT_EQ(RunProgram({"template", "list", dir}, &out), 0);
  EXPECT_NE(out.find("面板\tTCP\t127.0.0.1\t8888\t宝塔\n"), std::string::npos) << out;
  ASSERT_EQ(RunProgram({"template", "remove", dir, "面板"}, &out), 0);
  out.clear();
  ASSERT_EQ(RunProgram({"template", "list", dir}, &out), 0);
  EXPECT_EQ(out.find("面板"), std::string::npos) << out;

  out.clear();
  ASSERT_EQ(RunProgram({"process-info", dir}, &out), 0);
  EXPECT_NE(out.find("redis-server["), std::string::npos) << out;
  const std::string file = temp.path() + "/table.txt";
  std::ofstream(file) << "myd[我的服务]\n";
  ASSERT_EQ(RunProgram({"process-info", dir, file}, &out), 0) << out;
  out.clear();
  ASSERT_EQ(RunProgram({"process-info", dir}, &out), 0);
  EXPECT_EQ(out, "myd[我的服务]\n");
}

}  // namespace
}  // namespace portlyn::server::testing
