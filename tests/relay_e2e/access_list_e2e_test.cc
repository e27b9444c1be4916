// The console's black and white lists on a running mapping, saved through the
// client's list editors to the reference node: a white list with 127.0.0.*
// admits the visitor, a black list holding 127.0.0.1 turns the next one away and
// the console counts it; an unchanged save sends nothing; the summaries carry the
// node's counts; the same through portlyn-cli's "acl".
#include <gtest/gtest.h>

#include <fstream>

#include "relay_e2e/relay_world.h"

namespace portlyn::relay_e2e {
namespace {

using mapping::AccessListsView;
using mapping::AccessMode;

class AccessListE2eTest : public RelayWorld {
 protected:
  mapping::AccessLists& lists() { return parts_.list->access_lists(); }
  // Both lists of the mapping fetched from its node.
  bool Fetched(const std::string& nnid) {
    return lists().WaitUntil(
        [&](const AccessListsView& v) {
          return v.nnid == nnid && v.black.status.rfind("有效 IP：", 0) == 0 &&
                 v.white.status.rfind("有效 IP：", 0) == 0;
        },
        kDeadline);
  }
  bool Saved(AccessMode mode, const std::string& status) {
    return lists().WaitUntil(
        [&](const AccessListsView& v) {
          return (mode == AccessMode::kBlack ? v.black : v.white).status == status;
        },
        kDeadline);
  }
  // A visitor's echo through the mapping; empty when it was turned away.
  std::string Echo(const RunningMapping& m, const std::string& text) {
    StreamVisitor visitor;
    if (!visitor.Connect(m.public_port) || !visitor.Send(text)) return "";
    return visitor.Read(text.size());
  }
  std::string TurnedAway(const RunningMapping& m) { return engine().Stats(m.token).turned_away; }
};

TEST_F(AccessListE2eTest, WhiteListAdmitsBlackListTurnsAwayAndTheConsoleCounts) {
  LocalTcpService local;
  MappingParams params;
  params.local_port = local.port();
  params.white = true;
  RunningMapping m = Start(params);
  ASSERT_TRUE(m.ok());

  lists().Open(m.nnid);
  ASSERT_TRUE(Fetched(m.nnid));
  EXPECT_EQ(lists().View().white.status, "有效 IP：0 条，关键词：0 个");
  ASSERT_EQ(lists().SaveAccessList(AccessMode::kWhite, "127.0.0.*  本机测试\r\n10.9.8.7:80 again"),
            mapping::AccessLists::Result::kSent);
  ASSERT_TRUE(Saved(AccessMode::kWhite, "有效 IP：2 条，关键词：1 个"));
  EXPECT_TRUE(WaitUntil([&] { return front_end_.Noticed("白名单保存成功！"); }));
  EXPECT_EQ(lists().View().white.text, "127.0.0.*\r\n10.9.8.7\r\n本机测试");
  EXPECT_EQ(Echo(m, "admitted"), "admitted");
  EXPECT_EQ(TurnedAway(m), "0 次");

  // The same list again: nothing goes to the node.
  const std::uint64_t replies = lists().View().replies;
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kWhite, "127.0.0.*\r\n10.9.8.7\r\n本机测试"),
            mapping::AccessLists::Result::kUnchanged);
  EXPECT_EQ(front_end_.informed().back(), "白名单保存成功！");

  // The black list in force (a restart), holding this machine's address.
  EXPECT_EQ(Command("edit " + std::to_string(m.row) + " black=on"), "ok sent");
  ASSERT_TRUE(WaitUntil([&] {
    const std::string token = parts_.list->State(mapping::kNatToken, m.nnid);
    return token != m.token && engine().HasInstance(token) &&
           parts_.list->State(mapping::kNatInfo, m.nnid).find(':') != std::string::npos;
  }));
  m.token = parts_.list->State(mapping::kNatToken, m.nnid);
  EXPECT_EQ(lists().View().replies, replies);
  lists().Open(m.nnid);
  ASSERT_TRUE(Fetched(m.nnid));
  EXPECT_EQ(lists().View().white.text, "127.0.0.*\r\n10.9.8.7\r\n本机测试");
  ASSERT_EQ(lists().SaveAccessList(AccessMode::kBlack, "127.0.0.1"),
            mapping::AccessLists::Result::kSent);
  ASSERT_TRUE(Saved(AccessMode::kBlack, "有效 IP：1 条，关键词：0 个"));
  const std::size_t served = local.Count();
  EXPECT_EQ(Echo(m, "refused"), "");
  ASSERT_TRUE(WaitUntil([&] { return TurnedAway(m) == "1 次"; })) << TurnedAway(m);
  EXPECT_EQ(local.Count(), served);

  // portlyn-cli shows the list and saves one from a file.
  EXPECT_EQ(Command("acl " + std::to_string(m.row) + " black"),
            "ok 1 有效 IP：1 条，关键词：0 个\n127.0.0.1");
  const std::filesystem::path file = dir_.path() / "black.txt";
  std::ofstream(file) << "10.0.0.1\n10.0.0.1\n# a comment\n广东\n";
  EXPECT_EQ(Command("acl " + std::to_string(m.row) + " black set " + file.string()),
            "ok saved 有效 IP：1 条，关键词：1 个");
  EXPECT_EQ(Command("acl " + std::to_string(m.row) + " black set " + file.string()),
            "ok unchanged 有效 IP：1 条，关键词：1 个");
  EXPECT_EQ(Echo(m, "back in"), "back in");
  EXPECT_EQ(Command("acl " + std::to_string(m.row) + " grey"), "error the list is black or white");
  EXPECT_EQ(Command("acl 99 black"), "error no row 99");
}

}  // namespace
}  // namespace portlyn::relay_e2e
