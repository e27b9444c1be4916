// Renders every page of the window offscreen into PNG files: into
// $PORTLYN_SCREENSHOT_DIR when set (scripts/screenshots.sh), else into a temporary
// folder, so the suite proves that every page draws.
#include <QMenu>
#include <QPixmap>
#include <QTabWidget>
#include <QTableView>

#include "gui/dialogs/picker_dialog.h"
#include "gui/pages/cards_page.h"
#include "gui/pages/console_page.h"
#include "gui/pages/editor_pages.h"
#include "gui/pages/node_page.h"
#include "gui_world.h"
#include "relay_e2e/relay_world.h"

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

}  // namespace
}  // namespace portlyn::gui::testing
