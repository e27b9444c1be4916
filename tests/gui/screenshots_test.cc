// Renders every page of the window offscreen into PNG files: into
// $PORTLYN_SCREENSHOT_DIR when set (scripts/screenshots.sh), else into a temporary
// folder, so the suite proves that every page draws.
#include <QMenu>
#include <QPixmap>
#include <QTabWidget>
#include <QTableView>

#include "gui/dialogs/picker_dialog.h"
#include "gui/pages/about_window.h"
#include "gui/pages/assets_window.h"
#include "gui/pages/cards_page.h"
#include "gui/pages/console_page.h"
#include "gui/pages/editor_pages.h"
#include "gui/pages/node_page.h"
#include "gui/pages/notices_window.h"
#include "gui/widgets/qr_picture.h"
#include "gui/widgets/traffic_chart.h"
#include "gui_world.h"
#include "relay_e2e/relay_world.h"
#include "server/panel_store.h"
#include "server/text_util.h"

namespace portlyn::gui::testing {
namespace {

using relay_e2e::LocalTcpService;
using relay_e2e::StreamVisitor;

class Screenshots : public GuiWorld {
 protected:
  void Save(QWidget* widget, const char* name) {
    const char* env = std::getenv("PORTLYN_SCREENSHOT_DIR");
    const std::filesystem::path dir = env != nullptr ? std::filesystem::path(env) : dir_.path();
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / (std::string(name) + ".png");
    QTest::qWait(50);
    ASSERT_TRUE(widget->grab().save(QString::fromStdString(file.string())));
    EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
  }
};

TEST_F(Screenshots, EveryPage) {
  LocalTcpService local;
  const std::string web = AddServerMapping("我的网站", "TCP", "compress_", local.port());
  AddServerMapping("游戏服务器", "UDP", "black_autoStart_", 9);
  // More cards than the page holds: the scroll bar shows.
  AddServerMapping("文件共享", "TCP", "", 9);
  AddServerMapping("远程桌面", "TCP", "", 9);
  mapping::MappingListOptions options;
  options.nodes.stage_pause = std::chrono::milliseconds(0);
  options.nodes.probe = [](const std::string&, std::uint16_t port) {
    return std::to_string(8 + port % 40);
  };
  StartGui(std::move(options));
  Save(window_.get(), "login");
  LoginGui();
  auto* cards = Find<CardsPage>("cardsPage");
  ASSERT_TRUE(Eventually([&] {
    return GuiInfo(web).find(':') != std::string::npos && cards->cards().size() == 4 &&
           cards->cards()[0]->findChild<QLabel*>("cardRunning")->text() != "-";
  }));
  Save(window_.get(), "main-light");
  // The note a copy to the clipboard shows.
  gui_front_end_->SetClipboard(GuiInfo(web));
  ASSERT_TRUE(Eventually([&] { return Find<QLabel>("copiedNote")->isVisible(); }));
  Save(window_.get(), "copied-note");

  const std::string address = GuiInfo(web);
  StreamVisitor visitor;
  ASSERT_TRUE(visitor.Connect(
      static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)))));
  ASSERT_TRUE(visitor.Send("GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(gui_parts_.cards->OpenConsole(0));
  window_->ShowContent(MainWindow::Content::kConsole);
  auto* page = Find<ConsolePage>("consolePage");
  ASSERT_TRUE(Eventually([&] {
    return page->visitor_table()->model()->rowCount() == 1 &&
           page->visitor_table()->model()->index(0, 2).data().toString() != "计算中" &&
           page->findChild<QLabel*>("consoleOnline")->text() != "-";
  }));
  Save(window_.get(), "console");

  // The access lists of the console's mapping.
  page->tabs()->setCurrentIndex(2);
  auto* white_status = Find<QLabel>("whiteListStatus");
  ASSERT_TRUE(Eventually([&] { return white_status->text().startsWith("有效 IP"); }));
  Save(window_.get(), "access-lists");
  page->tabs()->setCurrentIndex(0);

  // The editor of a new mapping with the line picked automatically, its node page
  // and the port picker.
  mapping::MappingList& list = *gui_parts_.list;
  ASSERT_TRUE(list.OpenEditor(-1));
  ASSERT_TRUE(Eventually([&] { return window_->content() == MainWindow::Content::kEditor; }));
  ASSERT_TRUE(
      Eventually([&] { return list.nodes().View().builds > 0 && !list.nodes().View().busy; }));
  ASSERT_TRUE(list.nodes().AutoPick());
  ASSERT_TRUE(Eventually([&] { return !Find<QLabel>("editorLine")->text().isEmpty(); }));
  Save(window_.get(), "editor");
  ASSERT_TRUE(list.nodes().ShowNodePage());
  NodePage* nodes = window_->editor_pages()->node_page();
  ASSERT_TRUE(Eventually([&] {
    return window_->editor_pages()->currentWidget() == nodes &&
           nodes->table()->model()->rowCount() > 0 &&
           nodes->table()->model()->index(0, 1).data().toString().endsWith("ms");
  }));
  Save(window_.get(), "node-page");
  list.editor_page().Back();
  ASSERT_TRUE(list.editor_page().ShowPicker());
  PickerDialog* picker = window_->editor_pages()->picker();
  ASSERT_TRUE(
      Eventually([&] { return picker->isVisible() && picker->table()->model()->rowCount() > 0; }));
  Save(picker, "port-picker");
  picker->reject();
  list.editor_page().Back();
  ASSERT_TRUE(Eventually([&] { return window_->content() != MainWindow::Content::kEditor; }));

  window_->ShowContent(MainWindow::Content::kSettings);
  Save(window_.get(), "settings");

  gui_client_->SetSwitch(app::SettingSwitch::kDarkMode, true);
  window_->ShowContent(MainWindow::Content::kCards);
  QTest::qWait(100);
  Save(window_.get(), "main-dark");
  window_->ShowContent(MainWindow::Content::kConsole);
  Save(window_.get(), "console-dark");
  window_->ShowContent(MainWindow::Content::kSettings);
  Save(window_.get(), "settings-dark");
  gui_client_->SetSwitch(app::SettingSwitch::kDarkMode, false);

  std::unique_ptr<QDialog> box(MessageBox::CreateStyled(
      window_.get(), "确定要删除映射“我的网站”吗？", MessageBox::Style{true, false}));
  box->show();
  Save(box.get(), "message-box");
  box.reset();

  QMenu* tray = window_->tray()->menu();
  tray->popup(QPoint(0, 0));
  Save(tray, "tray-menu");
  tray->hide();
  std::unique_ptr<QMenu> row_menu(cards->BuildMenu(0));
  row_menu->popup(QPoint(0, 0));
  Save(row_menu.get(), "row-menu");
}

// The service panels' secondary windows, light and dark: notices with a face
// check's QR code, the shop with a top-up's QR code, the traffic chart of seven
// days, and "关于我们" with the invitation page.
TEST_F(Screenshots, PanelWindows) {
  server::PanelStore& panels = service_->storage()->panels();
  ASSERT_NE(panels.AddNotice("五一假期线路维护通知",
                             "5 月 1 日 02:00-04:00 维护本地线路，期间映射会自动重连。",
                             server::NowDateTimeText()),
            0);
  ASSERT_NE(panels.AddNotice("新用户福利", "完成实名认证即可领取 1 元消费金。",
                             server::NowDateTimeText()),
            0);
  for (const auto& [name, price] :
       {std::pair{"月度高速套餐", 990}, std::pair{"季度高速套餐", 2680}}) {
    server::Product p;
    p.name = name;
    p.price = price;
    p.plan = "default";
    p.text = "带宽翻倍，连接数 200";
    ASSERT_TRUE(panels.AddProduct(p));
  }
  // Runs of two mappings today and on six earlier days, for the chart.
  const std::int64_t now = server::NowEpochSeconds();
  for (int day = 0; day <= 6; ++day) {
    for (int m = 0; m < 2; ++m) {
      server::FlowRun run;
      run.token = "shot-" + std::to_string(day) + "-" + std::to_string(m);
      run.account_id = account_id_;
      run.mapping_id = m + 1;
      run.started = now - day * 86400 - (day == 0 ? 600 * (m + 1) : 0);
      run.line = "本地线路";
      run.protocol = m == 0 ? "TCP" : "UDP";
      run.max_speed = 10;
      ASSERT_TRUE(panels.BeginRun(run));
      ASSERT_TRUE(panels.UpdateRun(run.token, 3600 * (day + 1),
                                   (m == 0 ? 40 : 15) * (std::int64_t{1} << 20) * (1 + day % 3)));
    }
  }
  StartGui();
  LoginGui();
  ASSERT_TRUE(Eventually([&] { return Find<QPushButton>("noticesButton")->isVisible(); }));

  auto* notices =
      static_cast<NoticesWindow*>(window_->OpenPanelWindow(MainWindow::PanelWindowId::kNotices));
  ASSERT_TRUE(gui_actions_->VerifyIdentity("支付宝", "", "李四", "11010519491231002X"));
  ASSERT_TRUE(Eventually([&] { return notices->face_qr()->HasSymbol(); }));
  ASSERT_TRUE(Eventually([&] {
    return notices->findChild<QTableView*>("noticeTable")->model()->rowCount() == 2 &&
           notices->findChild<QLabel*>("authTexts")->text().contains("实名认证说明");
  }));
  Save(notices, "panel-notices");

  auto* assets =
      static_cast<AssetsWindow*>(window_->OpenPanelWindow(MainWindow::PanelWindowId::kAssets));
  ASSERT_TRUE(gui_actions_->TopUp("30", "微信", false));
  ASSERT_TRUE(Eventually([&] {
    return assets->pay_qr()->HasSymbol() &&
           assets->findChild<QTableView*>("productTable")->model()->rowCount() == 2;
  }));
  Save(assets, "panel-assets");
  assets->tabs()->setCurrentIndex(2);
  ASSERT_TRUE(Eventually([&] {
    const auto& days = assets->chart()->days();
    return days.size() == 7 && !days[0].by_series.empty() && !days[5].by_series.empty();
  }));
  Save(assets, "panel-traffic");

  auto* about =
      static_cast<AboutWindow*>(window_->OpenPanelWindow(MainWindow::PanelWindowId::kAbout));
  ASSERT_TRUE(gui_actions_->Invite(app::InviteCall::kApplyId));
  Save(about, "panel-about");
  about->tabs()->setCurrentIndex(2);
  ASSERT_TRUE(
      Eventually([&] { return !about->findChild<QLabel*>("inviteRule")->text().isEmpty(); }));
  Save(about, "panel-invite");

  gui_client_->SetSwitch(app::SettingSwitch::kDarkMode, true);
  QTest::qWait(100);
  Save(notices, "panel-notices-dark");
  Save(assets, "panel-traffic-dark");
  assets->tabs()->setCurrentIndex(0);
  Save(assets, "panel-assets-dark");
  Save(about, "panel-invite-dark");
  gui_client_->SetSwitch(app::SettingSwitch::kDarkMode, false);
}

}  // namespace
}  // namespace portlyn::gui::testing
