// portlyn-cli's service panel commands as a script uses them: the built program
// against the real service in-process, the operator's side through the service's
// own commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "server/panel_commands.h"
#include "server/panel_store.h"
#include "server/text_util.h"
#include "tests/support/cli_process.h"

namespace portlyn::e2e {
namespace {

using support::Cli;

// Runs the panel commands of the built client against the service in the test process and plays
// the operator beside it. LoggedInCli() starts the program and returns it on its main page; the
// test then alternates client commands with Operator() calls and direct writes to the panel store.
// Many refusals are answered with ok too, so the tests compare the message text or the ledger and
// not just the first word. After an operator's step they wait for a notice or repeat the question
// until the new state shows.
class CliPanelsTest : public EndToEndTest {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. The caller owns the process.
  std::unique_ptr<Cli> LoggedInCli() {
    auto cli = std::make_unique<Cli>(std::vector<std::string>{
        "--run-dir", (dir_.path() / "cli").string(), "--server",
        "127.0.0.1:" + std::to_string(ports_.control), "--control-key",
        server::DataPath(data_dir_, server::kControlPublicKeyFile), "--node-key",
        server::DataPath(data_dir_, server::kNodePublicKeyFile), "--probe", "127.0.0.1:1",
        "--yes"});
    EXPECT_TRUE(cli->LineStartingWith("panel normal"));
    EXPECT_EQ(cli->Ask("login alice secret1"), "ok sent");
    EXPECT_EQ(cli->LineStartingWith("page "), "page main");
    return cli;
  }
  // The rows of a counted answer ("ok N ...").
  std::vector<std::string> Rows(Cli& cli, const std::string& answer) {
    std::vector<std::string> rows;
    // Reads the number between "ok " and the next space: "ok 3 text" gives 3. With no further
    // space the length runs past the end and substr stops at the end of the text.
    const auto count = common::TextToInt(answer.substr(3, answer.find(' ', 3) - 3));
    for (std::int64_t i = 0; i < count; ++i) {
      auto line = cli.NextLine();
      // If the output ends early the result is shorter than the count, so check the size before
      // indexing where that matters.
      if (!line) break;
      rows.push_back(*line);
    }
    return rows;
  }
  int Operator(const std::string& verb, std::vector<std::string> args) {
    // Calls the operator's command as a function in this process and returns its status, 0 for
    // success. The data directory is part of args.
    return server::RunPanelCommand(verb, args);
  }
  server::PanelStore& panels() { return service_->storage()->panels(); }
};

TEST_F(CliPanelsTest, NoticesCheckInTopUpPurchaseRefundAndHistory) {
  ASSERT_NE(panels().AddNotice("维护通知", "今晚维护", server::NowDateTimeText()), 0);
  auto cli = LoggedInCli();
  EXPECT_EQ(cli->Ask("notices"), "ok 1 notices");
  EXPECT_NE(cli->NextLine()->find("维护通知\t今晚维护"), std::string::npos);

  EXPECT_EQ(cli->Ask("checkin"), "ok answered (see the message)");
  // The 0.10 granted here is part of the balance expected below. The second attempt on the same
  // day must grant nothing.
  EXPECT_TRUE(cli->LineStartingWith("notice 0 签到成功，获得 0.10 元消费金"));
  EXPECT_EQ(cli->Ask("checkin"), "ok answered (see the message)");
  EXPECT_TRUE(cli->LineStartingWith("notice 0 今天已经签到过了，明天再来吧"));

  const std::string pay = cli->Ask("shop pay 12.5 支付宝");
  ASSERT_TRUE(pay.starts_with("ok P")) << pay;
  EXPECT_NE(pay.find("alipay.html"), std::string::npos);
  // The order number lies between "ok " and the first tab.
  const std::string pay_id = pay.substr(3, pay.find('\t') - 3);
  ASSERT_EQ(Operator("pay", {"confirm", data_dir_, pay_id}), 0);
  // 12.50 paid plus 0.10 from the check-in makes 12.60, which the ledger holds as 1260 hundredths.
  const auto topped = [](const std::string& a) { return a.starts_with("ok 12.60 元"); };
  EXPECT_TRUE(topped(cli->AskUntil("shop balance", topped)));
  ASSERT_EQ(Operator("pay", {"confirm", data_dir_, pay_id}), 0);  // said again: nothing moves
  EXPECT_EQ(panels().LedgerSum(account_id_), 1260);

  const std::string wx = cli->Ask("shop pay 1 微信");
  ASSERT_TRUE(wx.starts_with("ok P")) << wx;
  // The last tab-separated field is the number of QR code lines that follow. This payment is not
  // confirmed, so it must not show in the later ledger sum.
  const auto qr_lines = common::TextToInt(wx.substr(wx.rfind('\t') + 1));
  ASSERT_GT(qr_lines, 10);
  for (std::int64_t i = 0; i < qr_lines; ++i) EXPECT_TRUE(cli->NextLine().has_value());

  server::Product product;
  product.name = "月卡";
  // Prices are in hundredths: 500 is the 5.00 that the refund reports.
  product.price = 500;
  product.plan = "default";
  ASSERT_TRUE(panels().AddProduct(product));
  const std::string products = cli->Ask("shop products");
  ASSERT_EQ(products, "ok products");
  // Takes a single character as the product id, which holds only while the id has one digit.
  const std::string pid = cli->NextLine()->substr(0, 1);
  const std::string bought = cli->Ask("shop buy " + pid + " 1");
  ASSERT_TRUE(bought.starts_with("ok S")) << bought;
  EXPECT_TRUE(bought.ends_with("\t购买成功")) << bought;
  const std::string oid = bought.substr(3, bought.find('\t') - 3);
  EXPECT_EQ(cli->Ask("refund " + oid), "ok refunded 5.00");
  EXPECT_EQ(cli->Ask("refund " + oid), "error no refund (see the message)");
  // 12.60 less 5.00 plus 5.00 is 12.60 again; a second refund that paid out would give 1760.
  EXPECT_EQ(panels().LedgerSum(account_id_), 1260);
  // Month 13 and day 40 do not exist, so the date is refused although its shape is right.
  EXPECT_EQ(cli->Ask("flow 2024-13-40"), "error 日期格式有误，请使用 年-月-日");
  EXPECT_TRUE(cli->Ask("flow 2024-01-01").starts_with("ok 0 bytes in 0 s"));
  cli->Send("quit");
  EXPECT_EQ(cli->Wait(), 0);
}

TEST_F(CliPanelsTest, VerifyRewardCardAndInvitations) {
  auto cli = LoggedInCli();
  const std::string status = cli->Ask("verify");
  ASSERT_TRUE(status.starts_with("ok 3 未实名认证")) << status;
  EXPECT_TRUE(Rows(*cli, status)[0].starts_with("实名认证说明\t"));
  EXPECT_EQ(cli->Ask("verify phone 张三 11010519491231002X 13800138000"),
            "ok 实名信息已提交，请等待审核");
  // The submission above has to come first, as this approves what it left waiting for review.
  ASSERT_EQ(Operator("verify", {data_dir_, "alice", "ok"}), 0);
  ASSERT_TRUE(cli->LineStartingWith("notice 0 实名认证已通过"));
  const auto verified = [](const std::string& a) { return a.starts_with("ok 3 恭喜张三"); };
  const std::string done = cli->AskUntil("verify", verified);
  EXPECT_TRUE(verified(done)) << done;
  Rows(*cli, done);
  EXPECT_EQ(cli->Ask("reward"), "ok 领取成功，获得 1.00 元消费金");
  // The reward is paid once; the repeat is also answered with ok and differs only in its text.
  EXPECT_EQ(cli->Ask("reward"), "ok 该奖励已经领取过了");
  EXPECT_EQ(cli->Ask("verify face 张三 11010519491231002X"), "ok 你的实名认证已通过，无需重复认证");

  EXPECT_EQ(cli->Ask("card"), "ok 0 开启会员卡\t\t");
  ASSERT_EQ(Operator("card", {"add", data_dir_, "alice", "3", "default"}), 0);
  // The fields are the state, the caption of the next action and the amount left. The 3 given by
  // the operator comes back as 3.00, and toggling swaps the caption between pausing and opening.
  EXPECT_EQ(cli->Ask("card toggle"), "ok 会员卡已开启，套餐 default\t暂停会员卡\t3.00");
  EXPECT_TRUE(cli->Ask("card toggle").starts_with("ok 会员卡已暂停\t开启会员卡\t"));
  const std::string card = cli->Ask("card");
  EXPECT_TRUE(card.starts_with("ok 1 开启会员卡")) << card;
  Rows(*cli, card);

  EXPECT_TRUE(cli->Ask("invite apply").starts_with("ok 邀请码已开通："));
  // Matches any answer that no longer says the code is not opened, so the wait ends without
  // knowing the code itself.
  const auto has_code = [](const std::string& a) { return !a.starts_with("ok 未开通"); };
  const std::string info = cli->AskUntil("invite info", has_code);
  // A new code has nothing to its credit: two counts and four amounts, all zero.
  EXPECT_TRUE(info.ends_with("\t0\t0\t0.00\t0.00\t0.00\t0.00")) << info;
  EXPECT_TRUE(cli->Ask("invite reward").starts_with("ok 奖励比例已更换\t邀请人获得 "));
  EXPECT_EQ(cli->Ask("invite bind nosuch"), "ok 邀请码不存在或不能绑定");
  EXPECT_EQ(cli->Ask("invite withdraw"), "ok 没有可以提现的邀请奖励");
  EXPECT_TRUE(cli->Ask("invite rule").starts_with("ok 1. "));
  const std::string ranking = cli->Ask("invite ranking all");
  EXPECT_TRUE(ranking.starts_with("ok 0 我的排名：未上榜\t参与人数：0 人")) << ranking;
  EXPECT_TRUE(cli->Ask("invite logs").starts_with("ok 0 仅显示近期 0 条推广记录"));
  EXPECT_TRUE(cli->Ask("invite withdrawals").starts_with("ok 0 仅显示近期 0 条"));
  EXPECT_TRUE(cli->Ask("help verify").starts_with("ok verify [phone NAME IDCARD PHONE"));
  cli->Send("quit");
  EXPECT_EQ(cli->Wait(), 0);
}

TEST_F(CliPanelsTest, FaceCheckDrawsItsQrCodeInTheTerminal) {
  auto cli = LoggedInCli();
  const std::string face = cli->Ask("verify face 李四 11010519491231002X");
  ASSERT_TRUE(face.starts_with("ok ")) << face;
  const auto rows = Rows(*cli, face);
  // Makes the index 1 below valid and tells a drawn code from a short message.
  ASSERT_GT(rows.size(), 10u);
  // The finder squares' top edge draws full blocks on the first line of modules.
  EXPECT_NE(rows[1].find("█"), std::string::npos) << rows[1];
  EXPECT_TRUE(cli->Ask("verify qr").starts_with("ok "));
  EXPECT_EQ(cli->Ask("verify done"), "ok 人脸验证已提交，请等待审核");
  // The confirmation was answered by the program itself, since it was started with --yes; the test
  // sends no reply.
  EXPECT_TRUE(cli->Saw("ask ok 是否确认支付宝上已经完成人脸验证？"));
  ASSERT_EQ(Operator("verify", {data_dir_, "alice", "ok"}), 0);
  ASSERT_TRUE(cli->LineStartingWith("notice 0 实名认证已通过"));
  cli->Send("quit");
  EXPECT_EQ(cli->Wait(), 0);
}

}  // namespace
}  // namespace portlyn::e2e
