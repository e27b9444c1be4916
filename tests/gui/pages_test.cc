// Pages of the window alone: each built against recorded actions and a model the test
// fills, with no client or service behind them. What a page shows comes from the
// model's derived flags; what a click does is the one action it calls.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>
#include <thread>

#include "app/test_support.h"
#include "gui/dialogs/message_box.h"
#include "gui/gui_world.h"
#include "gui/main_window.h"
#include "gui/pages/cards_page.h"
#include "gui/pages/console_page.h"
#include "gui/pages/editor_form.h"
#include "gui/pages/login_page.h"
#include "gui/pages/mapping_card.h"
#include "gui/qt_front_end.h"
#include "gui/text.h"
#include "gui/theme.h"
#include "gui/widgets/eliding_label.h"
#include "support/fake_actions.h"

namespace portlyn::gui {
namespace {

using fakes::FakeActions;

template <typename T>
T* Child(QWidget& page, const char* name) {
  T* found = page.findChild<T*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::App(); }
  FakeActions actions_;
};

TEST_F(PageTest, LoginPageShowsTheCoresFlagsAndHandsOverWhatWasTyped) {
  actions_.own_model().Update(app::ViewId::kLoginPage, [](app::Views& v) {
    v.login.register_code_caption = "59 秒后重新获取";
    v.login.password.marked = true;
  });
  LoginPage page(actions_, nullptr);
  auto* code = Child<QPushButton>(page, "registerCodeButton");
  EXPECT_EQ(code->text(), "59 秒后重新获取");
  EXPECT_FALSE(code->isEnabled());  // derived by the core from the caption
  EXPECT_TRUE(Child<QPushButton>(page, "changeCodeButton")->isEnabled());
  EXPECT_TRUE(Child<QLineEdit>(page, "password")->property("marked").toBool());
  EXPECT_FALSE(Child<QLineEdit>(page, "account")->property("marked").toBool());

  // The idle caption enables the button again.
  actions_.own_model().Update(app::ViewId::kLoginPage, [](app::Views& v) {
    v.login.register_code_caption = std::string(app::kCodeCaptionIdle);
  });
  page.Render();
  EXPECT_TRUE(code->isEnabled());

  QTest::keyClicks(Child<QLineEdit>(page, "account"), "alice");
  QTest::keyClicks(Child<QLineEdit>(page, "password"), "secret1");
  actions_.ClearCalls();
  QTest::mouseClick(Child<QPushButton>(page, "loginButton"), Qt::LeftButton);
  const std::vector<std::string> calls = actions_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "Login");
  EXPECT_TRUE(actions_.Called("TypeLoginField 0 alice"));
  EXPECT_TRUE(actions_.Called("TypeLoginField 1 secret1"));

  Child<QTabWidget>(page, "loginTabs")->setCurrentIndex(2);
  EXPECT_TRUE(actions_.Called("SetLoginTab 2"));
}

TEST_F(PageTest, EditorFormWritesOneFieldPerActionAndFocusesTheFieldTheCoreNames) {
  actions_.editor.open = true;
  actions_.editor.title = "添加映射";
  actions_.editor.fields.name = "web";
  actions_.editor.fields.local_port = "8080";
  actions_.editor.fields.options.black = true;
  EditorForm form(actions_, nullptr);
  form.Render();
  EXPECT_EQ(Child<QLabel>(form, "editorTitle")->text(), "添加映射");
  EXPECT_EQ(Child<QLineEdit>(form, "editorName")->text(), "web");
  EXPECT_TRUE(Child<QCheckBox>(form, "blackToggle")->isChecked());
  EXPECT_FALSE(Child<QCheckBox>(form, "whiteToggle")->isChecked());

  // Typing edits that field alone; the list mode is one action, the core keeps the
  // pair exclusive.
  actions_.ClearCalls();
  QTest::keyClicks(Child<QLineEdit>(form, "editorLocalPort"), "1");
  EXPECT_EQ(actions_.calls(), std::vector<std::string>{"TypeEditorText 2 80801"});
  actions_.ClearCalls();
  QTest::mouseClick(Child<QCheckBox>(form, "whiteToggle"), Qt::LeftButton);
  EXPECT_EQ(actions_.calls(), std::vector<std::string>{"SetAccessMode 1"});
  actions_.ClearCalls();
  QTest::mouseClick(Child<QCheckBox>(form, "compressToggle"), Qt::LeftButton);
  EXPECT_EQ(actions_.calls(), std::vector<std::string>{"SetEditorToggle 0 1"});

  // A submit with empty fields: the focus goes where the core's view says.
  actions_.submit_outcome.kind = app::SubmitOutcome::Kind::kMissingFields;
  actions_.submit_outcome.missing = {app::EditorField::kLocalPort, app::EditorField::kName};
  actions_.on_submit = [](FakeActions& a) {
    a.editor.marked = {app::EditorField::kName, app::EditorField::kLocalPort};
    a.editor.focus = app::EditorField::kLocalPort;
  };
  QTest::mouseClick(Child<QPushButton>(form, "editorSubmit"), Qt::LeftButton);
  EXPECT_TRUE(actions_.Called("SubmitMapping"));
  EXPECT_EQ(form.focusWidget(), Child<QLineEdit>(form, "editorLocalPort"));
}

TEST_F(PageTest, ConsoleShowsTheViewAndActsOnTheSelectedVisitor) {
  actions_.own_model().Update(app::ViewId::kConsole, [](app::Views& v) {
    v.console.open = true;
    v.console.nnid = "7";
    v.console.card.name = "game";
    v.console.card.protocol = app::Protocol::kHttp;
    v.console.card.local_address = "127.0.0.1:80";
    v.console.card.line = "本地线路";
    v.console.card.remote = "game.example";
    v.console.numbers.access_mode = "黑名单";
    v.console.address = "http://game.example:8080/";
    v.console.visitors = {{11, "127.0.0.2", "本地", "00:00:01", "1 KB", "2 KB", "5000"},
                          {12, "::1", "本地", "00:00:02", "3 KB", "4 KB", "5001"}};
  });
  ConsolePage page(actions_, nullptr);
  page.Render();
  EXPECT_EQ(Child<QLabel>(page, "consoleLine")->text(),
            "127.0.0.1:80 - 本地线路 - 绑定域名 game.example");
  EXPECT_EQ(Child<QLabel>(page, "consoleAddress")->text(), "http://game.example:8080/");
  EXPECT_EQ(page.tabs()->tabText(1), "黑名单（生效中）");
  EXPECT_EQ(page.tabs()->tabText(2), "白名单");
  ASSERT_EQ(page.visitor_table()->model()->rowCount(), 2);
  // Each visitor by address and source port, an IPv6 address in brackets.
  EXPECT_EQ(page.visitor_table()->model()->index(0, 0).data().toString(), "127.0.0.2:5000");
  EXPECT_EQ(page.visitor_table()->model()->index(1, 0).data().toString(), "[::1]:5001");

  page.visitor_table()->selectRow(1);
  actions_.ClearCalls();
  QTest::mouseClick(Child<QPushButton>(page, "kickButton"), Qt::LeftButton);
  QTest::mouseClick(Child<QPushButton>(page, "blockButton"), Qt::LeftButton);
  QTest::mouseClick(Child<QPushButton>(page, "kickAllButton"), Qt::LeftButton);
  QTest::mouseClick(Child<QPushButton>(page, "openLogButton"), Qt::LeftButton);
  EXPECT_EQ(actions_.calls(), (std::vector<std::string>{"KickConsoleVisitor 12", "BlockVisitor 12",
                                                        "KickConsoleVisitors", "OpenLogFile"}));

  // The white list in force moves the mark.
  actions_.own_model().Update(app::ViewId::kConsole,
                              [](app::Views& v) { v.console.numbers.access_mode = "白名单"; });
  page.Render();
  EXPECT_EQ(page.tabs()->tabText(1), "黑名单");
  EXPECT_EQ(page.tabs()->tabText(2), "白名单（生效中）");
}

// Every text of a card fits or is elided with the whole text in its tooltip, and no
// badge is cut, at every width the page may take; narrower pages hold fewer cards a row.
TEST_F(PageTest, CardsFitOrElideAtEveryWidth) {
  actions_.own_model().Update(app::ViewId::kCards, [](app::Views& v) {
    for (int i = 0; i < 3; ++i) {
      app::CardRow row;
      row.nnid = std::to_string(i);
      row.name = "名字很长的映射名称_abcdefghijklmnopqrstuv" + std::to_string(i);  // 32 characters
      row.protocol = i == 1 ? app::Protocol::kHttp : app::Protocol::kTcp;
      row.local_address = "192.168.100.200:65535";
      row.line = "一条名字也很长的映射线路（华东地区）";
      row.remote = i == 1 ? "a-rather-long-domain-name.example.com" : "65535";
      row.status = "已启动";
      row.badge = app::CardBadge::kRunning;
      v.cards.rows.push_back(row);
      app::CardNumbers n;
      n.bandwidth = "带宽 100 + 200 Mbps";
      n.online = "1 / 2000";
      n.traffic = "1023.99 MB";
      n.speed = "999.99 KB/s";
      n.running_time = "99:23:59:59";
      v.cards.numbers[row.nnid] = n;
    }
  });
  CardsPage page(actions_, nullptr);
  page.Render();
  page.show();
  int widest_columns = 0;
  for (int width : {1500, 1100, 900, 700, 520}) {
    page.resize(width, 700);
    QApplication::processEvents();
    page.Render();
    QApplication::processEvents();
    widest_columns = std::max(widest_columns, page.columns());
    for (MappingCard* card : page.cards()) {
      for (ElidingLabel* label : card->findChildren<ElidingLabel*>()) {
        if (label->elided()) {
          EXPECT_EQ(label->toolTip(), label->full_text()) << width;
        }
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->shown_text()),
                  label->contentsRect().width())
            << width << " " << label->objectName().toStdString();
      }
      for (const char* badge : {"badgeAccess", "badgeCompress", "badgeEncrypt", "badgeAuto",
                                "badgeBandwidth", "cardStatus"}) {
        auto* b = card->findChild<QLabel*>(badge);
        ASSERT_NE(b, nullptr);
        EXPECT_GE(b->width(), b->sizeHint().width()) << width << " " << badge;
      }
    }
  }
  EXPECT_EQ(widest_columns, 3);
  EXPECT_EQ(page.columns(), 1);  // at 520 only one card fits whole
}

// In both themes a ticked box looks plainly unlike an unticked one.
TEST_F(PageTest, TickedAndUntickedBoxesDifferInBothThemes) {
  for (const bool dark : {false, true}) {
    QWidget host;
    host.setStyleSheet(AppStyleSheet(dark, 12));
    auto* column = new QVBoxLayout(&host);
    QCheckBox* boxes[2] = {new QCheckBox("开", &host), new QCheckBox("关", &host)};
    boxes[0]->setChecked(true);
    for (QCheckBox* b : boxes) column->addWidget(b);
    host.show();
    QApplication::processEvents();
    QColor centre[2];
    for (int i = 0; i < 2; ++i) {
      QStyleOptionButton option;
      option.initFrom(boxes[i]);
      const QRect indicator =
          boxes[i]->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, boxes[i]);
      // A point inside the indicator beside its centre (the tick crosses the centre).
      const QImage image = boxes[i]->grab().toImage();
      centre[i] = image.pixelColor(indicator.left() + indicator.width() / 4,
                                   indicator.top() + indicator.height() / 4);
    }
    const int difference = std::abs(centre[0].red() - centre[1].red()) +
                           std::abs(centre[0].green() - centre[1].green()) +
                           std::abs(centre[0].blue() - centre[1].blue());
    EXPECT_GT(difference, 150) << dark;
    EXPECT_EQ(centre[0], QColor(ThemePalette(dark).accent)) << dark;
  }
}

// "导出映射" writes what the core exports into the file picked; "导入映射" hands the
// file picked to the core off the UI thread and reports each entry.
TEST_F(PageTest, CardsPageExportsAndImportsMappingFiles) {
  MessageBox::SetNextAnswers({});
  MessageBox::SetUnattended(true);
  MessageBox::ClearShown();
  app::testing::TempDir dir;
  const QString saved = Q((dir.path() / "out.json").string());
  const QString opened = Q((dir.path() / "in.json").string());
  app::testing::WriteFile(U(opened), "{\"format\":\"portlyn-mappings\"}");
  actions_.export_text = "{\"mappings\": []}\n";
  app::ImportLine added{1, "web", true, "添加映射成功", "20001", "10080"};
  app::ImportLine refused{2, "ab", false, "映射线路不存在，请重新选择映射线路", "", ""};
  actions_.import_report.lines = {added, refused};
  CardsPage page(actions_, nullptr);
  page.SetPathPickers([&](QWidget*) { return saved; }, [&](QWidget*) { return opened; });
  page.show();

  QTest::mouseClick(Child<QPushButton>(page, "exportMappingsButton"), Qt::LeftButton);
  EXPECT_EQ(app::testing::ReadFile(U(saved)), actions_.export_text);
  ASSERT_TRUE(testing::Eventually([] { return !MessageBox::Shown().isEmpty(); }));
  EXPECT_EQ(MessageBox::Shown().back(), "已导出 0 个映射到 " + saved);

  auto* import = Child<QPushButton>(page, "importMappingsButton");
  QTest::mouseClick(import, Qt::LeftButton);
  ASSERT_TRUE(testing::Eventually([&] { return import->isEnabled(); }));
  EXPECT_TRUE(actions_.Called("ImportMappings {\"format\":\"portlyn-mappings\"}"));
  EXPECT_EQ(MessageBox::Shown().back(),
            "导入完成：添加 1 个，未添加 1 个\n"
            "第 1 项【web】：已添加，外网端口 10080 已被占用，改用 20001\n"
            "第 2 项【ab】：未添加，映射线路不存在，请重新选择映射线路");
  EXPECT_EQ(import->text(), "导入映射");

  // A whole-file refusal, and a cancelled dialog that does nothing.
  actions_.import_report = {"映射文件缺少 \"mappings\" 列表", {}};
  QTest::mouseClick(import, Qt::LeftButton);
  ASSERT_TRUE(testing::Eventually(
      [] { return MessageBox::Shown().back() == "导入失败：映射文件缺少 \"mappings\" 列表"; }));
  ASSERT_TRUE(testing::Eventually([&] { return import->isEnabled(); }));
  const qsizetype shown = MessageBox::Shown().size();
  page.SetPathPickers([](QWidget*) { return QString(); }, [](QWidget*) { return QString(); });
  QTest::mouseClick(import, Qt::LeftButton);
  QTest::mouseClick(Child<QPushButton>(page, "exportMappingsButton"), Qt::LeftButton);
  EXPECT_EQ(MessageBox::Shown().size(), shown);
  MessageBox::SetUnattended(false);
}

// Closing the window mid-import: the page's going stops its import, which waits for
// a service that never answers, so the page goes without waiting the answer out.
TEST_F(PageTest, CardsPageGoingStopsItsImport) {
  app::testing::TempDir dir;
  const QString opened = Q((dir.path() / "in.json").string());
  app::testing::WriteFile(U(opened), "{\"format\":\"portlyn-mappings\"}");
  actions_.import_waits = true;
  auto page = std::make_unique<CardsPage>(actions_, nullptr);
  page->SetPathPickers([](QWidget*) { return QString(); }, [&](QWidget*) { return opened; });
  page->ImportMappings();
  ASSERT_TRUE(testing::Eventually(
      [&] { return actions_.Called("ImportMappings {\"format\":\"portlyn-mappings\"}"); }));
  page.reset();
  // The import returned because it was stopped, not at the end of its own wait.
  EXPECT_EQ(actions_.imports_stopped(), 1);
}

// The window is resizable and maximisable, and it opens on its screen whatever the
// screen's size.
TEST_F(PageTest, WindowResizesAndStaysOnItsScreen) {
  QtFrontEnd front_end;
  front_end.Attach(&actions_);
  actions_.own_model().Update(app::ViewId::kMainWindow, [](app::Views& v) {
    v.main.page = app::Page::kMain;
    v.main.loading_cover = false;
  });
  MainWindow window(actions_, front_end);
  window.setProperty("started", true);
  window.show();
  window.Render(static_cast<int>(app::ViewId::kMainWindow));
  QApplication::processEvents();
  const QRect area = window.screen()->availableGeometry();
  EXPECT_TRUE(area.contains(window.frameGeometry().topLeft()))
      << area.width() << "x" << area.height();
  EXPECT_LE(window.height(), area.height());
  EXPECT_LT(window.minimumSize().width(), window.maximumSize().width());
  const QSize before = window.size();
  window.resize(window.minimumSize());
  QApplication::processEvents();
  EXPECT_EQ(window.size(), window.minimumSize());
  // A later change of the model keeps the size the user chose.
  window.Render(static_cast<int>(app::ViewId::kMainWindow));
  EXPECT_EQ(window.size(), window.minimumSize());
  EXPECT_NE(before, window.size());
  QTest::mouseClick(window.findChild<QToolButton*>("maximiseButton"), Qt::LeftButton);
  EXPECT_TRUE(testing::Eventually([&] { return window.isMaximized(); }));
  front_end.Shutdown();
}

// The network check's button and the version button call their actions and show their
// views; the update group shows the page's fields and hands its buttons over.
TEST_F(PageTest, NetworkCheckVersionAndUpdateButtons) {
  QtFrontEnd front_end;
  front_end.Attach(&actions_);
  MainWindow window(actions_, front_end);
  actions_.network_check.caption = "正在检测";
  actions_.network_check.busy = true;
  actions_.update_page = {"最新版本 1.2.4",
                          "http://127.0.0.1:8/p",
                          "最新版本文件校验 MD5：00ff",
                          "修复了一些问题",
                          false,
                          true};
  window.Render(static_cast<int>(app::ViewId::kNetworkCheck));
  window.Render(static_cast<int>(app::ViewId::kUpdatePage));
  auto* check = window.findChild<QPushButton*>("networkCheckButton");
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->text(), "正在检测");
  EXPECT_FALSE(check->isEnabled());
  actions_.network_check = {};
  window.Render(static_cast<int>(app::ViewId::kNetworkCheck));
  EXPECT_EQ(check->text(), "网络检测");
  actions_.ClearCalls();
  QTest::mouseClick(check, Qt::LeftButton);
  QTest::mouseClick(window.findChild<QPushButton*>("versionButton"), Qt::LeftButton);
  EXPECT_EQ(window.findChild<QLineEdit*>("updateAddress")->text(), "http://127.0.0.1:8/p");
  EXPECT_EQ(window.findChild<QLabel*>("updateLatest")->text(), "最新版本 1.2.4");
  for (const char* b : {"updateFetch", "updateCopy", "updateNow"}) {
    QTest::mouseClick(window.findChild<QPushButton*>(b), Qt::LeftButton);
  }
  EXPECT_EQ(actions_.calls(),
            (std::vector<std::string>{"StartNetworkCheck", "CheckVersion", "OpenUpdatePage",
                                      "CopyUpdateAddress", "UpdateNow ask"}));
  front_end.Shutdown();
}

// A flood of notices from the core's threads: one box at a time, no loop of its own per
// box, repeats merged and the queue bounded; each box closed leads to the next.
TEST_F(PageTest, AFloodOfNoticesShowsOneBoxAtATime) {
  MessageBox::SetNextAnswers({});
  MessageBox::SetUnattended(false);
  MessageBox::ClearShown();
  QtFrontEnd front_end;
  actions_.notice_text = [](std::uint32_t n) {
    return app::NoticeText{n % 2 == 0 ? "节点连接失败" : "通知 " + std::to_string(n % 500), {}};
  };
  front_end.Attach(&actions_);
  QWidget owner;
  owner.show();
  front_end.SetWindow(&owner);
  std::thread flood([&front_end] {
    for (std::uint32_t n = 0; n < 10000; ++n) front_end.ShowNotice(n, 0);
    for (int i = 0; i < 1000; ++i) front_end.Inform("保存失败");
  });
  flood.join();
  QApplication::processEvents();
  const auto open_boxes = [] {
    int open = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "styledMessageBox" && w->isVisible()) ++open;
    }
    return open;
  };
  int closed = 0;
  while (open_boxes() > 0 && closed < 200) {
    EXPECT_EQ(open_boxes(), 1);
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "styledMessageBox" && w->isVisible()) {
        EXPECT_EQ(w->findChild<QPushButton*>("messageCancel"), nullptr);  // informs: one button
        QTest::mouseClick(w->findChild<QPushButton*>("messageOk"), Qt::LeftButton);
        break;
      }
    }
    ++closed;
    QApplication::processEvents();
  }
  EXPECT_EQ(open_boxes(), 0);
  EXPECT_GT(closed, 2);
  EXPECT_LT(closed, 40);  // 11,000 arrivals: the bounded queue, then its summary
  const QStringList shown = MessageBox::Shown();
  ASSERT_FALSE(shown.isEmpty());
  EXPECT_TRUE(shown.last().startsWith("另有 ")) << shown.last().toStdString();
  front_end.Shutdown();
}

}  // namespace
}  // namespace portlyn::gui
