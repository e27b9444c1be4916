// The mapping editor, the node page, the port picker and the access lists driven
// through their real widgets against the real service.
#include <QAction>
#include <QComboBox>
#include <QKeyEvent>
#include <QMenu>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <fstream>

#include "gui/dialogs/picker_dialog.h"
#include "gui/pages/cards_page.h"
#include "gui/pages/console_page.h"
#include "gui/pages/editor_form.h"
#include "gui/pages/editor_pages.h"
#include "gui/pages/node_page.h"
#include "gui_world.h"
#include "relay_e2e/relay_world.h"
#include "server/config.h"

namespace portlyn::gui::testing {
namespace {

using relay_e2e::LocalTcpService;
using relay_e2e::StreamVisitor;

std::string OwnName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

QString Cell(QTableView* table, int row, int column) {
  return table->model()->index(row, column).data().toString();
}

// Types text into a widget key by key; characters without a key of their own
// arrive as key events carrying just their text, as an input method sends them.
void Type(QWidget* widget, const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() < 0x80) {
      QTest::keyClicks(widget, QString(c));
      continue;
    }
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
  }
}

void DoubleClickRow(QTableView* table, int row) {
  const QPoint at = table->visualRect(table->model()->index(row, 0)).center();
  // The toolkit takes a press and a double click at the same place as one.
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
}

// Every box answered "确认" unless a test hands answers; buttons clicked once shown.
class WidgetFlowTest : public GuiWorld {
 protected:
  void SetUp() override {
    GuiWorld::SetUp();
    MessageBox::SetUnattended(true);
  }
  void TearDown() override {
    GuiWorld::TearDown();
    MessageBox::SetUnattended(false);
  }
  // A click once the button shows (the window draws a change after the core made it).
  void Click(const char* name) {
    auto* b = Find<QPushButton>(name);
    ASSERT_TRUE(Eventually([&] { return b->isVisible() && b->isEnabled(); })) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }
};

// Three TCP lines whose probes the client's scripted probe answers: 30 ms, no
// answer, 8 ms.
class EditorWindowTest : public WidgetFlowTest {
 protected:
  void AdjustService() override {
    std::ofstream(server::DataPath(data_dir_, server::kConfigFileName),
                  std::ios::binary | std::ios::trunc)
        << "[node.local]\n"
           "[line.1]\nname = 电信线路\nprotocol = TCP\nnode = local\nopen_ports = 20000-50000\n"
           "money = 0.8 元 / GB\nfm_price = 50 %\nprobe = 127.0.0.1:1\n"
           "[line.2]\nname = 海外线路\nprotocol = TCP\nnode = local\nopen_ports = 20000-50000\n"
           "money = 0.2 元 / GB\nprobe = 127.0.0.1:2\n"
           "[line.3]\nname = 联通线路\nprotocol = TCP\nnode = local\nopen_ports = 20000-50000\n"
           "money = 1 元 / GB\nprobe = 127.0.0.1:3\n";
  }

  void StartEditorGui() {
    mapping::MappingListOptions options;
    options.nodes.stage_pause = std::chrono::milliseconds(0);
    options.nodes.probe = [](const std::string&, std::uint16_t port) {
      return std::string(port == 1 ? "30" : port == 2 ? "-1" : "8");
    };
    StartGui(std::move(options));
    LoginGui();
  }

  EditorPages* Pages() { return window_->editor_pages(); }
  QString Line() { return Find<QLabel>("editorLine")->text(); }
};

using AccessListWindowTest = WidgetFlowTest;

TEST_F(EditorWindowTest, AddPickLinePortAndProgramThenSubmitAndRename) {
  LocalTcpService local;
  StartEditorGui();
  Click("addMappingButton");
  ASSERT_TRUE(Eventually([&] { return window_->content() == MainWindow::Content::kEditor; }));
  EXPECT_EQ(Find<QLabel>("editorTitle")->text(), "添加映射");
  EXPECT_TRUE(Find<QLabel>("linePending")->isVisible());

  // Submitting an empty line marks it and sends nothing.
  Click("editorSubmit");
  EXPECT_TRUE(Eventually([&] { return Find<QLabel>("linePending")->property("marked").toBool(); }));
  EXPECT_EQ(window_->content(), MainWindow::Content::kEditor);

  // The node page: every line with its latency, fastest first, the silent one last.
  Click("chooseLineButton");
  NodePage* nodes = Pages()->node_page();
  ASSERT_TRUE(Eventually([&] { return Pages()->currentWidget() == nodes; }));
  QTableView* table = nodes->table();
  ASSERT_TRUE(Eventually([&] {
    return table->model()->rowCount() == 3 && Cell(table, 2, 1) == "测试失败" &&
           Cell(table, 0, 1) == "8 ms";
  }));
  EXPECT_EQ(Cell(table, 0, 0), "联通线路");
  EXPECT_EQ(Cell(table, 1, 0), "电信线路");
  EXPECT_EQ(Cell(table, 2, 0), "海外线路");
  // Sorting by the price column puts the cheapest first.
  table->sortByColumn(4, Qt::AscendingOrder);
  EXPECT_EQ(Cell(table, 0, 0), "海外线路");
  table->sortByColumn(1, Qt::AscendingOrder);
  ASSERT_EQ(Cell(table, 1, 0), "电信线路");

  // A double click picks the row under it, whatever the table's order.
  DoubleClickRow(table, 1);
  ASSERT_TRUE(Eventually([&] { return Pages()->currentWidget() == Pages()->form(); }));
  EXPECT_EQ(Line(), "电信线路");
  EXPECT_FALSE(Find<QLabel>("linePending")->isVisible());
  auto* unlimited = Find<QRadioButton>("unlimitedMode");
  EXPECT_TRUE(unlimited->isVisible());
  EXPECT_EQ(unlimited->text(), "不限速模式，额外收费 50 %，流量 1.2 元 / GB");

  // The automatic pick takes the fastest line the account may use.
  Click("chooseLineButton");
  ASSERT_TRUE(Eventually([&] { return Pages()->currentWidget() == nodes; }));
  Click("autoPickButton");
  ASSERT_TRUE(Eventually([&] {
    return Pages()->currentWidget() == Pages()->form() && Line() == "联通线路" &&
           Find<QPushButton>("autoPickButton")->text() == "自动优选线路";
  }));
  EXPECT_EQ(Find<QLabel>("remoteHint")->text(), "外网端口填写范围：20000-50000");

  // A random port in the line's range, checked free.
  Click("randomPortButton");
  auto* remote = Find<QLineEdit>("editorRemotePort");
  ASSERT_TRUE(Eventually([&] { return !remote->text().isEmpty(); }));
  const int port = remote->text().toInt();
  EXPECT_GE(port, 20000);
  EXPECT_LE(port, 50000);
  Click("portCheckButton");
  ASSERT_TRUE(Eventually([&] { return MessageBox::Shown().contains("该外网端口可以使用"); }));

  // The port picker lists the test's own listening socket; the filter box narrows
  // the table to it and a double click fills the local address and port.
  Click("pickerButton");
  PickerDialog* picker = Pages()->picker();
  ASSERT_TRUE(Eventually([&] { return picker->isVisible(); }));
  QTableView* programs = picker->table();
  ASSERT_TRUE(Eventually([&] { return programs->model()->rowCount() > 0; }));
  QTest::keyClicks(picker->filter(), QString::number(local.port()));
  int own = -1;
  ASSERT_TRUE(Eventually([&] {
    for (int r = 0; r < programs->model()->rowCount(); ++r) {
      if (Cell(programs, r, 2).toInt() == local.port()) own = r;
    }
    return own >= 0;
  }));
  EXPECT_EQ(Cell(programs, own, 0).toStdString(), OwnName());
  EXPECT_EQ(Cell(programs, own, 1), "127.0.0.1");
  DoubleClickRow(programs, own);
  ASSERT_TRUE(Eventually([&] { return !picker->isVisible(); }));
  EXPECT_TRUE(Eventually(
      [&] { return Find<QLineEdit>("editorLocalPort")->text().toInt() == local.port(); }));
  EXPECT_EQ(Find<QComboBox>("editorLocalIp")->currentText(), "127.0.0.1");

  // The next opening lists every program again: the filter typed above is gone.
  Click("pickerButton");
  ASSERT_TRUE(Eventually([&] { return picker->isVisible(); }));
  EXPECT_TRUE(picker->filter()->text().isEmpty());
  ASSERT_TRUE(Eventually(
      [&] { return programs->model()->rowCount() > 0 && Cell(programs, 0, 2).toInt() != 0; }));
  QTest::mouseClick(picker->findChild<QPushButton*>("pickerBack"), Qt::LeftButton);
  ASSERT_TRUE(Eventually([&] { return !picker->isVisible(); }));

  // A typed name, then submit: the mapping is added, the window shows the cards and
  // the mapping relays.
  auto* name = Find<QLineEdit>("editorName");
  name->clear();
  Type(name, "窗口映射");
  Click("editorSubmit");
  ASSERT_TRUE(Eventually([&] { return window_->content() == MainWindow::Content::kCards; }));
  auto& table_rows = gui_parts_.list->table();
  ASSERT_TRUE(Eventually([&] { return table_rows.FirstRowNamed("窗口映射") >= 0; }));
  const std::string nnid = table_rows.NnidAt(table_rows.FirstRowNamed("窗口映射"));
  EXPECT_EQ(table_rows.Row(table_rows.FirstRowNamed("窗口映射"))->server, "联通线路");
  ASSERT_TRUE(Eventually([&] { return GuiInfo(nnid).find(':') != std::string::npos; }));
  const std::string address = GuiInfo(nnid);
  StreamVisitor visitor;
  ASSERT_TRUE(visitor.Connect(
      static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)))));
  ASSERT_TRUE(visitor.Send("ping"));
  EXPECT_EQ(visitor.Read(4), "ping");

  // "编辑映射" from the row menu: a new name only is an amend the card shows.
  auto* cards = Find<CardsPage>("cardsPage");
  const int row = table_rows.FirstRowNamed("窗口映射");
  std::unique_ptr<QMenu> menu(cards->BuildMenu(row));
  QAction* edit = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->text() == "编辑映射") edit = a;
  }
  ASSERT_NE(edit, nullptr);
  edit->trigger();
  ASSERT_TRUE(Eventually([&] {
    return window_->content() == MainWindow::Content::kEditor &&
           Find<QLabel>("editorTitle")->text() == "修改映射" && name->text() == "窗口映射";
  }));
  Type(name, "二");
  Click("editorSubmit");
  ASSERT_TRUE(Eventually([&] {
    return window_->content() == MainWindow::Content::kCards &&
           table_rows.FirstRowNamed("窗口映射二") >= 0;
  }));
  // The amend did not restart the mapping: the visitor still gets its echo.
  ASSERT_TRUE(visitor.Send("pong"));
  EXPECT_EQ(visitor.Read(4), "pong");
}

TEST_F(AccessListWindowTest, SavedFromTheBoxAndFromTheVisitorTable) {
  LocalTcpService local;
  const std::string nnid = AddServerMapping("web", "TCP", "black_", local.port());
  StartGui();
  LoginGui();
  ASSERT_TRUE(Eventually([&] { return GuiInfo(nnid).find(':') != std::string::npos; }));
  const std::string address = GuiInfo(nnid);
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
  ASSERT_TRUE(gui_parts_.cards->OpenConsole(0));
  window_->ShowContent(MainWindow::Content::kConsole);
  auto* console = Find<ConsolePage>("consolePage");
  EXPECT_TRUE(Eventually([&] { return console->tabs()->tabText(1) == "黑名单（生效中）"; }));
  console->tabs()->setCurrentIndex(1);
  auto* status = Find<QLabel>("blackListStatus");
  ASSERT_TRUE(Eventually([&] { return status->text() == "有效 IP：0 条，关键词：0 个"; }));

  // A visitor is admitted; "加入黑名单" on its row saves its address.
  StreamVisitor first;
  ASSERT_TRUE(first.Connect(port));
  ASSERT_TRUE(first.Send("a"));
  ASSERT_EQ(first.Read(1), "a");
  QTableView* visitors = console->visitor_table();
  ASSERT_TRUE(Eventually([&] { return visitors->model()->rowCount() == 1; }));
  visitors->selectRow(0);
  MessageBox::SetNextAnswers({true});
  Click("blockButton");
  auto* text = Find<QPlainTextEdit>("blackListText");
  ASSERT_TRUE(Eventually([&] {
    return text->toPlainText() == "127.0.0.1" && status->text() == "有效 IP：1 条，关键词：0 个";
  }));
  EXPECT_TRUE(MessageBox::Shown().contains("是否确定将 127.0.0.1 加入黑名单？"));
  ASSERT_TRUE(Eventually([&] { return MessageBox::Shown().contains("黑名单保存成功！"); }));

  // The next visitor is turned away and counted.
  StreamVisitor second;
  ASSERT_TRUE(second.Connect(port));
  second.Send("b");
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return Find<QLabel>("consoleTurnedAway")->text() == "1 次"; }));

  // Typed text is normalised when saved: junk dropped, the box rewritten.
  text->moveCursor(QTextCursor::End);
  QTest::keyClick(text, Qt::Key_Return);
  QTest::keyClicks(text, "abc 10.0.*.*:80");
  QTest::keyClick(text, Qt::Key_Return);
  Type(text, "上海");
  Click("blackListSave");
  ASSERT_TRUE(Eventually([&] {
    return text->toPlainText() == "127.0.0.1\n10.0.*.*\n上海" &&
           status->text() == "有效 IP：2 条，关键词：1 个";
  }));
  // Saving it again unchanged sends nothing and says so.
  MessageBox::ClearShown();
  Click("blackListSave");
  EXPECT_TRUE(MessageBox::Shown().contains("黑名单保存成功！"));
  EXPECT_EQ(status->text(), "有效 IP：2 条，关键词：1 个");
}

}  // namespace
}  // namespace portlyn::gui::testing
