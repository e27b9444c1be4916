/*
 * Exercises the storage layer through its public calls against a real database, SQLite or
 * PostgreSQL, whichever the test environment selects. The fixture opens a fresh storage holding a
 * single plan, and its tests add accounts, mappings, sessions, start grants, instances and
 * operator commands, then read them back. Results are checked as values: an empty optional, false
 * or a StoreResult code stands for a refusal or failure. Further tests open storages that must
 * fail, or check the SQL text translation with no database. The last ones cut the database off
 * under a running storage and share one database between two storages.
 */
#include "server/storage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "server/sql_dialect.h"
#include "server/temp_dir.h"
#include "server/test_database.h"

namespace portlyn::server {
namespace {

class StorageTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, so the bodies use storage_
  // without a null check. The plan comes first because AddAccount and the duplicate checks put its
  // id into their accounts.
  void SetUp() override {
    if (!db_.unavailable().empty()) GTEST_SKIP() << db_.unavailable();
    std::string error;
    storage_ = Storage::Open(db_.Settings(dir_.path()), &error);
    ASSERT_TRUE(storage_) << error;
    Plan plan;
    plan.name = "default";
    ASSERT_EQ(storage_->AddPlan(plan, &plan_id_), StoreResult::kOk);
  }

  // Uses EXPECT because gtest's ASSERT macros return void and do not compile in a function
  // returning a value. A failed insert is therefore reported while the test goes on with whatever
  // id it got, 0 if none was written.
  std::int64_t AddAccount(const std::string& name, const std::string& email) {
    Account a;
    a.name = name;
    a.email = email;
    a.password_hash = "h";
    a.plan_id = plan_id_;
    a.reg_time = "2024-01-01 00:00:00";
    std::int64_t id = 0;
    EXPECT_EQ(storage_->AddAccount(a, &id), StoreResult::kOk);
    return id;
  }

  // Only fills a struct; nothing is stored until the test passes it to AddMapping, which writes
  // the new id into it. Tests change fields such as domain in between.
  Mapping NewMapping(std::int64_t account, const std::string& protocol, int port) {
    Mapping m;
    m.account_id = account;
    m.nat_name = "web 映射";
    m.protocol = protocol;
    m.n_ip = "127.0.0.1";
    m.n_port = 80;
    m.w_port = port;
    m.server = "本地线路";
    m.setting = "black_compress_-st=300";
    return m;
  }

  // Declaration order matters: members are destroyed in reverse, so storage_ closes before dir_
  // deletes the SQLite file and before db_ drops the PostgreSQL database.
  testing::TestDatabase db_;
  testing::TempDir dir_;
  std::unique_ptr<Storage> storage_;
  std::int64_t plan_id_ = 0;
};

TEST_F(StorageTest, AccountsAreUniqueByNameAndEmailIgnoringCase) {
  std::int64_t id = AddAccount("Alice", "alice@example.com");
  Account dup;
  dup.name = "alice";
  dup.password_hash = "h";
  dup.plan_id = plan_id_;
  EXPECT_EQ(storage_->AddAccount(dup), StoreResult::kDuplicateName);
  // With a new name, only the e-mail can collide, so the two result codes are told apart.
  dup.name = "bob";
  dup.email = "ALICE@example.com";
  EXPECT_EQ(storage_->AddAccount(dup), StoreResult::kDuplicateEmail);
  // Accounts without e-mail do not collide with each other.
  AddAccount("carol", "");
  AddAccount("dave", "");

  auto by_name = storage_->FindAccountByName("ALICE");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->id, id);
  EXPECT_EQ(by_name->name, "Alice");
  auto by_email = storage_->FindAccountByEmail("alice@EXAMPLE.com");
  ASSERT_TRUE(by_email);
  EXPECT_EQ(by_email->id, id);
  // Carol and Dave are both stored with an empty e-mail, yet looking up the empty string must
  // match neither.
  EXPECT_FALSE(storage_->FindAccountByEmail(""));
  EXPECT_FALSE(storage_->FindAccountByName("nobody"));
}

TEST_F(StorageTest, OneSessionPerAccountAndANewPasswordEndsIt) {
  std::int64_t id = AddAccount("alice", "");
  ASSERT_TRUE(storage_->ReplaceSession(id, "t1", "2024-01-01 10:00:00"));
  std::string login_time;
  EXPECT_EQ(storage_->FindSession("t1", &login_time), id);
  EXPECT_EQ(login_time, "2024-01-01 10:00:00");
  // A second login displaces the first: t1 stops resolving as soon as t2 is stored for the same
  // account.
  ASSERT_TRUE(storage_->ReplaceSession(id, "t2", "2024-01-01 11:00:00"));
  EXPECT_FALSE(storage_->FindSession("t1"));
  EXPECT_EQ(storage_->FindSession("t2"), id);
  ASSERT_TRUE(storage_->SetPassword(id, "new"));
  EXPECT_FALSE(storage_->FindSession("t2"));
  EXPECT_EQ(storage_->AccountById(id)->password_hash, "new");
  // The only account in this fresh database is id, so id + 100 names nobody and the update must
  // report false.
  EXPECT_FALSE(storage_->SetPassword(id + 100, "x"));
}

TEST_F(StorageTest, MappingsKeepTheirOrderAndLeaveWithTheirLists) {
  std::int64_t alice = AddAccount("alice", "");
  std::int64_t bob = AddAccount("bob", "");
  Mapping a = NewMapping(alice, "TCP", 20000);
  Mapping b = NewMapping(alice, "UDP", 20000);
  Mapping c = NewMapping(bob, "HTTP", 0);
  c.domain = "www.example.com";
  ASSERT_TRUE(storage_->AddMapping(&a));
  ASSERT_TRUE(storage_->AddMapping(&b));
  ASSERT_TRUE(storage_->AddMapping(&c));
  EXPECT_NE(a.id, b.id);  // random ids; the lists keep creation order

  auto mine = storage_->MappingsOfAccount(alice);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].id, a.id);
  EXPECT_EQ(mine[0].nat_name, "web 映射");
  EXPECT_EQ(mine[0].setting, "black_compress_-st=300");
  EXPECT_EQ(storage_->CountMappings(alice), 2);
  // Port 20000 is held once for TCP and once for UDP. The protocol list filters the match, so
  // {"TCP"} finds one mapping and both protocols find two.
  EXPECT_EQ(storage_->MappingsWithPort(20000, {"TCP"}).size(), 1u);
  EXPECT_EQ(storage_->MappingsWithPort(20000, {"TCP", "UDP"}).size(), 2u);
  EXPECT_EQ(storage_->MappingsWithDomain("www.example.com").size(), 1u);

  a.nat_name = "renamed";
  a.w_port = 20001;
  EXPECT_TRUE(storage_->UpdateMapping(a));
  Mapping foreign = a;
  foreign.account_id = bob;  // another account cannot change it
  EXPECT_FALSE(storage_->UpdateMapping(foreign));
  EXPECT_EQ(storage_->FindMapping(a.id)->nat_name, "renamed");

  ASSERT_TRUE(storage_->SetAccessList(a.id, "black", "1.2.3.4"));
  ASSERT_TRUE(storage_->SetAccessList(a.id, "black", "5.6.*.*\r\n上海"));
  EXPECT_EQ(storage_->GetAccessList(a.id, "black"), "5.6.*.*\r\n上海");
  EXPECT_EQ(storage_->GetAccessList(a.id, "white"), "");
  EXPECT_FALSE(storage_->SetAccessList(a.id, "grey", "x"));

  EXPECT_TRUE(storage_->RemoveMapping(a.id));
  EXPECT_FALSE(storage_->RemoveMapping(a.id));
  EXPECT_FALSE(storage_->FindMapping(a.id));
  // The access list goes with its mapping, and a list that is absent reads as empty text, just
  // like one never set.
  EXPECT_EQ(storage_->GetAccessList(a.id, "black"), "");
  // A new mapping gets an id of its own (ids are random, not counted up).
  Mapping d = NewMapping(alice, "TCP", 20002);
  ASSERT_TRUE(storage_->AddMapping(&d));
  EXPECT_NE(d.id, c.id);
  EXPECT_NE(d.id, a.id);
}

TEST_F(StorageTest, StartGrantsAreUsedOnceBeforeTheyExpire) {
  std::int64_t alice = AddAccount("alice", "");
  ASSERT_TRUE(storage_->AddStartGrant(alice, "local", "10.0.0.1", 1000));
  // The three refusals differ from the grant in one point each: node, address, then time. None of
  // them may use it up, since the matching call after them still has to succeed. Expiry is
  // inclusive: a grant until 1000 is refused at 1001 and accepted at 1000.
  EXPECT_FALSE(storage_->ConsumeStartGrant(alice, "other", "10.0.0.1", 500));
  EXPECT_FALSE(storage_->ConsumeStartGrant(alice, "local", "10.0.0.2", 500));
  EXPECT_FALSE(storage_->ConsumeStartGrant(alice, "local", "10.0.0.1", 1001));
  EXPECT_TRUE(storage_->ConsumeStartGrant(alice, "local", "10.0.0.1", 1000));
  // 900 is well before the expiry, so only the earlier use can explain this refusal.
  EXPECT_FALSE(storage_->ConsumeStartGrant(alice, "local", "10.0.0.1", 900));
  // An empty address accepts a grant from any address.
  ASSERT_TRUE(storage_->AddStartGrant(alice, "local", "10.0.0.1", 1000));
  EXPECT_TRUE(storage_->ConsumeStartGrant(alice, "local", "", 900));
}

TEST_F(StorageTest, InstancesCountRunningMappings) {
  std::int64_t alice = AddAccount("alice", "");
  ASSERT_TRUE(storage_->AddInstance({"tok1", 1, alice, "local", "本地线路", "TCP", 0}));
  ASSERT_TRUE(storage_->AddInstance({"tok2", 2, alice, "local", "本地线路", "UDP", 0}));
  ASSERT_TRUE(storage_->AddInstance({"tok3", 3, alice, "far", "远程", "TCP", 0}));
  // The token must be unique: tok3 is refused although this instance names another mapping, and
  // the count below stays at 3.
  EXPECT_FALSE(storage_->AddInstance({"tok3", 4, alice, "far", "远程", "TCP", 0}));
  EXPECT_EQ(storage_->CountRunningMappings(alice, 0), 3);
  // Passing 0 counts all three instances; passing 2 gives one fewer, as mapping 2 is left out.
  EXPECT_EQ(storage_->CountRunningMappings(alice, 2), 2);
  EXPECT_EQ(storage_->CountInstancesOfLine("本地线路", "TCP"), 1);
  EXPECT_EQ(storage_->FindInstance("tok2")->mapping_id, 2);
  // Returns how many instances were removed: tok1 and tok2 ran on "local", while tok3 on "far"
  // stays until it is removed by token.
  EXPECT_EQ(storage_->RemoveInstancesOfNode("local"), 2);
  EXPECT_TRUE(storage_->RemoveInstance("tok3"));
  EXPECT_EQ(storage_->CountRunningMappings(alice, 0), 0);
}

TEST_F(StorageTest, OperatorCommandsMoveFromPendingToFinished) {
  std::int64_t id = 0;
  // No mapping 7 exists in this database; a command is accepted without one.
  ASSERT_TRUE(storage_->AddOperatorCommand(7, "STOP", 100, &id));
  auto pending = storage_->PendingOperatorCommands();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].command, "STOP");
  EXPECT_EQ(pending[0].mapping_id, 7);
  ASSERT_TRUE(storage_->FinishOperatorCommand(id, "delivered", "ok"));
  EXPECT_TRUE(storage_->PendingOperatorCommands().empty());
  EXPECT_EQ(storage_->FindOperatorCommand(id)->state, "delivered");
}

TEST_F(StorageTest, EverythingSurvivesReopening) {
  std::int64_t alice = AddAccount("alice", "a@b.cn");
  Mapping m = NewMapping(alice, "TCP", 30000);
  ASSERT_TRUE(storage_->AddMapping(&m));
  ASSERT_TRUE(storage_->SetVersionInfo({"1.2.4", "http://127.0.0.1/x", "abc", "日志"}));
  ASSERT_TRUE(storage_->ReplaceTemplates({{"远程桌面", "TCP", "127.0.0.1", "3389", "提示"}}));
  ASSERT_TRUE(storage_->SetConstant("bwlist", "帮助"));
  // The first storage is closed before the second opens, so what is read back can only come from
  // the database.
  storage_.reset();
  std::string error;
  storage_ = Storage::Open(db_.Settings(dir_.path()), &error);
  ASSERT_TRUE(storage_) << error;
  EXPECT_EQ(storage_->FindAccountByName("alice")->email, "a@b.cn");
  EXPECT_EQ(storage_->FindMapping(m.id)->w_port, 30000);
  EXPECT_EQ(storage_->GetVersionInfo().log, "日志");
  ASSERT_EQ(storage_->ListTemplates().size(), 1u);
  EXPECT_EQ(storage_->ListTemplates()[0].n_port, "3389");
  EXPECT_EQ(storage_->GetConstant("bwlist"), "帮助");
  EXPECT_EQ(storage_->FindPlan("default")->maxnat, Plan{}.maxnat);
}

TEST(StorageOpenTest, ReportsAPathThatCannotBeOpened) {
  std::string error;
  EXPECT_FALSE(Storage::Open("/nonexistent-dir/for/sure/portlyn.db", &error));
  EXPECT_FALSE(error.empty());
}

TEST(StorageOpenTest, ReportsAPostgresDatabaseThatCannotBeReached) {
  testing::TempDir dir;
  DatabaseSettings settings;
  // libpq takes a host that begins with a slash as a directory of Unix sockets. This one holds no
  // socket, so the connection fails without any server or network.
  settings.connection = "host=" + dir.path() + " dbname=nothing user=nobody";
  settings.password_file = dir.File("password");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Open needs it.
  std::ofstream(settings.password_file) << "not-for-the-log\n";
  settings.timeout_ms = 1000;
  std::string error;
  EXPECT_FALSE(Storage::Open(settings, &error));
  EXPECT_NE(error.find("cannot reach the PostgreSQL database"), std::string::npos) << error;
  EXPECT_EQ(error.find("not-for-the-log"), std::string::npos) << error;
  settings.password_file = dir.File("missing");
  EXPECT_FALSE(Storage::Open(settings, &error));
  EXPECT_NE(error.find("password file"), std::string::npos) << error;
}

TEST(SqlDialectTest, PlaceholdersAreNumberedOutsideQuotedText) {
  // A question mark inside quotes is neither replaced nor counted, so the three real placeholders
  // become $1, $2 and $3 without a gap.
  EXPECT_EQ(NumberPlaceholders("SELECT a FROM t WHERE b = ? AND c = '?' AND (? = '' OR d = ?)"),
            "SELECT a FROM t WHERE b = $1 AND c = '?' AND ($2 = '' OR d = $3)");
  // INTEGER is translated only as a whole word outside quotes: the default 'INTEGER' and the
  // column big_INTEGER stay as they are. PostgreSQL's own INTEGER has 32 bits, too few for mapping
  // ids of 2^32 and up, hence BIGINT.
  EXPECT_EQ(SchemaFor(Dialect::kPostgres,
                      "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT "
                      "COLLATE NOCASE, k TEXT DEFAULT 'INTEGER', big_INTEGER TEXT)"),
            "CREATE TABLE t(id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, n BIGINT NOT "
            "NULL, s TEXT COLLATE portlyn_nocase, k TEXT DEFAULT 'INTEGER', big_INTEGER TEXT)");
  EXPECT_EQ(SchemaFor(Dialect::kSqlite, "id INTEGER PRIMARY KEY"), "id INTEGER PRIMARY KEY");
}

// The database goes away under a running storage: calls fail as values and say
// so, and work again once it is back (the lost connections are made anew).
TEST_F(StorageTest, CallsFailAsValuesWhileTheDatabaseIsAwayAndRecover) {
  if (!db_.postgres()) GTEST_SKIP() << "PostgreSQL only: a SQLite file does not go away";
  std::int64_t alice = AddAccount("alice", "");
  std::vector<std::string> reports;
  std::mutex reports_mutex;
  storage_->pool().SetErrorSink([&](const std::string& why) {
    std::lock_guard lock(reports_mutex);
    reports.push_back(why);
  });
  // Takes the text after "database " (9 characters) and then cuts it at the next space. Without a
  // following space, find gives npos and the whole rest is the name.
  const std::string name =
      storage_->pool().description().substr(storage_->pool().description().find("database ") + 9);
  const std::string db_name = name.substr(0, name.find(' '));
  // New connections are barred before the existing ones are ended; in the other order the pool
  // could reconnect in between. Admin works from the "postgres" database, so neither statement
  // cuts off its own connection.
  ASSERT_TRUE(db_.Admin("ALTER DATABASE " + db_name + " ALLOW_CONNECTIONS false"));
  ASSERT_TRUE(db_.Admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                        db_name + "'"));
  EXPECT_FALSE(storage_->AccountById(alice));
  EXPECT_EQ(storage_->AddPlan(Plan{}), StoreResult::kError);
  {
    // The sink locks this same mutex, so the block releases it before the next storage call, which
    // may report again.
    std::lock_guard lock(reports_mutex);
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports[0].find("unreachable"), std::string::npos) << reports[0];
  }
  ASSERT_TRUE(db_.Admin("ALTER DATABASE " + db_name + " ALLOW_CONNECTIONS true"));
  // There is no retry loop: the first call after the database returns must already succeed.
  auto back = storage_->AccountById(alice);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "alice");
}

// Two storages on one database (two processes of the service): a start grant
// is taken once, whoever asks first.
TEST_F(StorageTest, AGrantIsTakenOnceAcrossStoragesOfOneDatabase) {
  std::string error;
  auto other = Storage::Open(db_.Settings(dir_.path()), &error);
  ASSERT_TRUE(other) << error;
  std::int64_t alice = AddAccount("alice", "");
  ASSERT_TRUE(storage_->AddStartGrant(alice, "n1", "", 5000));
  // Peeking leaves the grant in place, as the consume right after it shows.
  EXPECT_TRUE(other->PeekStartGrant(alice, "n1", "", 1000));
  EXPECT_TRUE(other->ConsumeStartGrant(alice, "n1", "", 1000));
  // The grant was added through this storage but taken through the other, so the refusal shows
  // that its use is recorded in the shared database.
  EXPECT_FALSE(storage_->ConsumeStartGrant(alice, "n1", "", 1000));
  EXPECT_EQ(other->FindAccountByName("ALICE")->id, alice);
}

}  // namespace
}  // namespace portlyn::server
