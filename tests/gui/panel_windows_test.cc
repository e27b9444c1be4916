// The service panels' secondary windows against the real service, offscreen:
// "公告与实名", "资产与流量" and "关于我们", each opened from the sidebar and driven
// through its buttons, the operator's side through the service's commands.
#include <QComboBox>
#include <QHeaderView>
#include <QTabWidget>
#include <QTableView>

#include "gui/pages/about_window.h"
#include "gui/pages/assets_window.h"
#include "gui/pages/notices_window.h"
#include "gui/widgets/qr_picture.h"
#include "gui/widgets/traffic_chart.h"
#include "gui_world.h"
#include "server/member_store.h"
#include "server/panel_commands.h"
#include "server/panel_store.h"
#include "server/text_util.h"

namespace portlyn::gui::testing {
namespace {

class PanelWindowsTest : public GuiWorld {
 protected:
  void Open() {
    StartGui();
    LoginGui();
  }
  // Opened by its sidebar button.
  template <typename W>
  W* OpenWindow(const char* button) {
    auto* b = Find<QPushButton>(button);
    EXPECT_TRUE(b != nullptr && Eventually([&] { return b->isVisible(); })) << button;
    if (b != nullptr) b->click();
    W* w = window_->findChild<W*>();
    EXPECT_TRUE(w != nullptr && Eventually([&] { return w->isVisible(); })) << button;
    return w;
  }
  QTableView* Table(QWidget* w, const char* name) { return w->findChild<QTableView*>(name); }
  server::PanelStore& panels() { return service_->storage()->panels(); }
};

TEST_F(PanelWindowsTest, NoticesWindowShowsNoticesChecksInAndDrawsTheFaceCheck) {
  ASSERT_NE(panels().AddNotice("维护通知", "今晚维护", server::NowDateTimeText()), 0);
  Open();
  auto* w = OpenWindow<NoticesWindow>("noticesButton");
  ASSERT_TRUE(w);
  ASSERT_TRUE(Eventually([&] { return Table(w, "noticeTable")->model()->rowCount() == 1; }));
  EXPECT_EQ(Table(w, "noticeTable")->model()->index(0, 1).data().toString(), "维护通知");
  ASSERT_TRUE(Eventually(
      [&] { return w->findChild<QLabel*>("authTexts")->text().contains("实名认证说明"); }));
  QTest::mouseClick(w->findChild<QPushButton*>("checkInButton"), Qt::LeftButton);
  ASSERT_TRUE(Eventually([&] { return panels().LedgerSum(account_id_) == 10; }));

  w->findChild<QComboBox*>("authType")->setCurrentText("支付宝");
  w->findChild<QLineEdit*>("verifyName")->setText("李四");
  w->findChild<QLineEdit*>("verifyIdCard")->setText("11010519491231002X");
  QTest::mouseClick(w->findChild<QPushButton*>("verifyButton"), Qt::LeftButton);
  ASSERT_TRUE(Eventually([&] { return w->face_qr()->HasSymbol() && w->face_qr()->isVisible(); }));
  MessageBox::SetNextAnswers({true});
  QTest::mouseClick(w->findChild<QPushButton*>("faceDoneButton"), Qt::LeftButton);
  ASSERT_TRUE(Eventually([&] {
    auto id = service_->storage()->members().IdentityOf(account_id_);
    return id && id->state == "pending";
  }));
  ASSERT_EQ(server::RunPanelCommand("verify", {data_dir_, "alice", "ok"}), 0);
  ASSERT_TRUE(Eventually(
      [&] { return w->findChild<QLabel*>("verifyState")->text().startsWith("恭喜李四"); }));
  EXPECT_FALSE(w->face_qr()->isVisible());
  EXPECT_TRUE(w->findChild<QLineEdit*>("verifyName")->text().isEmpty());
}

TEST_F(PanelWindowsTest, AssetsWindowTopsUpDrawsTheQrAndSortsItsTables) {
  server::Product cheap, dear;
  cheap.name = "小套餐";
  cheap.price = 300;
  cheap.plan = "default";
  dear.name = "大套餐";
  dear.price = 2000;
  dear.plan = "default";
  ASSERT_TRUE(panels().AddProduct(dear));
  ASSERT_TRUE(panels().AddProduct(cheap));
  Open();
  auto* w = OpenWindow<AssetsWindow>("assetsButton");
  ASSERT_TRUE(w);
  QTableView* products = Table(w, "productTable");
  ASSERT_TRUE(Eventually([&] { return products->model()->rowCount() == 2; }));
  products->sortByColumn(2, Qt::AscendingOrder);
  EXPECT_EQ(products->model()->index(0, 1).data().toString(), "小套餐");
  products->sortByColumn(2, Qt::DescendingOrder);
  EXPECT_EQ(products->model()->index(0, 1).data().toString(), "大套餐");

  w->findChild<QLineEdit*>("amountField")->setText("30");
  QTest::mouseClick(w->findChild<QPushButton*>("wechatButton"), Qt::LeftButton);
  ASSERT_TRUE(Eventually([&] { return w->pay_qr()->HasSymbol(); }));
  ASSERT_TRUE(Eventually(
      [&] { return w->findChild<QLabel*>("payCountdown")->text().startsWith("剩余支付时间"); }));
  const std::string pay_id = gui_actions_->Panels().pay_id;
  ASSERT_EQ(server::RunPanelCommand("pay", {"confirm", data_dir_, pay_id}), 0);
  ASSERT_TRUE(
      Eventually([&] { return w->findChild<QLabel*>("assetsBalance")->text() == "30.00 元"; }));
  ASSERT_TRUE(Eventually([&] { return Table(w, "payHistoryTable")->model()->rowCount() == 1; }));
  EXPECT_FALSE(w->pay_qr()->HasSymbol());

  // The traffic chart holds the last seven days.
  w->tabs()->setCurrentIndex(2);
  ASSERT_TRUE(Eventually([&] { return w->chart()->days().size() == 7; }));
}

TEST_F(PanelWindowsTest, AboutWindowRunsTheCardAndAppliesForAnInvitationCode) {
  Open();
  ASSERT_EQ(server::RunPanelCommand("card", {"add", data_dir_, "alice", "5", "default"}), 0);
  auto* w = OpenWindow<AboutWindow>("aboutButton");
  ASSERT_TRUE(w);
  w->tabs()->setCurrentIndex(1);
  auto* card = w->findChild<QPushButton*>("cardButton");
  ASSERT_EQ(card->text(), "开启会员卡");
  QTest::mouseClick(card, Qt::LeftButton);
  ASSERT_TRUE(Eventually([&] { return card->text() == "暂停会员卡"; }));
  QTest::mouseClick(card, Qt::LeftButton);
  ASSERT_TRUE(Eventually([&] {
    return card->text() == "开启会员卡" && Table(w, "cardLogTable")->model()->rowCount() == 1;
  }));

  w->tabs()->setCurrentIndex(2);
  QTest::mouseClick(w->findChild<QPushButton*>("inviteApplyButton"), Qt::LeftButton);
  ASSERT_TRUE(Eventually([&] {
    auto code = service_->storage()->members().CodeOf(account_id_);
    return code &&
           w->findChild<QLabel*>("inviteCode")->text() == QString::fromStdString(code->code);
  }));
  EXPECT_FALSE(w->findChild<QPushButton*>("inviteApplyButton")->isEnabled());
  ASSERT_TRUE(
      Eventually([&] { return w->findChild<QLabel*>("inviteRule")->text().startsWith("1. "); }));
}

}  // namespace
}  // namespace portlyn::gui::testing
