// The version button, the update page, the notice's update offer and the hand-off
// against the real reference service on loopback. The updater started is a script
// of the test that records its arguments and the instruction file.
#include "control/version_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/update_hand_off.h"
#include "common/json_doc.h"
#include "diagnose/self_check_world.h"

namespace portlyn::diagnose {
namespace {

using control::VersionCheck;

// Drives the client's version check and its hand-off to an updater, with service, client and front
// end in one process. A test sets the service's version record or stops the service, starts the
// client, calls the checker through check() and reads the outcome from the recording front end.
// The updater is a shell script, so a hand-off shows up as a record file that can be compared with
// the instructions. Replies, notices and the script's run come asynchronously, so the tests wait
// for them before comparing.
class VersionCheckTest : public SelfCheckWorld {
 protected:
  // A stand-in updater: copies its arguments and up.ini into a file of the test.
  engine::SelfCheckOptions WithScriptUpdater() {
    updater_ = dir_.path() / "updater.sh";
    record_ = dir_.path() / "updater-ran";
    // The script writes to a .part file and renames it, so once record_ exists its content is
    // complete. $2 is the run directory, because the updater is started with "--run-dir DIR". If
    // up.ini is missing, cat fails, the rename is skipped and record_ does not appear.
    app::testing::WriteFile(updater_, "#!/bin/sh\n{ echo \"$@\"; cat \"$2/up.ini\"; } > \"" +
                                          record_.string() + ".part\" && mv \"" + record_.string() +
                                          ".part\" \"" + record_.string() + "\"\n");
    // The script is started as a program, so it needs the execute permission.
    std::filesystem::permissions(updater_, std::filesystem::perms::owner_all);
    engine::SelfCheckOptions options;
    options.version.updater = updater_;
    return options;
  }
  // parts_ is filled by StartChecked(), so this may be called only after the client was started.
  VersionCheck& check() { return *parts_.version_check; }
  std::string Caption() { return check().version_caption(); }

  std::filesystem::path updater_;
  std::filesystem::path record_;
};

TEST_F(VersionCheckTest, TheButtonAsksAndTheAnswerSaysWhatItFound) {
  StartAndLogin();
  EXPECT_EQ(Caption(), "版本 1.2.3");
  // The client is 1.2.3. Any other non-empty version is offered, not just a higher one: 1.2.2 gets
  // the same question as 1.2.4. An empty version counts as a failed check and carries no offer.
  struct Case {
    const char* ver;
    const char* notice;
    int style;
  } cases[] = {
      {"1.2.3", "当前客户端版本已经是最新的", 0},
      {"", "获取最新版本信息失败！", 0},
      {"1.2.4", "当前版本：1.2.3，最新版本：1.2.4，是否要进行更新？", app::kNoticeOfferUpdate},
      {"1.2.2", "当前版本：1.2.3，最新版本：1.2.2，是否要进行更新？", app::kNoticeOfferUpdate},
  };
  // The recorder keeps its notices across the cases, so seen is both the number already compared
  // and the index of the next one.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ver);
    SetVersion({c.ver, "127.0.0.1:1/portlyn-cli", "00112233445566778899aabbccddeeff", "修复"});
    ASSERT_TRUE(check().CheckVersion());
    EXPECT_EQ(Caption(), "正在检测");
    EXPECT_FALSE(check().CheckVersion());  // asked already: nothing is sent
    ASSERT_TRUE(WaitFor([&] { return recorder_.shown().size() > seen; }));
    const auto shown = recorder_.shown()[seen++];
    EXPECT_EQ(shown.text, c.notice);
    EXPECT_EQ(shown.style, c.style);
    EXPECT_EQ(Caption(), "版本 1.2.3");
    if (c.style != 0) {
      common::JsonDoc info;
      ASSERT_TRUE(info.Parse(shown.version_info));
      EXPECT_EQ(info.GetText("ver"), c.ver);
      EXPECT_EQ(info.GetText("url"), "127.0.0.1:1/portlyn-cli");  // the offer can hand off
    }
  }
  // An answer nobody asked for only marks the button when the version differs.
  common::JsonDoc same;
  // These replies are fed in directly with no check pending. 1.2.3 leaves the caption alone and
  // 1.3.0 changes it, and neither adds a notice to the four from the loop.
  same.SetText("ver", "1.2.3");
  check().OnCheckVersionReply(same, same.Serialise());
  EXPECT_EQ(Caption(), "版本 1.2.3");
  common::JsonDoc newer;
  newer.SetText("ver", "1.3.0");
  check().OnCheckVersionReply(newer, newer.Serialise());
  EXPECT_EQ(Caption(), "有新版本");
  EXPECT_EQ(recorder_.shown().size(), seen);
}

TEST_F(VersionCheckTest, TheUpdatePageFillsAndHandsOff) {
  StartAndLogin(WithScriptUpdater());
  SetVersion({"1.2.4", "127.0.0.1:8/p/portlyn", "00112233445566778899aabbccddeeff", "一\n二"});
  ASSERT_TRUE(check().OpenUpdatePage());
  // The page fills when the reply arrives; until fetching turns false its texts are placeholders.
  ASSERT_TRUE(WaitFor([&] { return !check().page().fetching; }));
  control::UpdatePageView page = check().page();
  EXPECT_EQ(page.latest_caption, "最新版本 1.2.4");
  EXPECT_EQ(page.address, "127.0.0.1:8/p/portlyn");
  EXPECT_EQ(page.md5_caption, "最新版本文件校验 MD5：00112233445566778899aabbccddeeff");
  EXPECT_EQ(page.log, "一\n二");
  check().CopyAddress();
  EXPECT_EQ(recorder_.clipboard(), "127.0.0.1:8/p/portlyn");

  // The refusal comes first, while up.ini cannot exist yet, so its absence proves that nothing is
  // written before the user agrees.
  recorder_.AnswerQuestions(false);
  check().UpdateNow();
  EXPECT_EQ(recorder_.asked(), std::vector<std::string>{"确定要一键更新吗？"});
  EXPECT_FALSE(std::filesystem::exists(client_->run_dir() / "up.ini"));

  recorder_.AnswerQuestions(true);
  check().UpdateNow();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(record_); }));
  EXPECT_EQ(check().last_hand_off(), control::HandOffResult::kStarted);
  const std::string ran = app::testing::ReadFile(record_);
  // The record's first line is the script's arguments; the rest is up.ini as the updater saw it.
  EXPECT_EQ(ran.substr(0, ran.find('\n')), "--run-dir " + client_->run_dir().string());
  const app::UpdateInstructions u = app::ReadUpdateInstructions(client_->run_dir());
  EXPECT_EQ(u.address, "127.0.0.1:8/p/portlyn");
  EXPECT_EQ(u.target, client_->executable().filename().string());
  EXPECT_EQ(u.md5, "00112233445566778899aabbccddeeff");
  // The client runs inside the test process, so the process id handed over is the test's own.
  EXPECT_EQ(u.pid, std::to_string(::getpid()));
  EXPECT_EQ(u.version, "1.2.4");  // for the updater's texts
  EXPECT_NE(ran.find("[更新信息]"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((client_->run_dir() / "up.ini").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(recorder_.informed().empty());
  EXPECT_FALSE(client_->quitting());  // the client keeps running

  // The same version on the page: nothing to do.
  SetVersion({"1.2.3", "127.0.0.1:8/p/portlyn", "00", ""});
  // The page is opened again so that it shows the version just set, which now equals the client's
  // 1.2.3.
  ASSERT_TRUE(check().OpenUpdatePage());
  ASSERT_TRUE(WaitFor([&] { return !check().page().fetching; }));
  check().UpdateNow();
  EXPECT_EQ(recorder_.informed(), std::vector<std::string>{"你已经是最新版本了！"});
}

TEST_F(VersionCheckTest, UpdateNowWhileThePageIsFetching) {
  // Stopped before the client starts, so the page stays on its placeholders. StartChecked() still
  // expects the client to reach its running state.
  service_->Stop();  // no answer will come
  StartChecked(WithScriptUpdater());
  check().OpenUpdatePage();
  const control::UpdatePageView page = check().page();
  EXPECT_EQ(page.latest_caption, "获取中");
  EXPECT_EQ(page.address, "获取中");
  EXPECT_EQ(page.md5_caption, "获取中");
  EXPECT_EQ(page.log, "获取中");
  // The recorder agrees by default, so the question is passed and the refusal comes from the
  // unfilled address and checksum.
  check().UpdateNow();
  EXPECT_EQ(recorder_.asked(), std::vector<std::string>{"确定要一键更新吗？"});
  const auto informed = recorder_.informed();
  ASSERT_FALSE(informed.empty());
  EXPECT_EQ(informed.back(), "下载地址或校验 MD5 有误，无法进行更新，请联系客服处理");
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(VersionCheckTest, AnOfferWithoutAddressAndAMissingUpdater) {
  engine::SelfCheckOptions options;
  options.version.updater = dir_.path() / "not-installed";
  StartChecked(options);
  // AcceptOffer() gets the offer's JSON directly, with no login or reply from the service. An
  // empty address stops it, while the empty md5 in the second offer does not: that one gets as far
  // as starting the updater.
  check().AcceptOffer(R"({"ver":"1.2.4","url":"","md5":"00"})");
  EXPECT_EQ(recorder_.informed(),
            std::vector<std::string>{"下载地址有误无法进行更新，请联系客服处理"});
  check().AcceptOffer(R"({"ver":"1.2.4","url":"127.0.0.1:8/p","md5":""})");
  EXPECT_EQ(check().last_hand_off(), control::HandOffResult::kNoUpdater);
  ASSERT_EQ(recorder_.informed().size(), 2u);
  EXPECT_EQ(recorder_.informed()[1], "更新程序无法启动，请从下载地址手动更新：127.0.0.1:8/p");
  EXPECT_EQ(app::ReadUpdateInstructions(client_->run_dir()).md5, "");  // passed on empty
}

class OldVersionTest : public VersionCheckTest {
 protected:
  // Raises the minimum version to 9.9, above the client's 1.2.3, and stores a version record so
  // that the refusal can carry an offer.
  void AdjustService() override {
    const std::string path = server::DataPath(data_dir_, server::kConfigFileName);
    std::string text = app::testing::ReadFile(path);
    const std::string line = "min_client_version =";
    ASSERT_NE(text.find(line), std::string::npos);
    // Only the key and its equals sign are replaced. Anything after them would stay behind the
    // 9.9, so this relies on the key having no value in the file.
    text.replace(text.find(line), line.size(), "min_client_version = 9.9");
    app::testing::WriteFile(path, text);
    std::string error;
    auto storage =
        server::Storage::Open(server::DataPath(data_dir_, server::kDatabaseFileName), &error);
    ASSERT_TRUE(storage) << error;
    ASSERT_TRUE(storage->SetVersionInfo(
        {"9.9", "127.0.0.1:8/p/portlyn", "00112233445566778899aabbccddeeff", ""}));
  }
};

TEST_F(OldVersionTest, OkHandsOffThenTheClientEnds) {
  // Set before the start because the notice comes without a login, and ShowNotice() reads the
  // chosen button as the notice arrives.
  recorder_.CloseNoticesWith(true);
  StartChecked(WithScriptUpdater());
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(record_); }));
  ASSERT_TRUE(WaitFor([&] { return client_->quitting(); }));
  const auto shown = recorder_.shown();
  ASSERT_FALSE(shown.empty());
  // Both flags are set: the first button hands off, and the client ends whichever button is used.
  EXPECT_EQ(shown[0].style, app::kNoticeQuitAfter | app::kNoticeOfferUpdate);
  EXPECT_EQ(app::ReadUpdateInstructions(client_->run_dir()).address, "127.0.0.1:8/p/portlyn");
}

TEST_F(OldVersionTest, CancelStillEndsTheClient) {
  recorder_.CloseNoticesWith(false);
  StartChecked(WithScriptUpdater());
  ASSERT_TRUE(WaitFor([&] { return client_->quitting(); }));
  // Checked after the client began to quit, the point by which the accepting test has seen its
  // updater run.
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
}  // namespace portlyn::diagnose
