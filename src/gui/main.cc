// portlyn: the desktop client. Builds the client with the Qt front end and the main
// window, runs the event loop until QuitRoutine asks the process to end. A second
// start on the same run directory brings the first window forward and ends at once.
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/client.h"
#include "app/command_line.h"
#include "app/ini_file.h"
#include "app/settings.h"
#include "app/system_info.h"
#include "core/client_core.h"
#include "gui/desktop/secret_service_store.h"
#include "gui/main_window.h"
#include "gui/qt_front_end.h"

namespace {

constexpr const char* kUsage =
    "usage: portlyn [options]\n"
    "Runs the Portlyn desktop client.\n"
    "  --help, --version\n";

}  // namespace

int main(int argc, char** argv) {
  portlyn::app::ClientOptions options;
  if (const portlyn::app::Status env = portlyn::app::ApplyEnvironment(&options); !env) {
    std::fprintf(stderr, "portlyn: %s\n", env.text().c_str());
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> rest;
  if (const portlyn::app::Status parsed = portlyn::app::ParseClientArgs(args, &options, &rest);
      !parsed) {
    std::fprintf(stderr, "portlyn: %s\n%s%s", parsed.text().c_str(), kUsage,
                 portlyn::app::kClientOptionsHelp.data());
    return 2;
  }
  for (const std::string& arg : rest) {
    if (arg == "--help") {
      std::printf("%s%s", kUsage, portlyn::app::kClientOptionsHelp.data());
      return 0;
    }
    if (arg == "--version") {
      std::printf("portlyn %s\n", portlyn::app::kAppVersion.data());
      return 0;
    }
    // Qt's own options (-platform, -style, ...) pass through to QApplication.
  }
  std::signal(SIGPIPE, SIG_IGN);
  // A full disk (or a file size limit) fails the write with EFBIG instead of ending
  // the client: logging stops, mappings keep running.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGTERM and SIGINT end the client the way "退出" does: blocked in every thread
  // (all are started later) and read on the UI thread.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  const int signal_fd = signalfd(-1, &quit_signals, SFD_CLOEXEC | SFD_NONBLOCK);

  // "禁用系统 DPI 缩放" (on unless the file says otherwise) is read, without writing
  // anything, before the toolkit starts: it decides at start-up only.
  const std::filesystem::path run_dir =
      options.run_dir.empty() ? portlyn::app::DefaultRunDir() : options.run_dir;
  const std::optional<std::string> dpi =
      portlyn::app::IniFile(run_dir / portlyn::app::kSettingsFileName)
          .Read(portlyn::app::kSectionGeneral, "禁用系统 DPI 缩放");
  if (!dpi || *dpi == portlyn::app::kSwitchOn) qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  QApplication qt(argc, argv);
  QApplication::setApplicationName("Portlyn");
  QApplication::setApplicationDisplayName("Portlyn 端口映射");
  QApplication::setDesktopFileName("org.portlyn.Portlyn");
  QApplication::setQuitOnLastWindowClosed(false);
  QFont font = QApplication::font();
  font.setFamilies({"Noto Sans CJK SC", "WenQuanYi Micro Hei", font.family()});
  QApplication::setFont(font);

  // With a Secret Service running the remembered password lives in the keyring and
  // "密码" in portlyn.ini stays empty; without one it stays sealed in the file.
  options.secret_store = portlyn::gui::SecretServiceStore::Connect(run_dir);

  portlyn::gui::QtFrontEnd front_end;
  options.exit_process = [&front_end](int code) {
    QMetaObject::invokeMethod(
        &front_end, [code] { QApplication::exit(code); }, Qt::QueuedConnection);
  };
  // The window draws the cards: the list's redraws are paced for it.
  portlyn::core::ClientCore core(
      std::move(options), front_end,
      {.window_draws = true, .crash_program = "portlyn", .crash_box = true});
  front_end.Attach(&core.actions());
  portlyn::gui::MainWindow window(core.actions(), front_end);
  front_end.SetWindow(&window);
  if (core.Start() == portlyn::app::Client::StartResult::kOtherInstance) return 0;
  QSocketNotifier quit_notifier(signal_fd, QSocketNotifier::Read);
  QObject::connect(&quit_notifier, &QSocketNotifier::activated, [signal_fd, &core] {
    signalfd_siginfo info;
    while (read(signal_fd, &info, sizeof info) == sizeof info) core.actions().Quit();
  });
  window.setProperty("started", true);
  window.show();
  const int code = QApplication::exec();
  front_end.Shutdown();
  return code;
}
