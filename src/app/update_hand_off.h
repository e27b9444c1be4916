// The update hand-off: the instruction file "up.ini" (section "更新信息") written
// into the run directory, and portlyn-updater, the program installed beside the
// client, started on it in a session of its own so that it outlives the client.
// Also the other end of the hand-off's last step: a client started by the updater
// reports that it runs. Free functions; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace portlyn::app {

inline constexpr std::string_view kUpdateFileName = "up.ini";
inline constexpr std::string_view kUpdateSection = "更新信息";
inline constexpr std::string_view kUpdateKeyAddress = "下载地址";
inline constexpr std::string_view kUpdateKeyTarget = "替换文件";
inline constexpr std::string_view kUpdateKeyMd5 = "MD5";
inline constexpr std::string_view kUpdateKeyPid = "替换文件进程ID";
// The version being installed, for the updater's texts (absent in older files).
inline constexpr std::string_view kUpdateKeyVersion = "新版本";
inline constexpr std::string_view kUpdaterName = "portlyn-updater";
// Set by the updater for the client it starts: the file the new client writes its
// version into once it has started.
inline constexpr std::string_view kStartedReportVariable = "PORTLYN_UPDATE_STARTED_REPORT";

struct UpdateInstructions {
  std::string address;  // "下载地址", as the service gave it
  std::string target;   // "替换文件": the client's file name, without folder
  std::string md5;      // "MD5"
  std::string pid;      // "替换文件进程ID", decimal
  std::string version;  // "新版本": the version the service announced (may be empty)
};

// Writes the keys into run_dir/up.ini (created 0600, other lines kept).
bool WriteUpdateInstructions(const std::filesystem::path& run_dir, const UpdateInstructions& u);
// The keys of run_dir/up.ini (empty texts for absent keys).
UpdateInstructions ReadUpdateInstructions(const std::filesystem::path& run_dir);

// Starts the updater with "--run-dir run_dir", detached from this process (a new
// session; no zombie is left behind). False when it cannot be started.
bool StartUpdater(const std::filesystem::path& updater, const std::filesystem::path& run_dir);
// portlyn-updater beside the executable.
std::filesystem::path UpdaterBeside(const std::filesystem::path& executable);

// Called once the client has started: when the updater asked for it, writes the
// version into the report file it named.
void ReportStartedToUpdater(std::string_view version);

}  // namespace portlyn::app
