// A mapping cannot be taken over from its owner: a start on a node link stays
// provisional (no public port, no visitor) until the owner's own control session
// reports it, an unreported start ends without using the owner's grant, and new
// mappings get ids that cannot be counted up to.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "server/relay_node.h"
#include "server/service_fixture.h"
#include "server/storage.h"

namespace portlyn::server::testing {
namespace {

constexpr int kConfirmTimeoutMs = 1500;

class TakeoverTest : public ServiceFixture {
 protected:
  void Adjust(ServiceOptions* options) override {
    options->start_confirm_timeout_ms = kConfirmTimeoutMs;
  }

  void AskForNode(ChannelPeer* control) {
    control->Send(MakeDoc(
        {{"type", "get_server_ip"}, {"cid", "0"}, {"protocol", "TCP"}, {"server", "本地线路"}}));
    Doc address = control->WaitFor("back get_server_ip");
    ASSERT_TRUE(address);
    ASSERT_EQ(address->GetText("msg"), "ok");
  }

  // A node link that asks to start the mapping under the given account name,
  // as anyone who can reach the node may; the node's answer is returned.
  Doc StartAs(ChannelPeer* link, const std::string& name, const std::string& nnid) {
    if (!link->Open(ports_.node_link, node_pem_, false) || !link->WaitFor("back auth")) {
      return nullptr;
    }
    link->Send(MakeDoc({{"type", "start_nat"}, {"name", name}, {"nnid", nnid}, {"nat_name", "x"}}),
               false);
    return link->WaitFor("back start_nat");
  }

  // A start the owner confirms: the node's answer and the report's both "ok".
  Doc StartConfirmed(ChannelPeer* link, ChannelPeer* owner, const std::string& nnid) {
    Doc reply = StartAs(link, owner->name, nnid);
    EXPECT_TRUE(reply && reply->GetText("msg") == "ok");
    if (!reply) return nullptr;
    Doc report = Report(owner, reply);
    EXPECT_TRUE(report && report->GetText("msg") == "ok");
    return reply;
  }

  Doc Report(ChannelPeer* control, const Doc& node_reply) {
    control->Send(MakeDoc({{"type", "start_nat"},
                           {"nat_token", node_reply->GetText("token")},
                           {"nat_name", node_reply->GetText("nat_name")},
                           {"result", node_reply->GetText("msg")},
                           {"cid", "0"}}));
    return control->WaitFor("back start_nat");
  }

  // Every message the link received until it was closed.
  static std::vector<std::string> TypesUntilClosed(ChannelPeer* link) {
    std::vector<std::string> types;
    while (Doc doc = link->Next()) types.push_back(doc->GetText("type"));
    return types;
  }
};

TEST_F(TakeoverTest, AttackerStartLoopGetsNoStartAndNoVisitor) {
  auto victim = LoggedIn("vera");
  const std::uint16_t w_port = FreePort();
  Doc added = AddMapping(victim.get(), "TCP", std::to_string(w_port), "");
  ASSERT_TRUE(added);
  const std::string nnid = added->GetText("nnid");
  ASSERT_NO_FATAL_FAILURE(AskForNode(victim.get()));

  // From the victim's own address, with the victim's name and mapping id, and
  // before the victim's own start: the attacker gets a start that never opens,
  // and hears neither the node's address nor a payload key nor the mapping's
  // local address.
  std::vector<std::unique_ptr<ChannelPeer>> attackers;
  for (int i = 0; i < 4; ++i) {
    attackers.push_back(std::make_unique<ChannelPeer>());
    Doc reply = StartAs(attackers.back().get(), "vera", nnid);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetText("msg"), "ok");
    for (const char* member : {"ip", "port", "jd_port", "encrypt", "n_ip", "n_port", "wport"}) {
      EXPECT_FALSE(reply->Has(member)) << member;
    }
  }
  TcpVisitor early;
  EXPECT_FALSE(early.Connect(w_port)) << "the public port opened before the owner confirmed";

  ChannelPeer owner;
  Doc reply = StartConfirmed(&owner, victim.get(), nnid);
  ASSERT_TRUE(reply);

  TcpVisitor visitor;
  ASSERT_TRUE(visitor.Connect(w_port));
  ASSERT_TRUE(visitor.Send("for vera only"));
  Doc join = owner.WaitFor("WSjoin_TCP");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->GetText("token"), reply->GetText("token"));
  auto data = OpenVisitorLink(join->GetText("wid"));
  auto pack = data->Next();
  ASSERT_TRUE(pack);
  EXPECT_EQ(*pack, "for vera only");

  // The attackers' starts end unconfirmed: none of them saw the visitor or the
  // whole start reply.
  for (auto& attacker : attackers) {
    for (const auto& type : TypesUntilClosed(attacker.get())) {
      EXPECT_NE(type, "WSjoin_TCP");
      EXPECT_NE(type, "back start_nat");
    }
    EXPECT_TRUE(attacker->pack().closed());
  }
  EXPECT_TRUE(WaitUntil([&] { return service_->node()->ProvisionalCount() == 0; }));
  EXPECT_EQ(service_->node()->InstanceCount(), 1u);
}

TEST_F(TakeoverTest, RunningMappingStaysWithItsOwnerWhenAnotherGrantIsOut) {
  auto victim = LoggedIn("walt");
  const std::uint16_t w_port = FreePort();
  Doc added = AddMapping(victim.get(), "TCP", std::to_string(w_port), "");
  ASSERT_TRUE(added);
  const std::string nnid = added->GetText("nnid");
  auto started = StartOnNode(victim.get(), nnid, "TCP");
  ASSERT_TRUE(started.report);
  ASSERT_EQ(started.report->GetText("msg"), "ok");

  // The owner asks for the node again (another mapping, a restart): the attacker
  // races for that grant with the running mapping's id.
  ASSERT_NO_FATAL_FAILURE(AskForNode(victim.get()));
  ChannelPeer attacker;
  ASSERT_TRUE(StartAs(&attacker, "walt", nnid));
  for (const auto& type : TypesUntilClosed(&attacker)) EXPECT_NE(type, "WSjoin_TCP");

  TcpVisitor visitor;
  ASSERT_TRUE(visitor.Connect(w_port));
  Doc join = started.link->WaitFor("WSjoin_TCP");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->GetText("token"), started.reply->GetText("token"));
}

TEST_F(TakeoverTest, UnreportedStartOpensNothingEndsAndLeavesTheGrant) {
  auto owner = LoggedIn("xena");
  const std::uint16_t w_port = FreePort();
  Doc added = AddMapping(owner.get(), "TCP", std::to_string(w_port), "");
  ASSERT_TRUE(added);
  const std::string nnid = added->GetText("nnid");
  ASSERT_NO_FATAL_FAILURE(AskForNode(owner.get()));

  ChannelPeer unreported;
  Doc reply = StartAs(&unreported, "xena", nnid);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->GetText("msg"), "ok");
  EXPECT_EQ(service_->node()->ProvisionalCount(), 1u);
  EXPECT_EQ(service_->node()->InstanceCount(), 0u);
  TcpVisitor refused;
  EXPECT_FALSE(refused.Connect(w_port));
  EXPECT_TRUE(unreported.pack().WaitClosed());
  EXPECT_TRUE(log_.WaitFor({"not confirmed by its owner in time"}));
  // Too late now: the report of the expired start is refused.
  Doc late = Report(owner.get(), reply);
  ASSERT_TRUE(late);
  EXPECT_NE(late->GetText("msg"), "ok");

  // The grant of the first get_server_ip is still there for the real start.
  ChannelPeer real;
  ASSERT_TRUE(StartConfirmed(&real, owner.get(), nnid));
  TcpVisitor visitor;
  EXPECT_TRUE(visitor.Connect(w_port));
  EXPECT_TRUE(real.WaitFor("WSjoin_TCP"));
}

TEST_F(TakeoverTest, AnotherAccountCannotConfirmTheStart) {
  auto owner = LoggedIn("yves");
  auto other = LoggedIn("zora");
  const std::uint16_t w_port = FreePort();
  Doc added = AddMapping(owner.get(), "TCP", std::to_string(w_port), "");
  ASSERT_TRUE(added);
  ASSERT_NO_FATAL_FAILURE(AskForNode(owner.get()));
  ChannelPeer link;
  Doc reply = StartAs(&link, "yves", added->GetText("nnid"));
  ASSERT_TRUE(reply);
  Doc report = Report(other.get(), reply);
  ASSERT_TRUE(report);
  EXPECT_NE(report->GetText("msg"), "ok");
  TcpVisitor visitor;
  EXPECT_FALSE(visitor.Connect(w_port));
  EXPECT_EQ(service_->node()->InstanceCount(), 0u);
}

TEST_F(TakeoverTest, NewMappingIdsAreRandomAndKeepCreationOrder) {
  auto peer = LoggedIn("ursa");
  std::vector<std::int64_t> ids;
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("order" + std::to_string(i));
    Doc added = AddMapping(peer.get(), "TCP", std::to_string(20000 + i), "", "", names.back());
    ASSERT_TRUE(added);
    ASSERT_EQ(added->GetText("msg"), "添加映射成功");
    ids.push_back(std::stoll(added->GetText("nnid")));
  }
  std::set<std::int64_t> gaps;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_GE(ids[i], std::int64_t{1} << 32);
    EXPECT_LT(ids[i], std::int64_t{1} << 53);
    if (i > 0) gaps.insert(ids[i] - ids[i - 1]);
  }
  EXPECT_GT(gaps.size(), 1u) << "ids go up in steps";
  auto account = service_->storage()->FindAccountByName("ursa");
  ASSERT_TRUE(account);
  auto rows = service_->storage()->MappingsOfAccount(account->id);
  ASSERT_EQ(rows.size(), names.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].nat_name, names[i]);
}

// A database of an earlier version: its rows keep their ids and their order, and
// a new row comes after them with a random id.
TEST(MappingIdUpgrade, OldRowsKeepTheirIdsAndOrder) {
  TempDir dir;
  const std::string path = dir.File("portlyn.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* old_schema = R"(
      CREATE TABLE plans(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,
        speed INTEGER NOT NULL, buffer INTEGER NOT NULL, buffer_num INTEGER NOT NULL,
        jd_buffer INTEGER NOT NULL, maxcon INTEGER NOT NULL, maxnat INTEGER NOT NULL,
        group_level INTEGER NOT NULL, group_name TEXT NOT NULL);
      CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
        email TEXT NOT NULL DEFAULT '' COLLATE NOCASE, password_hash TEXT NOT NULL,
        plan_id INTEGER NOT NULL REFERENCES plans(id), reg_time TEXT NOT NULL,
        reg_ip TEXT NOT NULL DEFAULT '', status INTEGER NOT NULL DEFAULT 1);
      CREATE TABLE mappings(id INTEGER PRIMARY KEY AUTOINCREMENT,
        account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
        nat_name TEXT NOT NULL, protocol TEXT NOT NULL, n_ip TEXT NOT NULL,
        n_port INTEGER NOT NULL, w_port INTEGER NOT NULL, server TEXT NOT NULL,
        domain TEXT NOT NULL, setting TEXT NOT NULL, created INTEGER NOT NULL);
      INSERT INTO plans VALUES(1, 'default', 10, 5, 20, 20, 100, 10, 1, 'x');
      INSERT INTO accounts(id, name, password_hash, plan_id, reg_time) VALUES(1, 'old', 'h', 1, 't');
      INSERT INTO mappings VALUES(1, 1, 'first', 'TCP', '127.0.0.1', 80, 20001, 'l', '', '', 5);
      INSERT INTO mappings VALUES(2, 1, 'second', 'TCP', '127.0.0.1', 81, 20002, 'l', '', '', 5);
      PRAGMA user_version = 1;)";
    ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  std::string error;
  auto storage = Storage::Open(path, &error);
  ASSERT_TRUE(storage) << error;
  Mapping added;
  added.account_id = 1;
  added.nat_name = "third";
  added.protocol = "TCP";
  added.n_ip = "127.0.0.1";
  added.n_port = 82;
  added.w_port = 20003;
  added.server = "l";
  ASSERT_TRUE(storage->AddMapping(&added));
  EXPECT_GE(added.id, std::int64_t{1} << 32);
  auto rows = storage->MappingsOfAccount(1);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].nat_name, "first");
  EXPECT_EQ(rows[1].id, 2);
  EXPECT_EQ(rows[2].id, added.id);
  EXPECT_TRUE(storage->FindMapping(1));
}

}  // namespace
}  // namespace portlyn::server::testing
