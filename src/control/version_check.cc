/*
 * Asks the server for the current version, shows the answer as a caption, notice or update page,
 * and hands an agreed update to a separate updater program. The caption doubles as state: while it
 * reads busy, a check is under way and the next version reply counts as its answer. UpdateNow,
 * from the page, and AcceptOffer, from an offered notice, both end in HandOff, which writes the
 * instructions before starting the updater. button_mutex_ guards the caption's test-and-change
 * steps, mutex_ the page and the last result.
 */
#include "control/version_check.h"

#include "common/json_doc.h"
#include "common/text_codec.h"
#include "control/control_channel.h"

namespace portlyn::control {
namespace {

std::string IdleCaption(const app::Client& client) {
  return std::string(kVersionCaptionPrefix) + std::string(client.app_version());
}

// What follows prefix in text; empty when text does not begin with it.
std::string After(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return {};
  return std::string(text.substr(prefix.size()));
}

}  // namespace

VersionCheck::VersionCheck(app::Client& client, ControlChannel& channel,
                           VersionCheckOptions options)
    : client_(client), channel_(channel), options_(std::move(options)) {
  channel_.AddReplyHandler("back check_version",
                           [this](const common::JsonDoc& doc, const std::string& wire) {
                             // The raw reply is converted as a whole because its text travels on
                             // with the update notice.
                             OnCheckVersionReply(doc, common::GbkToUtf8(wire));
                           });
  channel_.AddReplyHandler(
      "back get_version_info",
      [this](const common::JsonDoc& doc, const std::string&) { OnVersionInfoReply(doc); });
}

void VersionCheck::Create() {
  client_.SetUpdateHandOff([this](const std::string& info) { AcceptOffer(info); });
}

std::string VersionCheck::version_caption() const {
  return client_.model().Read([](const app::Views& v) { return v.main.version_caption; });
}

void VersionCheck::SetCaption(std::string caption) {
  client_.model().Update(app::ViewId::kMainWindow,
                         [&](app::Views& v) { v.main.version_caption = std::move(caption); });
}

bool VersionCheck::CheckVersion() {
  // Held across sending and the caption change, so a quick reply waits in OnCheckVersionReply
  // until the busy caption is set. If sending fails, the caption stays as it was.
  std::lock_guard lock(button_mutex_);
  if (version_caption() == kVersionCaptionBusy) return false;
  if (!channel_.SendRequest(R"({"type":"check_version"})", false)) return false;
  SetCaption(std::string(kVersionCaptionBusy));
  return true;
}

void VersionCheck::OnCheckVersionReply(const common::JsonDoc& doc, const std::string& text) {
  const std::string ver = doc.GetText("ver");
  const std::string_view current = client_.app_version();
  bool asked = false;
  {
    std::lock_guard lock(button_mutex_);
    // Test and reset are one step under the lock, so of two replies to a single press only the
    // first counts as asked for.
    asked = version_caption() == kVersionCaptionBusy;
    if (asked) SetCaption(IdleCaption(client_));
  }
  if (!asked) {
    // Nobody asked: only a different version shows, on the button.
    if (!ver.empty() && ver != current) SetCaption(std::string(kVersionCaptionNewer));
    return;
  }
  if (ver.empty()) {
    client_.PostNotice(kVersionUnknown);
  } else if (ver == current) {
    client_.PostNotice(kVersionCurrent);
  } else {
    // The complete reply goes with the notice; AcceptOffer reads url, md5 and ver from a text of
    // this form.
    client_.PostNotice(
        "当前版本：" + std::string(current) + "，最新版本：" + ver + "，是否要进行更新？",
        app::kNoticeOfferUpdate, text);
  }
}

bool VersionCheck::OpenUpdatePage() {
  UpdatePageView page;
  // The placeholders stand in every field until OnVersionInfoReply replaces the page. They remain
  // if the request cannot be sent.
  page.latest_caption = page.address = page.md5_caption = page.log = std::string(kPageFetching);
  page.fetching = true;
  page.opened = true;
  SetPage(page);
  return channel_.SendRequest(R"({"type":"get_version_info"})", false);
}

void VersionCheck::OnVersionInfoReply(const common::JsonDoc& doc) {
  UpdatePageView page;
  page.latest_caption = std::string(kLatestPrefix) + doc.GetText("ver");
  page.address = doc.GetText("url");
  page.md5_caption = std::string(kMd5Prefix) + doc.GetText("md5");
  page.log = doc.GetText("log");
  page.opened = true;
  SetPage(page);
}

void VersionCheck::SetPage(const UpdatePageView& page) {
  {
    std::lock_guard lock(mutex_);
    page_ = page;
  }
  // Called after the lock is released, so the front end may call page() from here.
  client_.front_end().Changed(app::ViewId::kUpdatePage);
}

UpdatePageView VersionCheck::page() const {
  std::lock_guard lock(mutex_);
  return page_;
}

void VersionCheck::CopyAddress() { client_.front_end().SetClipboard(page().address); }

VersionCheck::UpdateNowResult VersionCheck::UpdateNow(bool ask) {
  // One copy serves the whole method, so a reply arriving while the question is open cannot mix
  // the details of two pages.
  const UpdatePageView shown = page();
  // While the page is fetching the caption is "获取中", which is not the version:
  // the user is asked, and the details then fail the check below.
  std::string latest = shown.latest_caption;
  if (latest.starts_with(kLatestPrefix)) latest.erase(0, kLatestPrefix.size());
  if (latest == client_.app_version()) {
    client_.front_end().Inform(kAlreadyLatest);
    return UpdateNowResult::kLatest;
  }
  if (ask && !client_.front_end().Confirm(kAskUpdate)) return UpdateNowResult::kCancelled;
  // While fetching, the address field holds placeholder text, which must not reach the updater as
  // an address.
  const std::string address = shown.fetching ? std::string() : shown.address;
  // Empty both when the caption lacks the prefix, as during fetching, and when the server sent no
  // MD5; either way the update is refused below.
  const std::string md5 = After(shown.md5_caption, kMd5Prefix);
  if (address.empty() || md5.empty()) {
    client_.front_end().Inform(kPageDetailsWrong);
    return UpdateNowResult::kDetailsWrong;
  }
  return HandOff(address, md5, latest) == HandOffResult::kStarted ? UpdateNowResult::kHandedOff
                                                                  : UpdateNowResult::kHandOffFailed;
}

void VersionCheck::AcceptOffer(const std::string& version_info) {
  common::JsonDoc info;
  // The parse result is not tested; the empty url check below decides whether to go on.
  info.Parse(version_info);
  const std::string url = info.GetText("url");
  if (url.empty()) {
    client_.front_end().Inform(kOfferAddressWrong);
    return;
  }
  HandOff(url, info.GetText("md5"), info.GetText("ver"));  // an empty MD5 goes on as it is
}

HandOffResult VersionCheck::HandOff(const std::string& address, const std::string& md5,
                                    const std::string& version) {
  app::UpdateInstructions u;
  u.address = address;
  u.target = client_.executable().filename().string();
  u.md5 = md5;
  u.pid = client_.process_id_text();
  u.version = version;
  HandOffResult result = HandOffResult::kStarted;
  // The updater is started with only its own path and the run directory, so the instructions have
  // to be there first. If writing them fails, it is not started.
  if (!app::WriteUpdateInstructions(client_.run_dir(), u)) {
    result = HandOffResult::kNoInstructions;
  } else {
    const std::filesystem::path updater =
        options_.updater.empty() ? app::UpdaterBeside(client_.executable()) : options_.updater;
    if (!app::StartUpdater(updater, client_.run_dir())) result = HandOffResult::kNoUpdater;
  }
  // Said, rather than nothing happening after the user agreed.
  if (result != HandOffResult::kStarted)
    client_.front_end().Inform(std::string(kUpdaterMissing) + address);
  // Taken only to store the result, so last_hand_off is not blocked while the user is being
  // informed.
  std::lock_guard lock(mutex_);
  last_ = result;
  return result;
}

HandOffResult VersionCheck::last_hand_off() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace portlyn::control
