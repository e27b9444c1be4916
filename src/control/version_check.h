// VersionCheck: the three ways to a new client. The version button asks the service
// ("check_version") and its caption carries the state ("版本 " + version,
// "正在检测", "有新版本"); the "软件更新" page shows the latest version's details
// ("get_version_info") and "一键更新"; a notice's update offer (an answer to the
// button, the service's "old_version") hands off on OK. The hand-off writes up.ini
// and starts portlyn-updater beside the client. Replies arrive on the
// DispatchWorker; the buttons and the offer on the front end's thread (the
// questions block it); every method: any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/client.h"
#include "app/page_views.h"
#include "app/update_hand_off.h"

namespace portlyn::common {
class JsonDoc;
}

namespace portlyn::control {

using app::UpdatePageView;

class ControlChannel;

inline constexpr std::string_view kVersionCaptionPrefix = "版本 ";
inline constexpr std::string_view kVersionCaptionBusy = "正在检测";
inline constexpr std::string_view kVersionCaptionNewer = "有新版本";
inline constexpr std::string_view kPageFetching = "获取中";
inline constexpr std::string_view kLatestPrefix = "最新版本 ";
inline constexpr std::string_view kMd5Prefix = "最新版本文件校验 MD5：";
inline constexpr std::string_view kVersionUnknown = "获取最新版本信息失败！";
inline constexpr std::string_view kVersionCurrent = "当前客户端版本已经是最新的";
inline constexpr std::string_view kAlreadyLatest = "你已经是最新版本了！";
inline constexpr std::string_view kAskUpdate = "确定要一键更新吗？";
inline constexpr std::string_view kPageDetailsWrong =
    "下载地址或校验 MD5 有误，无法进行更新，请联系客服处理";
inline constexpr std::string_view kUpdaterMissing = "更新程序无法启动，请从下载地址手动更新：";
inline constexpr std::string_view kOfferAddressWrong = "下载地址有误无法进行更新，请联系客服处理";

// What a hand-off did, for the front ends and the tests.
enum class HandOffResult {
  kStarted,         // up.ini written and the updater started
  kNoInstructions,  // up.ini could not be written
  kNoUpdater,       // the updater is not installed beside the client or did not start
};

struct VersionCheckOptions {
  // The updater to start; empty: portlyn-updater beside the client's executable.
  std::filesystem::path updater;
};

class VersionCheck : public app::Component {
 public:
  VersionCheck(app::Client& client, ControlChannel& channel, VersionCheckOptions options = {});

  // The version button: asks the service unless a check runs. True when sent.
  bool CheckVersion();
  // The button's caption (the main window view's version_caption).
  std::string version_caption() const;

  // Selecting "软件更新": the four fields read "获取中" and the details are asked.
  bool OpenUpdatePage();
  UpdatePageView page() const;
  // "复制": the download address on the clipboard.
  void CopyAddress();
  // "一键更新": asks the user (unless ask is false), then hands off; the message
  // boxes say what happens.
  using UpdateNowResult = app::UpdateResult;
  UpdateNowResult UpdateNow(bool ask = true);
  // The update offer of a notice was accepted: version_info is its JSON text.
  void AcceptOffer(const std::string& version_info);

  // Writes up.ini and starts the updater; the client goes on running. version: the
  // one announced, for the updater's texts.
  HandOffResult HandOff(const std::string& address, const std::string& md5,
                        const std::string& version);
  // The last hand-off's outcome (kNoInstructions before any).
  HandOffResult last_hand_off() const;

  // Replies, from the dispatcher.
  void OnCheckVersionReply(const common::JsonDoc& doc, const std::string& text);
  void OnVersionInfoReply(const common::JsonDoc& doc);

  // Component: the offer's hand-off is registered with the client.
  void Create() override;

 private:
  void SetCaption(std::string caption);
  void SetPage(const UpdatePageView& page);

  app::Client& client_;
  ControlChannel& channel_;
  const VersionCheckOptions options_;
  mutable std::mutex mutex_;
  std::mutex button_mutex_;  // one check-and-send of the version button at a time
  UpdatePageView page_;
  HandOffResult last_ = HandOffResult::kNoInstructions;
};

}  // namespace portlyn::control
