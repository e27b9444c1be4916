// Start-with-the-session and desktop shortcut: freedesktop desktop entries in the
// XDG autostart folder and in the user's desktop folder. Plain functions, any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace portlyn::app {

inline constexpr std::string_view kDesktopEntryName = "portlyn.desktop";
inline constexpr std::string_view kAppDisplayName = "Portlyn 端口映射";

// $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart.
std::filesystem::path DefaultAutostartDir();
// XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Desktop.
std::filesystem::path DefaultDesktopDir();
// The same from a given configuration folder and home.
std::filesystem::path DesktopDirFrom(const std::filesystem::path& config_home,
                                     const std::filesystem::path& home);

// The entry's text: starts executable with --run-dir run_dir.
std::string DesktopEntryText(const std::filesystem::path& executable,
                             const std::filesystem::path& run_dir);
// Writes dir/portlyn.desktop (creating dir); false on failure.
bool WriteDesktopEntry(const std::filesystem::path& dir, const std::filesystem::path& executable,
                       const std::filesystem::path& run_dir);
bool RemoveDesktopEntry(const std::filesystem::path& dir);

}  // namespace portlyn::app
