/*
 * Builds the text of a desktop entry and puts it into, or removes it from, a folder the caller
 * picks. The folder helpers derive the autostart and desktop paths from environment variables and,
 * for the desktop, from user-dirs.dirs. Writing and removing share kDesktopEntryName, so the
 * folder alone is enough to find an entry again.
 */
#include "app/desktop_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace portlyn::app {
namespace {

std::filesystem::path Home() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::filesystem::path(home) : std::filesystem::path("/");
}

std::filesystem::path ConfigHome() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask.
  if (config != nullptr && config[0] == '/') return config;
  return Home() / ".config";
}

// One argument of an Exec line: quoted, with the reserved characters escaped, and
// "%" doubled so that it is not taken for a field code.
std::string ExecArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    // The quoting escape is a backslash, which the entry's string escape doubles.
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
      continue;
    }
    if (c == '\\') {
      // Four backslashes reach the file: the entry's string escape halves them to two, and the
      // quoting halves those to the one that was meant.
      out += "\\\\\\\\";
      continue;
    }
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::filesystem::path DefaultAutostartDir() { return ConfigHome() / "autostart"; }

std::filesystem::path DefaultDesktopDir() { return DesktopDirFrom(ConfigHome(), Home()); }

std::filesystem::path DesktopDirFrom(const std::filesystem::path& config_home,
                                     const std::filesystem::path& home) {
  std::ifstream dirs(config_home / "user-dirs.dirs");
  std::string line;
  while (std::getline(dirs, line)) {
    constexpr std::string_view kPrefix = "XDG_DESKTOP_DIR=\"";
    if (!line.starts_with(kPrefix) || line.back() != '"') continue;
    // For a line that is just the prefix the length wraps round to npos, substr yields an empty
    // value, and neither test below accepts it.
    std::string value = line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1);
    if (value.starts_with("$HOME")) {
      // Leading slashes must go, since joining home with an absolute path would drop home:
      // "$HOME/Desk" leaves "Desk".
      std::string_view rest = std::string_view(value).substr(5);
      while (rest.starts_with('/')) rest.remove_prefix(1);
      return home / rest;
    }
    if (value.starts_with('/')) return value;
  }
  return home / "Desktop";
}

std::string DesktopEntryText(const std::filesystem::path& executable,
                             const std::filesystem::path& run_dir) {
  std::ostringstream out;
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << kAppDisplayName << "\n"
      << "Exec=" << ExecArgument(executable.string()) << " --run-dir "
      << ExecArgument(run_dir.string()) << "\n"
      << "Terminal=false\n"
      << "X-GNOME-Autostart-enabled=true\n";
  return out.str();
}

bool WriteDesktopEntry(const std::filesystem::path& dir, const std::filesystem::path& executable,
                       const std::filesystem::path& run_dir) {
  std::error_code ec;
  // The error is not looked at here: a folder that could not be made shows up as a failed open
  // below.
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path path = dir / kDesktopEntryName;
  const std::string text = DesktopEntryText(executable, run_dir);
  // Desktops launch only entries that are executable.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands left of && so that it runs even when the write failed.
  ok = ::close(fd) == 0 && ok;
  return ok;
}

bool RemoveDesktopEntry(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove(dir / kDesktopEntryName, ec);
  // An entry that is already absent sets no error, so removing it twice returns true.
  return !ec;
}

}  // namespace portlyn::app
