// The console's list editors with a node link the test plays: fetching on
// opening, the busy guards and their messages, normalisation and the digest that
// keeps an unchanged save from being sent, a link that is down, and replies.
#include "mapping/access_lists.h"

#include <gtest/gtest.h>

#include "mapping/client_fixture.h"

namespace portlyn::mapping {
namespace {

// Drives the editors of the black and the white list from both sides: Open, SaveAccessList and
// AddEntry play the user, the fake link records what would go to the node, and Reply hands back
// the node's answers. A fetch or save that goes out leaves its list busy until a reply or the
// time-out ends it, so a test that saves after Open must first answer the fetches or wait them
// out. Results show in the View, in the texts told at once through Inform, and in the notices,
// which have to be waited for.
class FakeLink : public AccessListLink {
 public:
  bool LinkConnected(std::string_view) override { return connected; }
  bool SendGetList(std::string_view nnid, std::string_view mode) override {
    sent.push_back("getlist " + std::string(nnid) + " " + std::string(mode));
    // An attempt is recorded even while connected is false; only the return value tells the lists
    // that it failed.
    return connected;
  }
  bool SendSetList(std::string_view nnid, std::string_view mode, std::string_view text) override {
    sent.push_back("setlist " + std::string(nnid) + " " + std::string(mode) + " " +
                   std::string(text));
    return connected;
  }
  std::vector<std::string> Take() { return std::exchange(sent, {}); }

  bool connected = true;
  std::vector<std::string> sent;
};

class AccessListsTest : public testing::ClientFixture {
 protected:
  void SetUp() override {
    MappingListOptions options;
    // Short enough to wait out in a test; the messages give whole seconds and show 300 ms as 1.
    options.list_reply_timeout = std::chrono::milliseconds(300);
    StartClient(std::move(options));
    lists().SetLink(&link_);
  }
  // link_ belongs to the derived fixture and is destroyed before the client in the base, so the
  // lists must let go of the pointer first.
  void TearDown() override { lists().SetLink(nullptr); }
  AccessLists& lists() { return list_->access_lists(); }
  // num1 is the number of addresses and num2 that of keywords, as the status shows them; a
  // non-empty failure makes the reply a refusal.
  void Reply(const std::string& nnid, const std::string& type, const std::string& mode,
             const std::string& text, const std::string& num1, const std::string& num2,
             const std::string& failure = {}) {
    lists().OnReply(nnid, type, mode, text, num1, num2, failure);
  }
  // The console open on mapping 7 with both lists fetched (empty).
  void OpenFetched() {
    lists().Open("7");
    Reply("7", "back getlist", "黑名单", "", "0", "0");
    Reply("7", "back getlist", "白名单", "", "0", "0");
    // Drops the two getlist entries, so that a later Take holds only what the test itself caused.
    link_.Take();
  }

  FakeLink link_;
};

TEST_F(AccessListsTest, OpeningFetchesBothListsAndRepliesFillThem) {
  lists().Open("7");
  EXPECT_EQ(link_.Take(), (std::vector<std::string>{"getlist 7 黑名单", "getlist 7 白名单"}));
  AccessListsView v = lists().View();
  EXPECT_EQ(v.nnid, "7");
  EXPECT_EQ(v.black.status, "获取数据中");
  EXPECT_EQ(v.white.status, "获取数据中");

  Reply("7", "back getlist", "黑名单", "1.2.3.4\r\n上海", "1", "1");
  Reply("7", "back getlist", "白名单", "", "0", "0");
  Reply("8", "back getlist", "黑名单", "9.9.9.9", "1", "0");  // another mapping's: ignored
  v = lists().View();
  EXPECT_EQ(v.black.text, "1.2.3.4\r\n上海");
  EXPECT_EQ(v.black.status, "有效 IP：1 条，关键词：1 个");
  EXPECT_EQ(v.white.status, "有效 IP：0 条，关键词：0 个");
  // The ignored reply counts as well: two for mapping 7 and one for mapping 8.
  EXPECT_EQ(v.replies, 3u);
  EXPECT_GT(front_end_.ChangesOf(app::ViewId::kConsole), 3);
}

TEST_F(AccessListsTest, BusyListsRefuseFetchesAndSavesWithTheirMessages) {
  lists().Open("7");
  link_.Take();
  EXPECT_EQ(lists().FetchAccessList(AccessMode::kBlack), AccessLists::Result::kRefused);
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kBlack, "1.1.1.1"), AccessLists::Result::kRefused);
  Reply("7", "back getlist", "黑名单", "", "0", "0");
  // The white fetch is still unanswered here: each list is busy on its own.
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kBlack, "1.1.1.1"), AccessLists::Result::kSent);
  EXPECT_EQ(lists().View().black.status, "保存数据中");
  EXPECT_EQ(lists().FetchAccessList(AccessMode::kBlack), AccessLists::Result::kRefused);
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kBlack, "2.2.2.2"), AccessLists::Result::kRefused);
  // One message for each refusal, in call order: fetch while fetching, save while fetching, fetch
  // while saving, save while saving.
  EXPECT_EQ(front_end_.informed(),
            (std::vector<std::string>{
                "已经在获取数据了，请耐心等待一下", "当前数据正在获取中，请稍等一下",
                "正在保存数据中，无法获取数据，请耐心等待一下", "当前数据正在保存中，请稍等一下"}));
  EXPECT_EQ(link_.Take(), std::vector<std::string>{"setlist 7 黑名单 1.1.1.1"});
  Reply("7", "back setlist", "黑名单", "", "1", "0");
  EXPECT_EQ(lists().View().black.status, "有效 IP：1 条，关键词：0 个");
  ASSERT_TRUE(app::testing::WaitFor([&] { return !front_end_.notices().empty(); }));
  EXPECT_EQ(front_end_.notices(), std::vector<std::string>{"黑名单保存成功！"});
}

TEST_F(AccessListsTest, SavesAreNormalisedAndAnUnchangedListIsNotSent) {
  lists().Open("7");
  Reply("7", "back getlist", "黑名单", "1.2.3.4", "1", "0");
  Reply("7", "back getlist", "白名单", "", "0", "0");
  link_.Take();
  // The text as received: nothing sent, and the box says it is saved.
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kBlack, "1.2.3.4"), AccessLists::Result::kUnchanged);
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kBlack, "1.2.3.4 # old\r\n1.2.3.4 # old"),
            AccessLists::Result::kUnchanged);
  EXPECT_TRUE(link_.Take().empty());
  // An unchanged save has no reply to wait for, so its success is told at once through Inform and
  // not as a notice.
  EXPECT_EQ(front_end_.informed(),
            (std::vector<std::string>{"黑名单保存成功！", "黑名单保存成功！"}));
  EXPECT_EQ(lists().View().black.text, "1.2.3.4");

  EXPECT_EQ(lists().SaveAccessList(AccessMode::kWhite, "127.0.0.* 本机\r\n10.0.0.1:8080"),
            AccessLists::Result::kSent);
  EXPECT_EQ(link_.Take(),
            std::vector<std::string>{"setlist 7 白名单 127.0.0.*\r\n10.0.0.1\r\n本机"});
  EXPECT_EQ(lists().View().white.text, "127.0.0.*\r\n10.0.0.1\r\n本机");
  // Confirms the save; until then the white list is busy and would refuse the next call.
  Reply("7", "back setlist", "白名单", "", "2", "1");
  // Saved once: the same text again is unchanged.
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kWhite, "127.0.0.*\r\n10.0.0.1\r\n本机"),
            AccessLists::Result::kUnchanged);

  // A visitor's address added to the black list and saved with the rest.
  EXPECT_EQ(lists().AddEntry(AccessMode::kBlack, "203.0.113.9"), AccessLists::Result::kSent);
  EXPECT_EQ(link_.Take(), std::vector<std::string>{"setlist 7 黑名单 1.2.3.4\r\n203.0.113.9"});
}

TEST_F(AccessListsTest, LinkDownRefusesTheSaveAndLeavesTheListIdle) {
  link_.connected = false;
  lists().Open("7");
  // Nothing went out: the lists are not left waiting for a reply.
  EXPECT_EQ(lists().View().black.status, "");
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kBlack, "1.2.3.4"), AccessLists::Result::kRefused);
  // One message only, from the save: the two fetches that failed on opening told the user nothing.
  EXPECT_EQ(front_end_.informed(),
            std::vector<std::string>{"映射状态异常，无法进行保存，请及时备份数据"});
  lists().Close();
  EXPECT_EQ(lists().FetchAccessList(AccessMode::kBlack), AccessLists::Result::kNotOpen);
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kBlack, "x"), AccessLists::Result::kNotOpen);
}

// times counts pieces, not bytes: a Chinese character takes three bytes in UTF-8, so 64 of them
// make 192.
std::string Repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST_F(AccessListsTest, AKeywordOrAListTooLongForTheNodeIsRefusedWithItsReason) {
  OpenFetched();
  // Digits and dots only, so it passes as an address and the limit of 64 characters for a keyword
  // does not apply.
  const std::string long_address = Repeat("1", 330) + ".1.1.1";
  std::string many_long_addresses;
  for (int i = 0; i < 100; ++i) many_long_addresses += long_address + std::to_string(i) + "\r\n";
  struct Case {
    std::string text;
    std::string refusal;  // empty: sent
  };
  const Case cases[] = {
      {Repeat("长", 64), ""},
      {"1.2.3.4\r\n" + Repeat("长", 65),
       "关键词“长长长长长长长长…”有 65 个字，每个关键词最多 64 个字，名单未保存"},
      // One long run of Chinese characters, as pasted: 256 KiB.
      {Repeat("汉", 256 * 1024 / 3),
       "关键词“汉汉汉汉汉汉汉汉…”有 87381 个字，每个关键词最多 64 个字，名单未保存"},
      {many_long_addresses, "名单整理后有 33988 字节，最多 32768 字节，名单未保存"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    const auto result = lists().SaveAccessList(AccessMode::kBlack, c.text);
    if (c.refusal.empty()) {
      EXPECT_EQ(result, AccessLists::Result::kSent);
      EXPECT_EQ(link_.Take().size(), 1u);
      // Without this reply the list would stay busy and the next case would be refused for that
      // instead of its own reason.
      Reply("7", "back setlist", "黑名单", "", "0", "1");
      continue;
    }
    EXPECT_EQ(result, AccessLists::Result::kRefused);
    EXPECT_TRUE(link_.Take().empty());
    ASSERT_FALSE(front_end_.informed().empty());
    // Messages pile up over the cases, so the last one is this case's.
    EXPECT_EQ(front_end_.informed().back(), c.refusal);
    // Not busy: the user may shorten it and save again.
    EXPECT_FALSE(lists().View().black.saving);
  }
}

TEST_F(AccessListsTest, ANodesFailureEndsTheBusyStateWithItsReasonAndTheNextSaveIsSent) {
  OpenFetched();
  ASSERT_EQ(lists().SaveAccessList(AccessMode::kWhite, "1.2.3.4"), AccessLists::Result::kSent);
  ASSERT_EQ(link_.Take().size(), 1u);
  Reply("7", "back setlist", "白名单", "", "0", "0", "节点保存名单失败，请稍后再试");
  AccessListsView v = lists().View();
  EXPECT_FALSE(v.white.saving);
  EXPECT_EQ(v.white.status, "保存失败：节点保存名单失败，请稍后再试");
  EXPECT_EQ(v.white.failure, "节点保存名单失败，请稍后再试");
  EXPECT_EQ(v.white.text, "1.2.3.4");  // what the user has stays in the box
  ASSERT_TRUE(app::testing::WaitFor([&] { return !front_end_.notices().empty(); }));
  EXPECT_EQ(front_end_.notices(),
            std::vector<std::string>{"白名单保存失败：节点保存名单失败，请稍后再试"});
  // The same text again is not taken for saved: it goes out.
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kWhite, "1.2.3.4"), AccessLists::Result::kSent);
  Reply("7", "back setlist", "白名单", "", "1", "0");
  v = lists().View();
  EXPECT_EQ(v.white.status, "有效 IP：1 条，关键词：0 个");
  EXPECT_EQ(v.white.failure, "");
  // A fetch the node refuses ends too.
  ASSERT_EQ(lists().FetchAccessList(AccessMode::kBlack), AccessLists::Result::kSent);
  Reply("7", "back getlist", "黑名单", "", "0", "0", "名单请求无效");
  EXPECT_EQ(lists().View().black.status, "获取失败：名单请求无效");
}

TEST_F(AccessListsTest, ANodeThatNeverAnswersLeavesTheListsIdleAfterTheTimeOut) {
  lists().Open("7");  // both fetches go unanswered
  // The 20 seconds only bound a wait that would not end; the time-out itself is the 300 ms set in
  // SetUp.
  ASSERT_TRUE(lists().WaitUntil(
      [](const AccessListsView& v) { return !v.black.fetching && !v.white.fetching; },
      std::chrono::seconds(20)));
  AccessListsView v = lists().View();
  EXPECT_EQ(v.black.status, "获取失败：节点 1 秒内没有回复");
  EXPECT_EQ(v.white.failure, "节点 1 秒内没有回复");

  ASSERT_EQ(lists().SaveAccessList(AccessMode::kBlack, "上海"), AccessLists::Result::kSent);
  EXPECT_TRUE(lists().View().black.saving);
  ASSERT_TRUE(lists().WaitUntil([](const AccessListsView& w) { return !w.black.saving; },
                                std::chrono::seconds(20)));
  EXPECT_EQ(lists().View().black.status, "保存失败：节点 1 秒内没有回复");
  ASSERT_TRUE(app::testing::WaitFor([&] { return !front_end_.notices().empty(); }));
  // Only the save is announced: the two fetches that timed out before it left their reason in the
  // view but gave no notice.
  EXPECT_EQ(front_end_.notices(),
            std::vector<std::string>{"黑名单保存失败：节点 1 秒内没有回复，请稍后再试"});
  // Idle again: fetches and saves are taken, and the same list is sent anew.
  link_.Take();
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kBlack, "上海"), AccessLists::Result::kSent);
  EXPECT_EQ(link_.Take(), std::vector<std::string>{"setlist 7 黑名单 上海"});
}

}  // namespace
}  // namespace portlyn::mapping
