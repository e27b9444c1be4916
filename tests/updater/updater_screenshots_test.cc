// The updater's window drawn offscreen into PNG files, in the light and the dark
// look: into $PORTLYN_SCREENSHOT_DIR when set (scripts/screenshots.sh), else into a
// temporary folder, so the suite proves that the window draws.
#ifdef PORTLYN_TEST_WINDOW
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <cstdlib>

#include "app/test_support.h"
#include "updater/update_window.h"

namespace portlyn::updater {
namespace {

// Drives a real UpdateWindow on Qt's offscreen platform and saves a PNG for each entry in a table
// of looks. App() builds the one QApplication on its first call and must run before a widget is
// made, because Qt allows none without it. The test then sends status, progress and, for the
// failed look, the end result through window.view(), waits until the widgets show them, and grabs
// the window.
QApplication& App() {
  // QApplication keeps references to argc and argv for its whole life, so they are static.
  static int argc = 1;
  static char name[] = "updater_tests";
  static char* argv[] = {name, nullptr};
  // Qt picks its platform plugin while QApplication is constructed, so this has to come first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = [] {
    auto* a = new QApplication(argc, argv);
    QFont font = QApplication::font();
    font.setFamilies({"Noto Sans CJK SC", "WenQuanYi Micro Hei", font.family()});
    QApplication::setFont(font);
    return a;
  }();
  return *app;
}

TEST(UpdaterScreenshots, BothLooks) {
  App();
  app::testing::TempDir temp;
  const char* env = std::getenv("PORTLYN_SCREENSHOT_DIR");
  const std::filesystem::path dir = env != nullptr ? std::filesystem::path(env) : temp.path();
  std::filesystem::create_directories(dir);
  struct Look {
    bool dark;
    const char* name;
    std::string_view text;
    bool finished;
  } looks[] = {{false, "updater-light", kDownloading, false},
               {true, "updater-dark", kChecking, false},
               {false, "updater-light-failed", kBadSignature, true}};
  for (const Look& look : looks) {
    SCOPED_TRACE(look.name);
    UpdateWindow window(look.dark, temp.path() / "updater.log");
    window.show();
    window.view().Status(look.text);
    window.view().Progress(look.finished ? 100 : 63, 100);
    if (look.finished) window.view().Finished(false, look.text);
    // The reports reach the widgets through the event loop.
    const auto* label = window.findChild<QLabel*>("updateStatus");
    const auto* bar = window.findChild<QProgressBar*>("updateProgress");
    // No exec() loop runs here, so the predicate pumps the events itself. Grabbing before both
    // values arrive would save a window with stale text.
    ASSERT_TRUE(app::testing::WaitFor([&] {
      QApplication::processEvents();
      return label->text() == QString::fromUtf8(look.text.data(), look.text.size()) &&
             bar->value() == (look.finished ? 100 : 63);
    }));
    // The close button follows the end result: disabled at 63 of 100, enabled after Finished().
    EXPECT_EQ(window.findChild<QPushButton*>("updateClose")->isEnabled(), look.finished);
    EXPECT_EQ(window.windowTitle(), "Portlyn 更新小程序");
    const std::filesystem::path file = dir / (std::string(look.name) + ".png");
    ASSERT_TRUE(window.grab().save(QString::fromStdString(file.string())));
    EXPECT_GT(std::filesystem::file_size(file), 1000u);
  }
}

}  // namespace
}  // namespace portlyn::updater
#endif
