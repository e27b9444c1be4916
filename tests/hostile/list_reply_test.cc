// The console's access lists against a scripted node that refuses a save with its
// reason and never answers a fetch: each list is idle again, says why, and takes
// the next save.
#include "hostile/scripted_node.h"
#include "mapping/mapping_list.h"

namespace portlyn::hostile {
namespace {

using mapping::AccessListsView;
using mapping::AccessMode;

TEST_F(HostileNodeTest, AListTheNodeRefusesOrNeverAnswersIsIdleAgainWithTheReason) {
  const std::string nnid = AddServerMapping("lists", "TCP", "black_");
  mapping::MappingListOptions list_options;
  list_options.list_reply_timeout = std::chrono::milliseconds(1500);
  StartClient(list_options, {});
  ASSERT_FALSE(HasFatalFailure());
  client_->SetSwitch(app::SettingSwitch::kAutoMapAfterLogin, false);
  Login();
  const ConnId link = LinkUp(nnid);
  ASSERT_NE(link, 0u);
  StartReply r;
  r.token = "lists-1";
  r.name = "lists";
  ASSERT_TRUE(StartInstance(link, r, nnid));
  mapping::AccessLists& lists = parts_.list->access_lists();

  // Opening fetches both lists: the black one is answered, the white one never.
  lists.Open(nnid);
  ASSERT_FALSE(node_->NextOfType(link, "getlist").empty());
  node_->Send(link, R"({"type":"back getlist","mode":"黑名单","text":"","num1":"0","num2":"0"})");
  // A reply later than the time-out still fills its list.
  ASSERT_TRUE(lists.WaitUntil(
      [](const AccessListsView& v) {
        return v.black.status == "有效 IP：0 条，关键词：0 个" && !v.white.fetching;
      },
      kDeadline));
  AccessListsView v = lists.View();
  EXPECT_EQ(v.black.status, "有效 IP：0 条，关键词：0 个");
  EXPECT_EQ(v.white.status, "获取失败：节点 1 秒内没有回复");

  // A save the node does not keep: its reason, and the same list is sent again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_EQ(lists.SaveAccessList(AccessMode::kBlack, "1.2.3.4"), app::ListResult::kSent);
    const std::string set = node_->NextOfType(link, "setlist");
    ASSERT_FALSE(set.empty());
    node_->Send(link, R"({"type":"back setlist","mode":"黑名单","num1":"0","num2":"0",)"
                      R"("msg":"节点保存名单失败，请稍后再试"})");
    ASSERT_TRUE(lists.WaitUntil(
        [](const AccessListsView& w) { return w.black.failure == "节点保存名单失败，请稍后再试"; },
        kDeadline));
    v = lists.View();
    EXPECT_EQ(v.black.status, "保存失败：节点保存名单失败，请稍后再试");
    EXPECT_EQ(v.black.failure, "节点保存名单失败，请稍后再试");
  }
  ASSERT_TRUE(
      WaitFor([&] { return front_end_.Noticed("黑名单保存失败：节点保存名单失败，请稍后再试"); }));
  // Answered as done, it is done.
  ASSERT_EQ(lists.SaveAccessList(AccessMode::kBlack, "1.2.3.4"), app::ListResult::kSent);
  ASSERT_FALSE(node_->NextOfType(link, "setlist").empty());
  node_->Send(link, R"({"type":"back setlist","mode":"黑名单","num1":"1","num2":"0"})");
  ASSERT_TRUE(WaitFor([&] { return front_end_.Noticed("黑名单保存成功！"); }));
  EXPECT_EQ(lists.View().black.status, "有效 IP：1 条，关键词：0 个");
  EXPECT_EQ(lists.View().black.failure, "");
}

}  // namespace
}  // namespace portlyn::hostile
