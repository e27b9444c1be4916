// Identity verification, the membership card and invitations end to end: the
// whole client against the reference service on loopback, the operator's side
// through the service's own commands and database.
#include "app/qr_code.h"
#include "e2e_fixture.h"
#include "server/member_store.h"
#include "server/panel_commands.h"
#include "server/panel_requests.h"
#include "server/panel_store.h"
#include "server/text_util.h"

namespace portlyn::e2e {
namespace {

// Drives the client's actions as a user would and plays the operator through panel commands and
// direct store calls, then checks what the client shows against what the service stored. A request
// goes out through `actions_`, its reply lands in a `PanelsView`, and changes made on the
// service's side arrive later, so those are awaited rather than read at once. `Replied` ties a
// request to its message, while `Wait` and `WaitFor` cover what comes without one. Tests log in
// first, because the panels and the channel's user information belong to a logged-in account.
// Money is stored in hundredths of a yuan, so 100 in the ledger shows as "1.00 元".
constexpr auto kWait = std::chrono::seconds(20);
constexpr std::string_view kIdCard = "11010519491231002X";

class MembersTest : public EndToEndTest {
 protected:
  server::PanelStore& panels() { return service_->storage()->panels(); }
  server::MemberStore& members() { return service_->storage()->members(); }
  bool Wait(const std::function<bool(const app::PanelsView&)>& done) {
    return actions_->WaitForPanels(done, kWait);
  }
  // Waits for the next reply of these panels and gives its message.
  std::string Replied(const std::function<bool()>& send) {
    // The counter is read before sending, because a fast reply could otherwise be counted already
    // and the wait would then run out. It counts replies without telling them apart, so send one
    // request at a time through this helper. The fixed texts "not sent" and "no reply" make a
    // failed comparison show which stage broke.
    const std::uint64_t before = actions_->Panels().member_replies;
    if (!send()) return "not sent";
    if (!Wait([&](const app::PanelsView& v) { return v.member_replies > before; }))
      return "no reply";
    return actions_->Panels().member_msg;
  }
  int Operator(const std::string& verb, std::vector<std::string> args) {
    return server::RunPanelCommand(verb, args);
  }
  std::int64_t NewAccount(const std::string& name) {
    std::string error;
    // The account is written through the data directory while the service runs, then looked up
    // through the service's own storage, so both have to see the same database.
    EXPECT_TRUE(server::AddUser(data_dir_, name, "secret1", "", "default", 1000, &error)) << error;
    return service_->storage()->FindAccountByName(name)->id;
  }
};

TEST_F(MembersTest, PhoneVerificationApprovedByTheOperatorAndItsRewardOnce) {
  StartAndLogin();
  ASSERT_TRUE(actions_->FetchAuthTexts());
  // The exact count also guards the indexing below.
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.auth_texts.size() == 3; }));
  EXPECT_EQ(actions_->Panels().auth_texts[0].title, "实名认证说明");
  EXPECT_FALSE(actions_->Panels().auth_texts[0].text.starts_with("【"));

  EXPECT_EQ(Replied([&] { return actions_->ClaimReward(); }), "请先完成实名认证");
  // This number has ten digits and is refused; the next attempt has eleven and is accepted. The
  // refusal must leave the account free to submit again.
  EXPECT_EQ(
      Replied([&] { return actions_->VerifyIdentity("手机号", "1380013800", "张三", kIdCard); }),
      "手机号码格式有误");
  EXPECT_EQ(
      Replied([&] { return actions_->VerifyIdentity("手机号", "13800138000", "张三", kIdCard); }),
      "实名信息已提交，请等待审核");
  // Submitting changes the state to waiting and no more; `verified` has to stay false until the
  // operator decides.
  EXPECT_EQ(actions_->Panels().verify_result, "wait");
  EXPECT_FALSE(actions_->Panels().verified);

  ASSERT_EQ(Operator("verify", {data_dir_, "alice", "ok"}), 0);
  // The test sends no request between the operator's command and this wait, so the verdict has to
  // reach the client by itself.
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.verified; }));
  const app::PanelsView done = actions_->Panels();
  EXPECT_EQ(done.verify_name_line, "恭喜张三，你的实名认证已通过");
  // Both numbers keep their first three and last four characters: 13800138000 becomes 138****8000.
  EXPECT_EQ(done.verify_id_line,
            "身份证号：110***********002X，手机号码：138****8000，认证渠道：手机号");
  // The identity card number never travels whole.
  ASSERT_TRUE(WaitFor([&] { return parts_.channel->UserInfo("rname") == "张三"; }));
  EXPECT_EQ(parts_.channel->UserInfo("idcard"), "110***********002X");
  EXPECT_EQ(Operator("verify", {data_dir_, "alice", "ok"}), 1);  // nothing waits any more

  // The same call was refused before verification, so the reward depends on the verdict and not on
  // an earlier claim.
  EXPECT_EQ(Replied([&] { return actions_->ClaimReward(); }), "领取成功，获得 1.00 元消费金");
  EXPECT_EQ(Replied([&] { return actions_->ClaimReward(); }), "该奖励已经领取过了");
  // Three claims were made and one was paid: the sum would be 200 if the repeated claim had added
  // an entry.
  EXPECT_EQ(panels().LedgerSum(account_id_), 100);
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.balance_caption == "1.00 元"; }));
}

TEST_F(MembersTest, FaceCheckWithItsQrCodeThenTheOperatorsVerdict) {
  StartAndLogin();
  // The phone number may be empty for this channel, unlike the phone channel above.
  ASSERT_EQ(Replied([&] { return actions_->VerifyIdentity("支付宝", "", "李四", kIdCard); }),
            "请用支付宝扫描二维码完成人脸验证");
  // This copy is kept so that the code can be compared with the refreshed one further down.
  const app::PanelsView face = actions_->Panels();
  ASSERT_FALSE(face.face_id.empty());
  EXPECT_TRUE(face.face_qrcode.starts_with("portlyn-face:" + face.face_id));
  EXPECT_TRUE(
      face.face_text.starts_with("姓名：李四，身份证号码：110***********002X，验证过期时间："))
      << face.face_text;
  // The text has to fit what the app's own encoder can draw, or the user would have nothing to
  // scan.
  EXPECT_TRUE(app::QrCode::Encode(face.face_qrcode).has_value());

  ASSERT_EQ(Replied([&] { return actions_->RefreshFaceQr(); }), "二维码已刷新");
  // A refresh replaces the code's content but keeps the face check's id, so the check under way
  // goes on instead of starting over.
  EXPECT_NE(actions_->Panels().face_qrcode, face.face_qrcode);
  EXPECT_EQ(actions_->Panels().face_id, face.face_id);

  // Refused: the face check ends and the client forgets it.
  ASSERT_EQ(Replied([&] { return actions_->AnswerFaceCheck(true, true); }),
            "人脸验证已提交，请等待审核");
  ASSERT_EQ(Operator("verify", {data_dir_, "alice", "no"}), 0);
  // Both conditions are tested on one view, so a half-applied refusal does not pass.
  ASSERT_TRUE(Wait(
      [](const app::PanelsView& v) { return v.face_id.empty() && v.verify_result == "error"; }));
  EXPECT_FALSE(actions_->Panels().verified);

  // Again, approved.
  ASSERT_EQ(Replied([&] { return actions_->VerifyIdentity("支付宝", "", "李四", kIdCard); }),
            "请用支付宝扫描二维码完成人脸验证");
  ASSERT_EQ(Replied([&] { return actions_->AnswerFaceCheck(true, false); }),
            "人脸验证已提交，请等待审核");
  ASSERT_EQ(Operator("verify", {data_dir_, "alice", "ok"}), 0);
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.verified && v.face_id.empty(); }));
  // No phone number was given, so the line leaves that part out instead of showing an empty one.
  EXPECT_EQ(actions_->Panels().verify_id_line, "身份证号：110***********002X，认证渠道：支付宝");
  // A different channel is named here, yet the answer is that verification is already done: the
  // finished state decides before the channel matters.
  EXPECT_EQ(Replied([&] { return actions_->VerifyIdentity("未成年", "", "李四", kIdCard); }),
            "你的实名认证已通过，无需重复认证");
}

TEST_F(MembersTest, MembershipCardRunsThePlanAndPausesBack) {
  StartAndLogin();
  std::string error;
  // The plan must exist before a card naming it is handed out. Its speed of 30 is the mark by
  // which the test later sees the card's plan take effect.
  ASSERT_TRUE(server::SetPlan(data_dir_, "card", {"speed=30"}, &error)) << error;
  EXPECT_EQ(Replied([&] { return actions_->ChangeCard(); }), "你还没有会员卡");
  ASSERT_EQ(Operator("card", {"add", data_dir_, "alice", "2", "card"}), 0);

  // The same call starts and pauses the card; which one happens depends on the card's current
  // state.
  EXPECT_EQ(Replied([&] { return actions_->ChangeCard(); }), "会员卡已开启，套餐 card");
  const app::PanelsView card_view = actions_->Panels();
  // The caption names what the next press will do, so a running card shows the text for pausing.
  EXPECT_EQ(card_view.card_caption, "暂停会员卡");
  EXPECT_FALSE(card_view.card_start_time.empty());
  ASSERT_TRUE(WaitFor([&] { return parts_.channel->UserInfo("speed") == "30"; }));
  EXPECT_EQ(parts_.channel->UserInfo("ceo_card_group"), "card");

  EXPECT_EQ(Replied([&] { return actions_->ChangeCard(); }), "会员卡已暂停");
  // Pausing has to flip the caption and bring the log of the finished run; the size check also
  // makes the index below valid.
  ASSERT_TRUE(Wait([](const app::PanelsView& v) {
    return v.card_caption == "开启会员卡" && v.card_logs.size() == 1 &&
           v.card_log_caption == "刷新";
  }));
  EXPECT_FALSE(actions_->Panels().card_logs[0].at("end_time").empty());
  // No particular speed is expected, because this test does not set the plan the account falls
  // back to.
  ASSERT_TRUE(WaitFor([&] { return parts_.channel->UserInfo("speed") != "30"; }));
  const auto card = members().CardOf(account_id_);
  ASSERT_TRUE(card);
  // A paused card has no start time and keeps its remainder in `seconds_left`. The card was added
  // with 2, which are hours: 2 × 3600 = 7200 seconds, less the short run, so the bound of 7000
  // leaves 200 seconds for a slow test.
  EXPECT_EQ(card->started, 0);
  EXPECT_GT(card->seconds_left, 7000);
}

TEST_F(MembersTest, InvitationsBindRewardRankAndWithdraw) {
  StartAndLogin();
  const std::int64_t bob = NewAccount("bob");
  const std::int64_t carol = NewAccount("carol");
  // bob and carol have no client here; their side goes straight through the store.
  auto bob_code = members().CreateCode(bob, server::NowEpochSeconds());
  ASSERT_TRUE(bob_code);

  // alice binds bob's code once: she gets her share of the reward at once.
  EXPECT_EQ(Replied([&] { return actions_->BindInvite("nosuchcode"); }), "邀请码不存在或不能绑定");
  EXPECT_EQ(Replied([&] { return actions_->BindInvite(bob_code->code); }), "邀请码绑定成功");
  EXPECT_EQ(actions_->Panels().invite_bound_user, "bob");
  EXPECT_EQ(actions_->Panels().invite_bound_reward, "你获得 1.00 元消费金");
  EXPECT_EQ(actions_->Panels().invite_bind_field, "在此输入他人邀请码");
  EXPECT_EQ(Replied([&] { return actions_->BindInvite(bob_code->code); }), "你已经绑定过邀请码了");
  // One share of 1.00 yuan was paid; neither the unknown code nor the second binding added to it.
  EXPECT_EQ(panels().LedgerSum(account_id_), 100);

  // alice's own code; its split changes; carol binds it.
  EXPECT_EQ(Replied([&] { return actions_->Invite(app::InviteCall::kSeeReward); }),
            "请先申请开通邀请码");
  EXPECT_TRUE(Replied([&] {
                return actions_->Invite(app::InviteCall::kApplyId);
              }).starts_with("邀请码已开通："));
  // The code follows with the user information, and the figures are asked again.
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return !v.invite_code.empty(); }));
  // The code is read from the channel's user information and compared with the panel, so both
  // paths must agree.
  const std::string code = parts_.channel->UserInfo("invite_id");
  EXPECT_EQ(actions_->Panels().invite_id_text, code);
  EXPECT_TRUE(Replied([&] {
                return actions_->Invite(app::InviteCall::kSeeReward);
              }).starts_with("当前奖励：邀请人获得 1.00 元"));
  EXPECT_EQ(Replied([&] { return actions_->ChangeInviteReward(true); }), "奖励比例已更换");
  const std::string reward = actions_->Panels().invite_reward;
  EXPECT_TRUE(reward.starts_with("邀请人获得 ")) << reward;
  // The share is a percentage. The starting split gives the inviter 1.00 yuan of 2.00, which is
  // 50, so any other value proves the change was stored.
  const std::int64_t share = members().CodeOf(account_id_)->my_share;
  EXPECT_NE(share, 50);
  server::InviteBind bind;
  ASSERT_EQ(members().Bind(carol, code, 200, server::NowEpochSeconds(), &bind),
            server::MoneyResult::kDone);
  // carol's binding is worth 200, of which the inviter gets 200 × share / 100, hence twice the
  // share; a share of 60 would give 120.
  EXPECT_EQ(bind.my_reward, 2 * share);

  ASSERT_TRUE(actions_->Invite(app::InviteCall::kInfo));
  // Figures may already be there from before carol's binding, so the wait looks for the count of
  // "1" and not just for six entries.
  ASSERT_TRUE(Wait([](const app::PanelsView& v) {
    return v.invite_figures.size() == 6 && v.invite_figures[0] == "1";
  }));
  const app::PanelsView info = actions_->Panels();
  EXPECT_EQ(info.invite_code, code);
  EXPECT_EQ(info.invite_figures[0], "1");
  EXPECT_EQ(info.invite_figures[5], server::FenText(bind.my_reward));

  ASSERT_TRUE(actions_->Invite(app::InviteCall::kLogs));
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.invite_logs.size() == 1; }));
  EXPECT_EQ(actions_->Panels().invite_logs[0].at("invite_uid"), std::to_string(carol));
  EXPECT_EQ(actions_->Panels().invite_logs_note,
            "仅显示近期 1 条推广记录，更多记录需要联系客服调取");
  ASSERT_TRUE(actions_->FetchInviteRanking(true));
  // Two accounts have invited someone: bob through alice, and alice through carol.
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.ranking.size() == 2; }));
  EXPECT_EQ(actions_->Panels().ranking_note, "\r\n参与人数：2 人，目前排行榜只开放前 10 位");
  EXPECT_NE(actions_->Panels().my_rank.find("我的排名：0"), std::string::npos);
  ASSERT_TRUE(actions_->Invite(app::InviteCall::kRule));
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return !v.invite_rule.empty(); }));

  // The withdrawal moves what alice earned to her balance, once.
  EXPECT_EQ(Replied([&] { return actions_->WithdrawInvite(true); }),
            "提现成功，" + server::FenText(bind.my_reward) + " 元已转入软件消费金");
  // The first withdrawal emptied the earned amount, so a second has nothing to move, whichever
  // argument is passed.
  EXPECT_EQ(Replied([&] { return actions_->WithdrawInvite(false); }), "没有可以提现的邀请奖励");
  // The 100 is alice's own share from binding bob's code; the rest is the withdrawn reward, booked
  // once.
  EXPECT_EQ(panels().LedgerSum(account_id_), 100 + bind.my_reward);
  ASSERT_TRUE(actions_->Invite(app::InviteCall::kWithdrawLogs));
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.withdraw_logs.size() == 1; }));
  ASSERT_TRUE(actions_->Invite(app::InviteCall::kWithdrawInfo));
  ASSERT_TRUE(Wait([&](const app::PanelsView& v) {
    return v.withdraw_totals.size() == 3 && v.withdraw_totals[0] == server::FenText(bind.my_reward);
  }));
  // The stored balance must equal the sum of the ledger entries after this mix of rewards and
  // withdrawal.
  EXPECT_EQ(panels().BalanceOf(account_id_).money, panels().LedgerSum(account_id_));
}

}  // namespace
}  // namespace portlyn::e2e
