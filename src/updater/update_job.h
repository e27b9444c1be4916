// UpdateJob: the updater's whole work on one instruction file. It downloads the new
// client beside the running one, checks its MD5 and (with a release key) its
// detached signature, asks the running client to quit and waits for it, replaces
// the executable by rename keeping the old one as a backup, starts the new one and
// rolls back when it does not report that it started. Every failure leaves the old
// client in place (and running, when it fails before the replacement) and names its
// text. Run() blocks; it reports to the UpdateView from its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace portlyn::updater {

inline constexpr std::string_view kTitle = "Portlyn 更新小程序";
inline constexpr std::string_view kDownloading = "正在下载中 ...";
inline constexpr std::string_view kInstalling = "开始更新";
inline constexpr std::string_view kSizeWrong = "下载失败，获取文件大小错误";
inline constexpr std::string_view kChecking = "正在校验更新文件";
inline constexpr std::string_view kFileGone = "下载的文件好像被杀毒软件删除了";
inline constexpr std::string_view kMd5Wrong = "文件 MD5 有问题，请尝试重新下载";
inline constexpr std::string_view kDone = "更新成功，正在启动软件";
inline constexpr std::string_view kAddressWrong = "下载地址有误，无法进行更新";
inline constexpr std::string_view kDownloadFailed = "下载失败，请检查网络后重试";
inline constexpr std::string_view kTooLarge = "下载失败，更新文件过大";
inline constexpr std::string_view kDiskFull = "下载失败，无法写入更新文件（磁盘空间不足？）";
inline constexpr std::string_view kNoSignature = "更新文件没有签名，已取消更新";
inline constexpr std::string_view kBadSignature = "更新文件签名校验失败，已取消更新";
inline constexpr std::string_view kUnsigned =
    "注意：没有发布公钥，更新文件未经签名校验，只校验了 MD5";
inline constexpr std::string_view kSignatureOk = "更新文件签名校验通过";
inline constexpr std::string_view kClientBusy = "软件没有退出，无法进行更新";
inline constexpr std::string_view kReplaceFailed = "替换文件失败，原版本未改动";
inline constexpr std::string_view kRolledBack = "新版本启动失败，已恢复原版本";
inline constexpr std::string_view kTargetMissing = "找不到要更新的软件";
// Followed by the version when up.ini names it ("新版本 1.2.4 的"), then the address.
inline constexpr std::string_view kManaged = "软件由系统软件包管理，请用软件包管理器更新。";
inline constexpr std::string_view kManagedAddress = "下载地址：";
// Followed by the version the new client reported.
inline constexpr std::string_view kStartedVersion = "新版本已启动：";

class UpdateView {
 public:
  virtual ~UpdateView() = default;
  virtual void Status(std::string_view text) = 0;
  // Bytes so far and the whole size (0 while unknown).
  virtual void Progress(std::uint64_t done, std::uint64_t total) = 0;
  // The end: ok, and the last text shown.
  virtual void Finished(bool ok, std::string_view text) = 0;
};

struct UpdateJobOptions {
  std::filesystem::path run_dir;
  std::filesystem::path install_dir;  // where "替换文件" lives (the updater's own folder)
  std::filesystem::path release_key;  // empty: none configured
  std::uint64_t max_bytes = 512ull << 20;
  std::chrono::seconds connect_timeout{20};
  std::chrono::seconds stall_timeout{30};  // less than a byte a second for this long
  std::chrono::seconds total_timeout{30 * 60};
  int attempts = 3;                            // a dropped download starts again from the beginning
  std::chrono::milliseconds quit_wait{20000};  // for the old client to end after SIGTERM
  std::chrono::milliseconds start_wait{30000};  // for the new one to report
  bool self_update = true;  // false: replace nothing, say where the new version is
};

struct UpdateOutcome {
  bool ok = false;
  std::string text;          // the last text shown
  bool replaced = false;     // the new executable is in place
  bool rolled_back = false;  // it was, and the backup went back
  bool signature_checked = false;
  std::string started_version;  // what the new client reported
};

// "host/path" without a scheme becomes "http://host/path"; only http and https
// addresses pass (empty otherwise).
std::string NormaliseAddress(std::string_view address);
// True when the executable belongs to a Debian package (dpkg knows its path).
bool OwnedByPackage(const std::filesystem::path& executable);

class UpdateJob {
 public:
  UpdateJob(UpdateJobOptions options, UpdateView& view);
  UpdateOutcome Run();

 private:
  UpdateOutcome Fail(UpdateOutcome outcome, std::string_view text);

  const UpdateJobOptions options_;
  UpdateView& view_;
};

}  // namespace portlyn::updater
