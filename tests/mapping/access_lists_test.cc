// The console's list editors with a node link the test plays: fetching on
// opening, the busy guards and their messages, normalisation and the digest that
// keeps an unchanged save from being sent, a link that is down, and replies.
#include "mapping/access_lists.h"

#include <gtest/gtest.h>

#include "mapping/client_fixture.h"

namespace portlyn::mapping {
namespace {

class FakeLink : public AccessListLink {
 public:
  bool LinkConnected(std::string_view) override { return connected; }
  bool SendGetList(std::string_view nnid, std::string_view mode) override {
    sent.push_back("getlist " + std::string(nnid) + " " + std::string(mode));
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
    StartClient();
    lists().SetLink(&link_);
  }
  void TearDown() override { lists().SetLink(nullptr); }
  AccessLists& lists() { return list_->access_lists(); }
  void Reply(const std::string& nnid, const std::string& type, const std::string& mode,
             const std::string& text, const std::string& num1, const std::string& num2) {
    lists().OnReply(nnid, type, mode, text, num1, num2);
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
  EXPECT_EQ(v.replies, 3u);
  EXPECT_GT(front_end_.ChangesOf(app::ViewId::kConsole), 3);
}

TEST_F(AccessListsTest, BusyListsRefuseFetchesAndSavesWithTheirMessages) {
  lists().Open("7");
  link_.Take();
  EXPECT_EQ(lists().FetchAccessList(AccessMode::kBlack), AccessLists::Result::kRefused);
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kBlack, "1.1.1.1"), AccessLists::Result::kRefused);
  Reply("7", "back getlist", "黑名单", "", "0", "0");
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kBlack, "1.1.1.1"), AccessLists::Result::kSent);
  EXPECT_EQ(lists().View().black.status, "保存数据中");
  EXPECT_EQ(lists().FetchAccessList(AccessMode::kBlack), AccessLists::Result::kRefused);
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kBlack, "2.2.2.2"), AccessLists::Result::kRefused);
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
  EXPECT_EQ(front_end_.informed(),
            (std::vector<std::string>{"黑名单保存成功！", "黑名单保存成功！"}));
  EXPECT_EQ(lists().View().black.text, "1.2.3.4");

  EXPECT_EQ(lists().SaveAccessList(AccessMode::kWhite, "127.0.0.* 本机\r\n10.0.0.1:8080"),
            AccessLists::Result::kSent);
  EXPECT_EQ(link_.Take(),
            std::vector<std::string>{"setlist 7 白名单 127.0.0.*\r\n10.0.0.1\r\n本机"});
  EXPECT_EQ(lists().View().white.text, "127.0.0.*\r\n10.0.0.1\r\n本机");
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
  EXPECT_EQ(front_end_.informed(),
            std::vector<std::string>{"映射状态异常，无法进行保存，请及时备份数据"});
  lists().Close();
  EXPECT_EQ(lists().FetchAccessList(AccessMode::kBlack), AccessLists::Result::kNotOpen);
  EXPECT_EQ(lists().SaveAccessList(AccessMode::kBlack, "x"), AccessLists::Result::kNotOpen);
}

}  // namespace
}  // namespace portlyn::mapping
