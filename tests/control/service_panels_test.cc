// The service panels' requests and replies against a scripted service on loopback:
// what the client sends, and what it does with replies meant for other orders.
#include "control/service_panels.h"

#include <gtest/gtest.h>

#include <string>

#include "peer.h"

namespace portlyn::control::testing {
namespace {

common::JsonDoc Parsed(const std::string& text) {
  common::JsonDoc doc;
  EXPECT_TRUE(doc.Parse(text)) << text;
  return doc;
}

class ServicePanelsTest : public ::testing::Test {
 protected:
  // The panels come only with the mapping parts, so these options must set mapping_parts, even to
  // defaults, before panels() may be dereferenced.
  ServicePanelsTest() : h_(Options()) {}
  static HarnessOptions Options() {
    HarnessOptions o;
    o.mapping_parts = mapping::MappingListOptions{};
    return o;
  }
  // Connect must come first, since LogIn answers over the session it returns. LogIn also takes the
  // first sync off the queue.
  void SetUp() override {
    s_ = h_.Connect();
    h_.LogIn(s_);
  }
  ServicePanels& panels() { return *h_.parts().panels; }
  bool Wait(const std::function<bool(const app::PanelsView&)>& done) {
    return panels().WaitFor(done, std::chrono::seconds(20));
  }

  Harness h_;
  Session s_;
};

TEST_F(ServicePanelsTest, ProductListSaysWhetherItWasAskedByItselfInWords) {
  struct Case {
    bool automatic;
    const char* sent;
  };
  // NextOfType skips the periodic syncs, so a sync sent in between does not disturb the
  // comparison.
  for (const Case c : {Case{true, "真"}, Case{false, "假"}}) {
    ASSERT_TRUE(panels().FetchProducts(c.automatic));
    EXPECT_EQ(Parsed(s_.NextOfType("get_shop_money_list")).GetText("auto"), c.sent);
  }
}

TEST_F(ServicePanelsTest, PaymentNoticeOfAnotherOrderChangesNothing) {
  // Asking for date 3 first gives the client a list to remember, which the end of the test expects
  // to be requested again.
  ASSERT_TRUE(panels().FetchPayList("3"));
  EXPECT_EQ(Parsed(s_.NextOfType("get_pay_list")).GetText("date"), "3");
  ASSERT_TRUE(panels().TopUp("5", "微信", false));
  ASSERT_FALSE(s_.NextOfType("pay_shop_money").empty());
  s_.Reply(R"({"type":"back pay_shop_money","result":"ok","msg":"","pay_type":"微信",)"
           R"("wx_qrcode":"pay:P1","pay_id":"P1","pay_amount":"5","money":"5","star":"5",)"
           R"("timeout":"600"})");
  // The notices below are matched against the open order, so P1 must be in the view before any of
  // them is sent.
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.pay_id == "P1"; }));

  // Another order's, or this one's without success: nothing moves, nothing is asked.
  s_.Reply(R"({"type":"back pay_shop_money_id","pay_id":"P2","result":"ok","msg":"充值成功"})");
  s_.Reply(R"({"type":"back pay_shop_money_id","pay_id":"P1","result":"error","msg":"失败"})");
  s_.Reply(R"({"type":"back pay_shop_money_id","pay_id":"P1","result":"ok","msg":"充值成功"})");
  // All three notices travel over one connection in order, so once the last has counted, the two
  // before it have been received as well. A count of exactly 1 then shows that neither P2 nor the
  // failed P1 was taken as a payment.
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.payments_completed == 1; }));
  EXPECT_TRUE(panels().view().pay_id.empty());
  // The remembered list is asked again.
  EXPECT_EQ(Parsed(s_.NextOfType("get_pay_list")).GetText("date"), "3");
  EXPECT_EQ(panels().view().payments_completed, 1u);
  EXPECT_FALSE(h_.front_end().HasNotice("失败"));
}

}  // namespace
}  // namespace portlyn::control::testing
