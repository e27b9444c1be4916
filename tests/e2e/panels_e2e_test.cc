// The service panels end to end: the whole client against the reference service
// on loopback, the operator's side through the service's database.
#include <sys/stat.h>

#include "e2e_fixture.h"
#include "server/panel_store.h"
#include "server/text_util.h"

namespace portlyn::e2e {
namespace {

// Follows money and notices from the service's store to the client's panels and back. A test
// changes the store directly where an operator or payment provider would act, and uses `actions_`
// where the user would. It then waits for a `PanelsView` that shows the result. The order of steps
// matters, since later amounts build on earlier ones, and the ledger is checked after repeated
// calls to show that nothing is booked twice.
constexpr auto kWait = std::chrono::seconds(20);

class PanelsTest : public EndToEndTest {
 protected:
  server::PanelStore& panels() { return service_->storage()->panels(); }
  bool Wait(const std::function<bool(const app::PanelsView&)>& done) {
    return actions_->WaitForPanels(done, kWait);
  }
};

TEST_F(PanelsTest, NoticeAppearsAndCheckInRewardsOncePerDay) {
  StartAndLogin();
  ASSERT_NE(panels().AddNotice("维护通知", "今晚维护", server::NowDateTimeText()), 0);
  ASSERT_TRUE(actions_->FetchPanelNotices());
  ASSERT_TRUE(Wait([](const app::PanelsView& v) {
    // The emptiness test comes first because the predicate also runs on views that hold no notice
    // yet.
    return !v.notices.empty() && v.notices[0].title == "维护通知";
  }));

  ASSERT_TRUE(actions_->CheckIn());
  ASSERT_TRUE(WaitFor([&] { return front_end_.Noticed("签到成功，获得 0.10 元消费金"); }));
  // Check-in has to be enabled again before the second attempt, so that the refusal comes from the
  // service's daily rule.
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.check_in_enabled; }));
  ASSERT_TRUE(actions_->CheckIn());
  ASSERT_TRUE(WaitFor([&] { return front_end_.Noticed("今天已经签到过了，明天再来吧"); }));
  // Two check-ins leave one reward of 10, shown as 0.10 yuan.
  EXPECT_EQ(panels().LedgerSum(account_id_), 10);
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.balance_caption == "0.10 元"; }));
}

TEST_F(PanelsTest, TopUpConfirmedOnceThenBuyAndRefund) {
  StartAndLogin();
  ASSERT_TRUE(actions_->FetchPayList("1"));
  ASSERT_TRUE(actions_->TopUp("12.5", "支付宝", false));
  // The order is ready once it has an id, time left to pay and a written code file; the steps
  // below use the id and the file.
  ASSERT_TRUE(Wait([](const app::PanelsView& v) {
    return !v.pay_id.empty() && v.pay_seconds_left > 0 && !v.alipay_path.empty();
  }));
  const app::PanelsView pending = actions_->Panels();
  EXPECT_NE(pending.pay_text.find("实付金额 12.50 元"), std::string::npos) << pending.pay_text;
  struct stat st {};
  ASSERT_EQ(::stat(pending.alipay_path.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the payment code's file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another order's notification changes nothing.
  server::Payment other;
  // This payment belongs to the same account but was not started by the client, so its
  // confirmation raises the balance while the client's own order stays open.
  auto stray = panels().CreatePayment(account_id_, 100, "微信", server::NowEpochSeconds(),
                                      server::NowEpochSeconds() + 60);
  ASSERT_TRUE(stray);
  ASSERT_EQ(panels().ConfirmPayment(stray->pay_id, server::NowEpochSeconds(), &other),
            server::MoneyResult::kDone);
  // Waiting for the new balance proves the notification has arrived; without it the two checks
  // below could pass merely by being early.
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.balance_caption == "1.00 元"; }));
  EXPECT_EQ(actions_->Panels().payments_completed, 0u);
  EXPECT_EQ(actions_->Panels().pay_id, pending.pay_id);

  server::Payment paid;
  ASSERT_EQ(panels().ConfirmPayment(pending.pay_id, server::NowEpochSeconds(), &paid),
            server::MoneyResult::kDone);
  // The balance is the stray 1.00 plus the 12.50 of this order, and both payments appear in the
  // history.
  ASSERT_TRUE(Wait([](const app::PanelsView& v) {
    return v.payments_completed == 1 && v.pay_id.empty() && v.pay_history.size() == 2 &&
           v.balance_caption == "13.50 元";
  }));
  // Confirming again reports that it was done before and must not credit a second 12.50, so the
  // ledger stays at 1350.
  EXPECT_EQ(panels().ConfirmPayment(pending.pay_id, server::NowEpochSeconds(), &paid),
            server::MoneyResult::kAlready);
  EXPECT_EQ(panels().LedgerSum(account_id_), 1350);

  // A product bought from the balance moves the account to its plan.
  std::string error;
  ASSERT_TRUE(server::SetPlan(data_dir_, "fast", {"speed=20"}, &error)) << error;
  server::Product product;
  product.name = "高速套餐";
  product.price = 500;
  product.plan = "fast";
  ASSERT_TRUE(panels().AddProduct(product));
  ASSERT_TRUE(actions_->FetchProducts(false));
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.products.size() == 1; }));
  ASSERT_TRUE(actions_->FetchShopList("1"));
  ASSERT_TRUE(actions_->BuyProduct(actions_->Panels().products[0].at("pid"), "2", false));
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return !v.oid.empty(); }));
  // Two pieces at 500 make 1000, shown as 10.00; paying it takes the balance from 13.50 to 3.50.
  EXPECT_EQ(actions_->Panels().order.at("amount"), "10.00");
  ASSERT_TRUE(actions_->ConfirmPurchase(""));
  ASSERT_TRUE(Wait([](const app::PanelsView& v) {
    return v.order_outcome == "购买成功" && v.shop_history.size() == 1 &&
           v.balance_caption == "3.50 元";
  }));
  const auto fast = service_->storage()->FindPlan("fast");
  // The account refers to its plan by id, so the plan is looked up by name first.
  EXPECT_EQ(service_->storage()->AccountById(account_id_)->plan_id, fast->id);
  ASSERT_TRUE(WaitFor([&] { return parts_.channel->UserInfo("speed") == "20"; }));

  // A refund returns the amount once.
  const std::string oid = actions_->Panels().shop_history[0].at("shop_oid");
  ASSERT_TRUE(actions_->AskRefund(oid));
  ASSERT_TRUE(Wait([](const app::PanelsView& v) {
    // `count` guards `at`, which throws for a missing key while the refund details are still on
    // their way.
    return v.refund.count("refund_amount") && v.refund.at("refund_amount") == "10.00";
  }));
  ASSERT_TRUE(actions_->AnswerRefund(true));
  ASSERT_TRUE(Wait([](const app::PanelsView& v) {
    return v.refund_oid.empty() && v.balance_caption == "13.50 元";
  }));
  // The repeat goes straight to the store, so the store itself has to refuse it.
  EXPECT_EQ(panels().Refund(account_id_, oid, server::NowEpochSeconds()),
            server::MoneyResult::kAlready);
  // 100 + 1250 - 1000 + 1000 = 1350: the refund cancels the purchase exactly.
  EXPECT_EQ(panels().LedgerSum(account_id_), 1350);
  EXPECT_EQ(panels().BalanceOf(account_id_).money, panels().LedgerSum(account_id_));
}

}  // namespace
}  // namespace portlyn::e2e
