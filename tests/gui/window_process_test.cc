// The built desktop program as its own process, offscreen: SIGTERM and SIGINT end it
// the way "退出" does.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/test_support.h"

namespace portlyn::gui {
namespace {

using app::testing::TempDir;
using app::testing::WaitFor;

TEST(WindowProcessTest, SignalsEndItInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir home;
    const std::filesystem::path run = home.path() / "run";
    const std::string program = std::string(PORTLYN_BINARY_DIR) + "/src/gui/portlyn";
    std::vector<std::string> args = {program,       "--run-dir", run.string(), "--server",
                                     "127.0.0.1:1", "--probe",   "127.0.0.1:1"};
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "LANG=C.UTF-8",
                                    "HOME=" + home.path().string(),
                                    "XDG_RUNTIME_DIR=" + home.path().string()};
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    // Up once its single-instance socket is there.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(run / "portlyn.sock"); }));
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = -1;
    const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
    ASSERT_TRUE(ended) << sig;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sig << " " << status;
    EXPECT_FALSE(std::filesystem::exists(run / "portlyn.sock")) << sig;
  }
}

}  // namespace
}  // namespace portlyn::gui
