// The built portlyn-server program: init, user add, run, and a client logging in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include "server/data_dir.h"
#include "server/panel_requests.h"
#include "server/panel_store.h"
#include "server/server_process.h"
#include "server/storage.h"
#include "server/temp_dir.h"
#include "server/test_database.h"
#include "server/test_peer.h"

namespace portlyn::server::testing {
namespace {

// "init DIR", on the test's database.
std::vector<std::string> InitArgs(const std::string& dir, const TestDatabase& db) {
  // Without PostgreSQL the database option is left out and init uses its default.
  if (!db.postgres()) return {"init", dir};
  return {"init", dir, "--database", db.connection()};
}

// Every listener of a fresh data directory on loopback port 0.
void EphemeralPorts(const std::string& dir) {
  // Must run between init and the first start. The service picks its ports when it binds, so a
  // test has to read the real port from the program's output.
  std::string config;
  ASSERT_TRUE(ReadTextFile(DataPath(dir, "portlyn-server.ini"), &config));
  for (const char* fixed :
       {"0.0.0.0:6000", "0.0.0.0:6001", "0.0.0.0:6002", "0.0.0.0:8080", "127.0.0.1:7500"}) {
    // A changed default address fails here by name, where otherwise the service would silently
    // take a fixed port.
    auto at = config.find(fixed);
    ASSERT_NE(at, std::string::npos) << fixed;
    config.replace(at, std::string(fixed).size(), "127.0.0.1:0");
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the service is started.
  std::ofstream(DataPath(dir, "portlyn-server.ini"), std::ios::trunc) << config;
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
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(DataPath(dir, kNodePrivateKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string control_pem;
  ASSERT_TRUE(ReadTextFile(DataPath(dir, kControlPublicKeyFile), &control_pem));
  EXPECT_EQ(control_pem.size(), 460u);  // SubjectPublicKeyInfo of RSA-2048 with CR LF
  EXPECT_EQ(control_pem.rfind("-----BEGIN PUBLIC KEY-----\r\n", 0), 0u);

  ASSERT_EQ(RunProgram({"user", "add", dir, "uma", "secret1"}, &out), 0) << out;
  EXPECT_NE(RunProgram({"user", "add", dir, "uma", "secret1"}, &out), 0);
  // The password is the one accepted for uma, so it is the one-letter name that is refused.
  EXPECT_NE(RunProgram({"user", "add", dir, "x", "secret1"}, &out), 0);
  // Speed and group level are read back from the login reply below, which ties the plan commands
  // to what a client is told.
  ASSERT_EQ(
      RunProgram({"plan", "set", dir, "gold", "speed=50", "maxnat=20", "group_level=2"}, &out), 0)
      << out;
  ASSERT_EQ(RunProgram({"user", "plan", dir, "uma", "gold"}, &out), 0) << out;

  // Tests never take fixed ports: every listener on loopback port 0.
  EphemeralPorts(dir);
  // A failed ASSERT in the helper returns only from the helper, so the test has to stop itself
  // here.
  ASSERT_FALSE(HasFailure());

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

// Expects an account whose password is "secret1". ASSERT cannot be used in a function that returns
// a value, so failures are recorded with EXPECT and only a missing port returns null.
std::unique_ptr<ChannelPeer> LogIn(RunningServer& server, const std::string& dir,
                                   const std::string& name) {
  auto port = server.WaitFor(std::regex("running; control port ([0-9]+)"));
  EXPECT_TRUE(port) << server.output();
  if (!port) return nullptr;
  std::string control_pem;
  EXPECT_TRUE(ReadTextFile(DataPath(dir, kControlPublicKeyFile), &control_pem));
  auto peer = std::make_unique<ChannelPeer>();
  EXPECT_TRUE(peer->Open(static_cast<std::uint16_t>(std::stoi(*port)), control_pem));
  EXPECT_TRUE(peer->WaitFor("back auth"));
  peer->Send(MakeDoc({{"type", "client_info"}, {"os", "Linux"}, {"pid", "1"}}));
  EXPECT_TRUE(peer->WaitFor("back client_info"));
  peer->Send(MakeDoc({{"type", "login"}, {"name", name}, {"password", "secret1"}}));
  Doc login = peer->WaitFor("back login");
  EXPECT_TRUE(login && login->GetText("msg") == "登录成功");
  if (login) {
    // Later requests on this peer are made under the token and name kept here.
    peer->token = login->GetText("token");
    peer->name = name;
  }
  return peer;
}

TEST(BinaryTest, KilledDuringPurchasesTheBalanceIsTheLedgersSumAndTheOrdersAgree) {
  TempDir temp;
  const std::string dir = temp.path() + "/service";
  std::string out;
  // The default database is used, without the choice of PostgreSQL, because the test later opens
  // the database file in the data directory itself.
  ASSERT_EQ(RunProgram({"init", dir}, &out), 0) << out;
  ASSERT_EQ(RunProgram({"user", "add", dir, "vera", "secret1"}, &out), 0) << out;
  ASSERT_EQ(RunProgram({"product", "add", dir, "小套餐", "0.07", "default"}, &out), 0) << out;
  EphemeralPorts(dir);

  std::int64_t account = 0;
  {
    RunningServer server(dir);
    auto peer = LogIn(server, dir, "vera");
    ASSERT_TRUE(peer);
    peer->Send(MakeDoc({{"type", "pay_shop_money"}, {"amount", "50"}, {"pay_type", "微信"}}));
    Doc pay = peer->WaitFor("back pay_shop_money");
    ASSERT_TRUE(pay);
    ASSERT_EQ(pay->GetText("result"), "ok") << pay->GetText("msg");
    // The payment is confirmed by a separate run of the program on the same directory while the
    // service is running.
    ASSERT_EQ(RunProgram({"pay", "confirm", dir, pay->GetText("pay_id")}, &out), 0) << out;
    peer->Send(MakeDoc({{"type", "get_shop_money_list"}, {"auto", "真"}}));
    Doc products = peer->WaitFor("back get_shop_money_list");
    ASSERT_TRUE(products);
    const std::string pid = products->GetText("pid_1");

    // Orders created, then their confirmations in flight when the service dies.
    std::vector<std::string> oids;
    // Each order is awaited, so all 40 exist before the first confirmation is sent. At 0.07 each
    // they cost 2.80, well within the 50 paid in.
    for (int i = 0; i < 40; ++i) {
      peer->Send(MakeDoc({{"type", "buy_shop_money"}, {"pid", pid}, {"num", "1"}}));
      Doc order = peer->WaitFor("back buy_shop_money");
      ASSERT_TRUE(order && order->GetText("result") == "ok");
      oids.push_back(order->GetText("oid"));
    }
    // Confirmations are sent without waiting for replies, so that the kill can fall in the middle
    // of them.
    for (const auto& oid : oids) {
      peer->Send(MakeDoc({{"type", "buy_shop_money_sure"}, {"oid", oid}, {"pl", ""}}));
    }
    // Ten replies guarantee at least ten purchases. How many of the other thirty get through
    // depends on timing, so the checks below work with the number found.
    for (int through = 0; through < 10; ++through) {  // the first ten are through
      Doc sure = peer->WaitFor("back buy_shop_money_sure");
      ASSERT_TRUE(sure && sure->GetText("result") == "ok");
    }
    server.Kill();
  }

  // The database as the killed service left it.
  std::string error;
  auto storage = Storage::Open(DataPath(dir, kDatabaseFileName), &error);
  ASSERT_TRUE(storage) << error;
  account = storage->FindAccountByName("vera")->id;
  PanelStore& panels = storage->panels();
  std::int64_t paid_in = 0;
  for (const Payment& p : panels.PaymentsSince(account, 0)) paid_in += p.amount;
  std::int64_t spent = 0;
  int bought = 0;
  for (const Order& o : panels.OrdersSince(account, 0)) {
    // An order returned here in any other state fails the test, as its amount would count as spent
    // without having been paid.
    ASSERT_EQ(o.state, "paid") << o.oid;
    spent += o.amount;
    ++bought;
  }
  std::printf("killed after %d of 40 purchases were paid\n", bought);
  // A purchase that was confirmed to the client must survive the kill.
  EXPECT_GE(bought, 10);
  EXPECT_EQ(paid_in, 5000);
  // The ledger is compared with payments less orders, and the stored balance with the ledger. With
  // 12 purchases of 7 fen, all would come to 5000 - 84 = 4916. A purchase written only in part
  // would break one of the two.
  EXPECT_EQ(panels.LedgerSum(account), paid_in - spent);
  EXPECT_EQ(panels.BalanceOf(account).money, panels.LedgerSum(account));
  // The database is released before the service opens it again.
  storage.reset();

  // The service starts again on the same data and tells the same balance.
  RunningServer again(dir);
  auto peer = LogIn(again, dir, "vera");
  ASSERT_TRUE(peer);
  peer->Send(MakeDoc({{"type", "get_all_info"}}));
  // The request for all information is answered by several kinds of reply; the balance is in the
  // shop's.
  Doc shop = peer->WaitFor("back get_shop_info");
  ASSERT_TRUE(shop);
  EXPECT_EQ(shop->GetText("shop_money"), FenText(paid_in - spent));
  EXPECT_EQ(again.Terminate(), 0) << again.output();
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
  // The output is cleared so that the text looked for below can only come from the next command.
  out.clear();
  // The trailing remark is left out here; the message checked below shows that the protocol is
  // what is refused.
  EXPECT_NE(RunProgram({"template", "add", dir, "x", "FTP", "127.0.0.1", "21"}, &out), 0);
  EXPECT_NE(out.find("TCP, UDP or HTTP"), std::string::npos) << out;
  out.clear();
  ASSERT_EQ(RunProgram({"template", "list", dir}, &out), 0);
  // One template per line, its fields separated by tabs in the order in which they were given to
  // "add".
  EXPECT_NE(out.find("面板\tTCP\t127.0.0.1\t8888\t宝塔\n"), std::string::npos) << out;
  ASSERT_EQ(RunProgram({"template", "remove", dir, "面板"}, &out), 0);
  out.clear();
  ASSERT_EQ(RunProgram({"template", "list", dir}, &out), 0);
  EXPECT_EQ(out.find("面板"), std::string::npos) << out;

  out.clear();
  // With only the directory the command prints the table, which holds entries before one has been
  // loaded.
  ASSERT_EQ(RunProgram({"process-info", dir}, &out), 0);
  EXPECT_NE(out.find("redis-server["), std::string::npos) << out;
  const std::string file = temp.path() + "/table.txt";
  std::ofstream(file) << "myd[我的服务]\n";
  // With a file as well, the command loads the table from it.
  ASSERT_EQ(RunProgram({"process-info", dir, file}, &out), 0) << out;
  out.clear();
  ASSERT_EQ(RunProgram({"process-info", dir}, &out), 0);
  // Comparing the whole output shows that the loaded file replaces the earlier table and is not
  // added to it.
  EXPECT_EQ(out, "myd[我的服务]\n");
}

}  // namespace
}  // namespace portlyn::server::testing
