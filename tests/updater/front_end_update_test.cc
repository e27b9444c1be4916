// The whole update through the front ends on loopback. The reference service
// announces the next version and serves, signed, a build of the real client that
// reports it; the client runs from an install folder of the test with
// portlyn-updater beside it, hands off, and the updater replaces it and starts the
// new build, which answers on the same standard streams as the old one.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "app/test_support.h"
#include "common/crypto.h"
#include "server/data_dir.h"
#include "server/service.h"
#include "server/storage.h"
#include "server/update_files.h"
#include "tests/support/cli_process.h"

namespace portlyn::updater {
namespace {

using app::testing::ReadFile;
using app::testing::TempDir;
using app::testing::WaitFor;

const std::filesystem::path kBinary = PORTLYN_BINARY_DIR;
constexpr const char* kNext = PORTLYN_NEXT_VERSION;

// Processes whose executable is program (a file of the test's install folder).
std::vector<pid_t> RunningFrom(const std::filesystem::path& program) {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc != nullptr ? ::readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::error_code ec;
    const std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == program) pids.push_back(pid);
  }
  if (proc != nullptr) ::closedir(proc);
  return pids;
}

class FrontEndUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = dir_.path() / "bin";
    run_ = dir_.path() / "run";
    data_ = (dir_.path() / "service").string();
    std::filesystem::create_directories(install_);
    std::filesystem::create_directories(run_);
    std::filesystem::copy_file(kBinary / "src/updater/portlyn-updater",
                               install_ / "portlyn-updater");
    std::string error;
    ASSERT_TRUE(server::InitDataDir(data_, 2048, &error)) << error;
    server::ServiceOptions options;
    options.data_dir = data_;
    options.ephemeral_ports = true;
    options.log_sink = [](std::string_view) {};
    service_ = std::make_unique<server::Service>(options);
    auto ports = service_->Start(&error);
    ASSERT_TRUE(ports) << error;
    ports_ = *ports;
    // The operator hands out the release key beside the two others.
    std::filesystem::copy_file(server::DataPath(data_, server::kReleasePublicKeyFile),
                               run_ / "release_public.pem");
  }
  void TearDown() override {
    // Whatever still runs from the install folder ends with the test.
    for (const char* name : {"portlyn-cli", "portlyn"}) {
      for (pid_t pid : RunningFrom(install_ / name)) ::kill(pid, SIGKILL);
    }
    if (service_) service_->Stop();
  }

  // Installs the current build as name and has the service announce and serve next.
  void Install(const std::filesystem::path& current, const std::filesystem::path& next,
               const std::string& name) {
    std::filesystem::copy_file(current, install_ / name);
    old_bytes_ = ReadFile(current);
    new_bytes_ = ReadFile(next);
    ASSERT_FALSE(new_bytes_.empty());
    ASSERT_NE(old_bytes_, new_bytes_);
    const std::filesystem::path staged = dir_.path() / "stage" / name;
    std::filesystem::create_directories(staged.parent_path());
    std::filesystem::copy_file(next, staged);
    std::string error;
    ASSERT_TRUE(server::PublishUpdateFile(data_, kNext, staged.string(),
                                          "http://127.0.0.1:" + std::to_string(ports_.update),
                                          "修复若干问题", &error))
        << error;
  }
  std::vector<std::string> Args() const {
    const std::string control = "127.0.0.1:" + std::to_string(ports_.control);
    return {"--run-dir",     run_.string(),
            "--server",      control,
            "--probe",       control,
            "--control-key", server::DataPath(data_, server::kControlPublicKeyFile),
            "--node-key",    server::DataPath(data_, server::kNodePublicKeyFile)};
  }
  std::string UpdaterLog() const { return ReadFile(run_ / "logs/updater.log"); }
  // The updater's texts of a whole update, in order, up to the new client's report.
  void ExpectTheUpdateWentThrough(const std::string& name) {
    ASSERT_TRUE(WaitFor([&] { return UpdaterLog().find("更新成功") != std::string::npos; }))
        << UpdaterLog();
    const std::string log = UpdaterLog();
    std::size_t at = 0;
    const std::vector<std::string> texts = {"正在下载中 ...",
                                            "正在校验更新文件",
                                            "更新文件签名校验通过",
                                            "开始更新",
                                            "新版本已启动：" + std::string(kNext),
                                            "更新成功，正在启动软件"};
    for (const std::string& text : texts) {
      at = log.find(text, at);
      EXPECT_NE(at, std::string::npos) << text << "\n" << log;
    }
    EXPECT_EQ(ReadFile(install_ / name), new_bytes_);
    EXPECT_EQ(ReadFile(install_ / (name + ".old")), old_bytes_);
    EXPECT_EQ(RunningFrom(install_ / name).size(), 1u);
  }

  TempDir dir_;
  std::filesystem::path install_;
  std::filesystem::path run_;
  std::string data_;
  std::unique_ptr<server::Service> service_;
  server::ServicePorts ports_;
  std::string old_bytes_;
  std::string new_bytes_;
};

bool IsOk(const std::string& answer) { return answer.rfind("ok", 0) == 0; }

TEST_F(FrontEndUpdateTest, TheCliUpdatesItself) {
  Install(kBinary / "src/cli/portlyn-cli", kBinary / "tests/portlyn-cli-next", "portlyn-cli");
  support::Cli cli(Args(), {}, (install_ / "portlyn-cli").string());
  EXPECT_EQ(cli.AskUntil("version", IsOk), "ok 版本 1.2.3");
  EXPECT_EQ(cli.AskUntil("update --yes", IsOk), "ok updater started for " + std::string(kNext));
  // The updater asks the old client to quit, and it ends in order.
  EXPECT_EQ(cli.Wait(), std::optional<int>(0));
  ExpectTheUpdateWentThrough("portlyn-cli");
  // The new client took over the terminal: it is the announced version.
  EXPECT_EQ(cli.AskUntil("version", IsOk), "ok 版本 " + std::string(kNext));
  EXPECT_TRUE(cli.LineStartingWith("notice 0 当前客户端版本已经是最新的"));
  cli.Send("quit");
  EXPECT_TRUE(WaitFor([&] { return RunningFrom(install_ / "portlyn-cli").empty(); }));
}

#ifdef PORTLYN_TEST_WINDOW
// The desktop program with a remote control on its standard streams, offscreen: the
// "软件更新" group is fetched and "一键更新" clicked as a user would.
TEST_F(FrontEndUpdateTest, TheWindowUpdatesItself) {
  Install(kBinary / "tests/portlyn-remote", kBinary / "tests/portlyn-next", "portlyn");
  const std::string home = dir_.path().string();
  support::Cli window(Args(),
                      {"QT_QPA_PLATFORM=offscreen", "HOME=" + home, "XDG_RUNTIME_DIR=" + home},
                      (install_ / "portlyn").string());
  // Nothing fetched yet: "一键更新" cannot be clicked.
  EXPECT_EQ(window.AskUntil("text updateNow", IsOk), "ok 一键更新");
  EXPECT_EQ(window.Ask("click updateNow"), "error not clickable");
  const std::string latest = "ok 最新版本 " + std::string(kNext);
  // A fetch is not sent until the service is connected; one sent shows "获取中" until
  // the answer fills the group.
  ASSERT_TRUE(WaitFor([&] {
    window.Ask("click updateFetch");
    WaitFor([&] { return window.Ask("text updateLatest") != "ok 获取中"; });
    return window.Ask("text updateLatest") == latest;
  })) << window.Transcript();
  EXPECT_EQ(window.Ask("text updateMd5"), "ok 最新版本文件校验 MD5：" + common::Md5Hex(new_bytes_));
  window.Ask("answer 1");
  EXPECT_EQ(window.Ask("click updateNow"), "ok");
  EXPECT_EQ(window.Ask("shown"), "ok 确定要一键更新吗？");
  EXPECT_EQ(window.Wait(), std::optional<int>(0));
  ExpectTheUpdateWentThrough("portlyn");
  // The new window runs on the same run directory; it ends in order on SIGTERM.
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(run_ / "portlyn.sock"); }));
  for (pid_t pid : RunningFrom(install_ / "portlyn")) ::kill(pid, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return RunningFrom(install_ / "portlyn").empty(); }));
}
#endif

}  // namespace
}  // namespace portlyn::updater
