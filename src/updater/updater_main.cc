// portlyn-updater: installs a new client after the client's hand-off. Installed
// beside the client; reads the instruction file up.ini of the run directory, and
// the dark-look switch and the release key setting of portlyn.ini there. A window
// when the build has the GUI and a display is there, else text on the terminal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/ini_file.h"
#include "app/settings.h"
#include "updater/terminal_view.h"
#include "updater/update_job.h"
#ifdef PORTLYN_UPDATER_WINDOW
#include "updater/update_window.h"
#endif

#ifndef PORTLYN_SELF_UPDATE
#define PORTLYN_SELF_UPDATE 1
#endif

namespace {

constexpr const char* kUsage =
    "usage: portlyn-updater [--run-dir DIR] [--no-window] [--start-wait SECONDS]\n"
    "Installs the client update described by DIR/up.ini (DIR: this program's folder).\n";

// The release key setting of the service section; a relative file is in the run directory.
constexpr std::string_view kKeyReleaseKey = "发布公钥";
constexpr std::string_view kDefaultReleaseKey = "release_public.pem";

std::filesystem::path OwnFolder() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace portlyn;
  // A full disk or a file size limit fails the write (EFBIG) and is reported.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  updater::UpdateJobOptions options;
  options.install_dir = OwnFolder();
  bool window = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--run-dir" && i + 1 < argc) {
      options.run_dir = argv[++i];
    } else if (arg == "--start-wait" && i + 1 < argc) {
      const int seconds = std::atoi(argv[++i]);
      if (seconds < 1 || seconds > 3600) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      options.start_wait = std::chrono::seconds(seconds);
    } else if (arg == "--no-window") {
      window = false;
    } else if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (options.run_dir.empty()) options.run_dir = options.install_dir;
  const app::IniText settings = app::IniFile(options.run_dir / app::kSettingsFileName).Load();
  const std::string key = settings.Get(app::kSectionService, kKeyReleaseKey).value_or("");
  options.release_key = options.run_dir / (key.empty() ? std::string(kDefaultReleaseKey) : key);
  const bool dark =
      settings.Get(app::kSectionGeneral, "暗黑模式 UI").value_or("") == app::kSwitchOn;
  options.self_update =
      PORTLYN_SELF_UPDATE != 0 && std::getenv("PORTLYN_NO_SELF_UPDATE") == nullptr;
  const std::filesystem::path log_file = options.run_dir / "logs" / "updater.log";

#ifdef PORTLYN_UPDATER_WINDOW
  const bool display =
      std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  if (window && display) return updater::RunUpdateWindow(argc, argv, options, dark, log_file);
#else
  (void)window;
  (void)dark;
#endif
  updater::TerminalView view(stderr, log_file);
  const updater::UpdateOutcome outcome = updater::UpdateJob(options, view).Run();
  return outcome.ok ? 0 : 1;
}
