// The desktop window driven through its real widgets against the real service.
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QTableView>
#include <QToolButton>
#include <fstream>
#include <sstream>
#include <thread>

#include "gui/models/visitor_model.h"
#include "gui/pages/cards_page.h"
#include "gui/pages/console_page.h"
#include "gui/pages/mapping_card.h"
#include "gui/theme.h"
#include "gui/widgets/eliding_label.h"
#include "gui_world.h"
#include "relay_e2e/relay_world.h"

namespace portlyn::gui::testing {
namespace {

using relay_e2e::LocalTcpService;
using relay_e2e::StreamVisitor;

class WindowTest : public GuiWorld {};

QAction* ActionNamed(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions()) {
    if (a->text() == text) return a;
  }
  return nullptr;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(WindowTest, LoginCardConsoleVisitorAndKick) {
  LocalTcpService local;
  const std::string nnid = AddServerMapping("web", "TCP", "", local.port());
  StartGui();
  LoginGui();

  // The card of the mapping goes to "已启动" and the console shows its address.
  auto* cards = Find<CardsPage>("cardsPage");
  ASSERT_TRUE(Eventually([&] { return cards->cards().size() == 1; }));
  auto* status = cards->cards()[0]->findChild<QLabel*>("cardStatus");
  ASSERT_TRUE(Eventually([&] { return status->text() == "已启动"; }));
  const std::string address = GuiInfo(nnid);
  ASSERT_NE(address.find(':'), std::string::npos);
  ASSERT_TRUE(Eventually([&] {
    return cards->cards()[0]->findChild<QLabel*>("cardOnline")->text().startsWith("0 / ");
  }));

  // "复制连接地址" puts the address on the clipboard and says so in a note, no box.
  std::unique_ptr<QMenu> menu(cards->BuildMenu(0));
  QAction* copy = ActionNamed(menu.get(), "复制连接地址");
  ASSERT_NE(copy, nullptr);
  copy->trigger();
  auto* note = Find<QLabel>("copiedNote");
  ASSERT_TRUE(Eventually([&] {
    return QGuiApplication::clipboard()->text().toStdString() == address && note->isVisible();
  }));
  EXPECT_EQ(note->text().toStdString(), "已复制：" + address);
  EXPECT_TRUE(MessageBox::Shown().isEmpty());

  QAction* console = ActionNamed(menu.get(), "进入控制台");
  ASSERT_NE(console, nullptr);
  console->trigger();
  auto* page = Find<ConsolePage>("consolePage");
  ASSERT_TRUE(Eventually([&] { return page->isVisible(); }));
  EXPECT_TRUE(
      Eventually([&] { return Find<QLabel>("consoleAddress")->text().toStdString() == address; }));

  // A visitor through the public port appears in the visitor table, with its source
  // port: visitors from one host differ.
  StreamVisitor visitor;
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
  ASSERT_TRUE(visitor.Connect(port));
  ASSERT_TRUE(visitor.Send("hello"));
  QTableView* table = page->visitor_table();
  ASSERT_TRUE(Eventually([&] { return table->model()->rowCount() == 1; }));
  EXPECT_EQ(table->model()->index(0, 0).data().toString(),
            QString("127.0.0.1:%1").arg(visitor.LocalPort()));
  ASSERT_TRUE(Eventually([&] { return table->model()->index(0, 3).data().toString() == "5 B"; }));

  // Kick with nothing selected asks for a selection; with the row selected it asks,
  // disconnects and tells.
  MessageBox::SetNextAnswers({true});
  QTest::mouseClick(Find<QPushButton>("kickButton"), Qt::LeftButton);
  EXPECT_TRUE(MessageBox::Shown().contains("请选择连接信息"));
  table->selectRow(0);
  MessageBox::SetNextAnswers({true, true});
  QTest::mouseClick(Find<QPushButton>("kickButton"), Qt::LeftButton);
  EXPECT_TRUE(MessageBox::Shown().contains("连接信息：127.0.0.1，是否确定要断开这个连接？"));
  EXPECT_TRUE(MessageBox::Shown().contains("连接信息：127.0.0.1，断开连接成功！"));
  EXPECT_TRUE(Eventually([&] { return table->model()->rowCount() == 0; }));
  EXPECT_TRUE(visitor.WaitClosed());
  auto* log = page->findChild<QPlainTextEdit*>("logView");
  EXPECT_TRUE(Eventually([&] { return log->toPlainText().contains("远程客户已退出"); }));

  // Stopping the mapping closes the console and returns to the cards.
  gui_parts_.list->RowAction(mapping::kStop, 0);
  EXPECT_TRUE(Eventually([&] { return cards->isVisible() && !page->isVisible(); }));
}

// F5 fetches the mapping list at once; Delete on the focused card asks, naming it, and
// deletes only on OK.
TEST_F(WindowTest, F5RefreshesTheListAndDeleteOnAFocusedCardAsksFirst) {
  AddServerMapping("first", "TCP", "");
  control_tick_ = std::chrono::minutes(2);  // no periodic sync during the test
  StartGui();
  LoginGui();
  auto* cards = Find<CardsPage>("cardsPage");
  ASSERT_TRUE(Eventually([&] { return cards->cards().size() == 1; }));
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));

  AddServerMapping("second", "TCP", "");
  QTest::keyClick(window_.get(), Qt::Key_F5);
  ASSERT_TRUE(Eventually([&] { return cards->cards().size() == 2; }));
  const auto name_of = [&](int i) {
    return cards->cards()[i]->findChild<ElidingLabel*>("cardName")->full_text();
  };
  ASSERT_EQ(name_of(1), "second");

  MappingCard* second = cards->cards()[1];
  ASSERT_TRUE(Eventually([&] { return second->isVisible(); }));
  QTest::mouseClick(second, Qt::LeftButton, {}, QPoint(second->width() / 2, 150));
  ASSERT_TRUE(second->hasFocus());
  MessageBox::SetNextAnswers({false});
  QTest::keyClick(second, Qt::Key_Delete);
  EXPECT_TRUE(MessageBox::Shown().contains("确定要删除映射“second”吗？"));
  QApplication::processEvents();
  EXPECT_EQ(cards->cards().size(), 2u);

  MessageBox::SetNextAnswers({true});
  QTest::keyClick(second, Qt::Key_Delete);
  ASSERT_TRUE(Eventually([&] { return cards->cards().size() == 1; }));
  EXPECT_EQ(name_of(0), "first");
}

TEST_F(WindowTest, WrongPasswordMarksTheFieldAndShowsTheServiceText) {
  StartGui();
  MessageBox::SetNextAnswers({true});
  TypeLogin("alice", "wrong-password");
  auto* password = Find<QLineEdit>("password");
  ASSERT_TRUE(Eventually([&] { return password->property("marked").toBool(); }));
  EXPECT_TRUE(Eventually([&] { return MessageBox::Shown().contains("密码错误"); }));
  EXPECT_EQ(GuiPage(), app::Page::kLogin);
  EXPECT_TRUE(Eventually([&] { return Find<QPushButton>("loginButton")->isEnabled(); }));
}

TEST_F(WindowTest, EnterInThePasswordFieldLogsIn) {
  StartGui();
  ASSERT_TRUE(Eventually([&] { return gui_parts_.channel->channel_ready(); }));
  QTest::keyClicks(Find<QLineEdit>("account"), "alice");
  QTest::keyClicks(Find<QLineEdit>("password"), "secret1");
  QTest::keyClick(Find<QLineEdit>("password"), Qt::Key_Return);
  EXPECT_TRUE(Eventually([&] { return GuiPage() == app::Page::kMain; }));
}

TEST_F(WindowTest, SettingsSwitchWritesTheFileAndTakesEffect) {
  StartGui();
  LoginGui();
  window_->ShowContent(MainWindow::Content::kSettings);
  auto* dark = Find<QCheckBox>("darkMode");
  ASSERT_FALSE(dark->isChecked());
  const QString light_sheet = window_->styleSheet();
  QTest::mouseClick(dark, Qt::LeftButton);
  const std::filesystem::path ini = dir_.path() / "gui-client" / "portlyn.ini";
  EXPECT_NE(ReadFile(ini).find("暗黑模式 UI=真"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return window_->styleSheet() != light_sheet; }));
  EXPECT_TRUE(window_->styleSheet().contains(ThemePalette(true).window));

  // A number box out of range is written corrected and reset when left.
  auto* refresh = Find<QLineEdit>("cardRefresh");
  refresh->clear();
  QTest::keyClicks(refresh, "9");
  EXPECT_NE(ReadFile(ini).find("映射卡片刷新速度=2"), std::string::npos);
  QTest::keyClick(refresh, Qt::Key_Return);
  EXPECT_TRUE(Eventually([&] { return refresh->text() == "2"; }));
}

TEST_F(WindowTest, CloseAsksAndOnlyOkQuits) {
  StartGui();
  MessageBox::SetNextAnswers({false});
  QTest::mouseClick(Find<QToolButton>("closeButton"), Qt::LeftButton);
  EXPECT_TRUE(MessageBox::Shown().contains("确定要退出软件吗？"));
  QTest::qWait(200);
  EXPECT_EQ(exit_code_.load(), -1);
  EXPECT_FALSE(gui_client_->shutdown_flag());

  MessageBox::SetNextAnswers({true});
  QTest::mouseClick(Find<QToolButton>("closeButton"), Qt::LeftButton);
  EXPECT_TRUE(Eventually([&] { return exit_code_.load() == 0; }));
}

TEST_F(WindowTest, QuestionFromAWorkerIsAnsweredOnTheUiThread) {
  StartGui();
  MessageBox::SetNextAnswers({true, false});
  std::atomic<int> answers{0};
  std::atomic<bool> first{false}, second{true};
  std::thread worker([&] {
    first = gui_front_end_->Confirm("第一个问题");
    second = gui_front_end_->Confirm("第二个问题");
    answers = 2;
  });
  EXPECT_TRUE(Eventually([&] { return answers.load() == 2; }));
  worker.join();
  EXPECT_TRUE(first.load());
  EXPECT_FALSE(second.load());
  EXPECT_TRUE(MessageBox::Shown().contains("第二个问题"));

  // A worker still waiting when the window goes is answered Cancel.
  std::atomic<bool> late{true};
  std::thread waiting([&] { late = gui_front_end_->Confirm("没人回答"); });
  gui_front_end_->Shutdown();
  waiting.join();
  EXPECT_FALSE(late.load());
}

TEST_F(WindowTest, HideToTrayWithoutATrayMinimisesInstead) {
  StartGui();
  LoginGui();
  // The offscreen platform has no tray: the window must stay reachable.
  ASSERT_FALSE(window_->tray()->Available());
  QTest::mouseClick(Find<QToolButton>("hideToTrayButton"), Qt::LeftButton);
  QTest::qWait(100);
  EXPECT_TRUE(gui_client_->model().Read([](const app::Views& v) { return v.main.window_shown; }));
  EXPECT_TRUE(window_->isVisible());
}

TEST(DesktopFilesTest, EntryAndMetainfoValidate) {
  const std::filesystem::path dir = std::filesystem::path(PORTLYN_SOURCE_DIR) / "src/gui/resources";
  const std::string desktop = (dir / "org.portlyn.Portlyn.desktop").string();
  const std::string metainfo = (dir / "org.portlyn.Portlyn.metainfo.xml").string();
  EXPECT_EQ(std::system(("desktop-file-validate '" + desktop + "'").c_str()), 0);
  EXPECT_EQ(std::system(("appstreamcli validate --no-net --pedantic '" + metainfo + "'").c_str()),
            0);
}

}  // namespace
}  // namespace portlyn::gui::testing
