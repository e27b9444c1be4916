// idle_window: the desktop client as `portlyn` builds it (the Qt front end and the
// main window over the same ClientCore), for scripts/bench_idle.sh to measure what
// the window costs while it waits. With --hidden the window goes to the tray (or
// its stand-in) as soon as it is up, as the user's "隐藏到任务栏托盘" does. No keyring:
// a remembered password comes from portlyn.ini. Not run by the tests.
//   idle_window [--hidden] [client options]   (QT_QPA_PLATFORM=offscreen)
#include <QApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/client.h"
#include "app/command_line.h"
#include "core/client_core.h"
#include "gui/main_window.h"
#include "gui/qt_front_end.h"

int main(int argc, char** argv) {
  portlyn::app::ClientOptions options;
  if (const portlyn::app::Status env = portlyn::app::ApplyEnvironment(&options); !env) {
    std::fprintf(stderr, "idle_window: %s\n", env.text().c_str());
    return 2;
  }
  bool hidden = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--hidden") {
      hidden = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  std::vector<std::string> rest;
  if (const portlyn::app::Status parsed = portlyn::app::ParseClientArgs(args, &options, &rest);
      !parsed) {
    std::fprintf(stderr, "idle_window: %s\n", parsed.text().c_str());
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  int qt_argc = 1;
  QApplication qt(qt_argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  portlyn::gui::QtFrontEnd front_end;
  options.exit_process = [&front_end](int code) {
    QMetaObject::invokeMethod(
        &front_end, [code] { QApplication::exit(code); }, Qt::QueuedConnection);
  };
  portlyn::core::ClientCore core(std::move(options), front_end,
                                 {.window_draws = true, .crash_program = "portlyn"});
  front_end.Attach(&core.actions());
  portlyn::gui::MainWindow window(core.actions(), front_end);
  front_end.SetWindow(&window);
  if (core.Start() == portlyn::app::Client::StartResult::kOtherInstance) return 0;
  window.setProperty("started", true);
  window.show();
  if (hidden) QTimer::singleShot(0, &window, [&core] { core.actions().HideToTray(); });
  const int code = QApplication::exec();
  front_end.Shutdown();
  return code;
}
