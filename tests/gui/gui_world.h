// A whole desktop client (the real main window with the Qt front end) against the
// real reference service in-process, on loopback, under the offscreen platform.
// Widgets are found by object name and driven with QTest; message boxes are
// answered in advance. Test thread = the UI thread.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "e2e/e2e_fixture.h"
#include "gui/desktop/tray.h"
#include "gui/dialogs/message_box.h"
#include "gui/main_window.h"
#include "gui/pages/mapping_card.h"
#include "gui/qt_front_end.h"
#include "mapping/card_board.h"

namespace portlyn::gui::testing {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "gui_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Polls, running the event loop, until the condition holds; false after ~20 s.
inline bool Eventually(const std::function<bool()>& condition) {
  return QTest::qWaitFor(condition, 20000);
}

class GuiWorld : public e2e::EndToEndTest {
 protected:
  void SetUp() override {
    App();
    MessageBox::SetNextAnswers({});
    MessageBox::ClearShown();
    e2e::EndToEndTest::SetUp();
  }

  void TearDown() override {
    if (gui_front_end_) gui_front_end_->Shutdown();
    window_.reset();
    gui_actions_.reset();
    gui_client_.reset();
    gui_front_end_.reset();
    e2e::EndToEndTest::TearDown();
  }

  // The desktop client on the test's run directory, not yet logged in.
  void StartGui(mapping::MappingListOptions list_options = {}) {
    gui_front_end_ = std::make_unique<QtFrontEnd>();
    app::ClientOptions options = ClientOptionsAt("gui-client");
    options.exit_process = [this](int code) { exit_code_ = code; };
    gui_client_ = std::make_unique<app::Client>(std::move(options), *gui_front_end_);

    gui_client_->settings().StoreNumber(app::kKeyReconnectInterval, kReconnectInterval);
    control::ControlOptions control;
    control.probe = [](const std::string&, std::uint16_t) { return std::string("1"); };
    control.loop_tick = control_tick_;
    gui_parts_ = engine::AddMappingParts(*gui_client_, std::move(control), std::move(list_options));
    gui_actions_ = std::make_unique<core::CoreActions>(*gui_client_, gui_parts_);
    gui_front_end_->Attach(gui_actions_.get());
    window_ = std::make_unique<MainWindow>(*gui_actions_, *gui_front_end_);
    gui_front_end_->SetWindow(window_.get());
    ASSERT_EQ(gui_client_->Start(), app::Client::StartResult::kRunning);
    window_->setProperty("started", true);
    window_->show();
    ASSERT_TRUE(Eventually([&] { return Find<QPushButton>("loginButton")->isVisible(); }));
  }

  // Types the account and password and clicks login.
  void TypeLogin(const QString& account, const QString& password) {
    ASSERT_TRUE(Eventually([&] { return gui_parts_.channel->channel_ready(); }));
    auto* a = Find<QLineEdit>("account");
    auto* p = Find<QLineEdit>("password");
    a->clear();
    p->clear();
    QTest::keyClicks(a, account);
    QTest::keyClicks(p, password);
    QTest::mouseClick(Find<QPushButton>("loginButton"), Qt::LeftButton);
  }

  void LoginGui() {
    TypeLogin("alice", "secret1");
    ASSERT_TRUE(Eventually([&] { return GuiPage() == app::Page::kMain; }));
  }

  app::Page GuiPage() {
    return gui_client_->model().Read([](const app::Views& v) { return v.main.page; });
  }

  template <typename T>
  T* Find(const char* name) {
    T* found = window_->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  std::string GuiInfo(std::string_view nnid) {
    return gui_client_->store().Get(mapping::StateKey(mapping::kNatInfo, nnid));
  }

  std::unique_ptr<QtFrontEnd> gui_front_end_;
  std::unique_ptr<app::Client> gui_client_;
  engine::MappingParts gui_parts_;
  std::unique_ptr<core::CoreActions> gui_actions_;
  std::unique_ptr<MainWindow> window_;
  std::atomic<int> exit_code_{-1};
  // The control channel's loop period (its periodic sync comes every few of them).
  std::chrono::milliseconds control_tick_ = control::ControlOptions{}.loop_tick;
};

}  // namespace portlyn::gui::testing
