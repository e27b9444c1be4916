// What the client learns about its host at start-up: the system's display name, the
// process id, the running executable and the default run directory. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace portlyn::app {

// PRETTY_NAME of an os-release file (its quotes and escapes removed); empty when
// the file or the field is missing.
std::string OsNameFrom(const std::filesystem::path& os_release);
// The running system's name: /etc/os-release, else /usr/lib/os-release.
std::string OsName();
std::string ProcessIdText();
// The full path of the running executable; empty when unknown.
std::filesystem::path ExecutablePath();
// Beside the executable when that folder is writable, else $XDG_DATA_HOME/portlyn
// (~/.local/share/portlyn).
std::filesystem::path DefaultRunDir();

}  // namespace portlyn::app
