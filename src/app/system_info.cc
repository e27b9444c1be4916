/*
 * Answers questions about the host from os-release files, the /proc link to the running binary and
 * the environment, keeping no state between calls. A missing file or unreadable link comes back as
 * an empty value, and callers build on that: OsName moves on to its second file, DefaultRunDir to
 * the environment.
 */
#include "app/system_info.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace portlyn::app {

std::string OsNameFrom(const std::filesystem::path& os_release) {
  std::ifstream in(os_release);
  std::string line;
  constexpr std::string_view kKey = "PRETTY_NAME=";
  while (std::getline(in, line)) {
    if (!line.starts_with(kKey)) continue;
    std::string_view value = std::string_view(line).substr(kKey.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string name;
    // A backslash is dropped and the next character kept literally, so a\$b gives a$b; a final
    // backslash has nothing to escape and stays.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      name += value[i];
    }
    return name;
  }
  return std::string();
}

std::string OsName() {
  std::string name = OsNameFrom("/etc/os-release");
  return name.empty() ? OsNameFrom("/usr/lib/os-release") : name;
}

std::string ProcessIdText() { return std::to_string(::getpid()); }

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::filesystem::path DefaultRunDir() {
  std::filesystem::path beside = ExecutablePath().parent_path();
  if (!beside.empty() && ::access(beside.c_str(), W_OK) == 0) return beside;
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative value is ignored, since it would make the result depend on the working directory.
  if (data != nullptr && data[0] == '/') return std::filesystem::path(data) / "portlyn";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share" / "portlyn";
}

}  // namespace portlyn::app
