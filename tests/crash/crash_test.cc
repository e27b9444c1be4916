// Crash capture of the built programs: portlyn-cli, portlyn-server and the desktop
// client fault for real through the hidden test switch (a null write on a worker
// thread, an uncaught exception, a stack overflow, a broken thread contract), and
// the files portlyn-crash leaves are checked: the texts, the symbolised stacks, the
// dump as gdb opens it, the modes, the exit status and the log.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/log_writer.h"
#include "app/test_support.h"
#include "tests/support/wait.h"

namespace portlyn::crash {
namespace {

namespace fs = std::filesystem;
using app::testing::ReadFile;
using app::testing::TempDir;

const std::string kCli = std::string(PORTLYN_BINARY_DIR) + "/src/cli/portlyn-cli";
const std::string kServer = std::string(PORTLYN_BINARY_DIR) + "/server/portlyn-server";
const std::string kGui = std::string(PORTLYN_BINARY_DIR) + "/src/gui/portlyn";
constexpr uid_t kNobody = 65534;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers take the fatal signals themselves
#else
constexpr bool kSanitized = false;
#endif

struct Ended {
  int status = -1;  // as waitpid gives it; -1 when it did not end in time
  std::string out;
  std::string err;
};

// Runs the program to its end with standard output and error in files of dir; with
// as_nobody (and root) under the unprivileged user, so permissions hold for it.
Ended RunProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const fs::path& dir, bool as_nobody = false) {
  const std::string out_path = (dir / "stdout.txt").string();
  const std::string err_path = (dir / "stderr.txt").string();
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"LANG=C.UTF-8", "PATH=/usr/bin:/bin",
                                       "HOME=" + (dir / "home").string()};
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  fs::create_directories(dir / "home");
  if (as_nobody && ::geteuid() == 0) ::chown((dir / "home").c_str(), kNobody, kNobody);

  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    rlimit no_core{0, 0};  // the system's own core file stays out of the tree
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (as_nobody && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(126);
      }
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ::close(null_fd);
  Ended run;
  int status = 0;
  if (support::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    run.status = status;
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  return run;
}

// A run directory nobody may write to (the test runs the program as nobody when it
// is root, as permissions do not bind root); the test's own folder stays open to it
// for the program's standard output and home.
void MakeReadOnly(const fs::path& run_dir, const fs::path& test_dir) {
  using fs::perms;
  fs::permissions(run_dir, perms::owner_read | perms::owner_exec | perms::group_read |
                               perms::group_exec | perms::others_read | perms::others_exec);
  fs::permissions(test_dir, perms::all);
}

std::string Gdb(const std::string& program, const fs::path& dump) {
  const std::string command =
      "timeout 60 gdb -nx -batch -ex bt '" + program + "' '" + dump.string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

bool HaveGdb() { return std::system("gdb --version >/dev/null 2>&1") == 0; }

unsigned Mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The part of crash.txt between a heading and the next.
std::string Section(const std::string& report, const std::string& heading,
                    const std::string& next) {
  const std::size_t at = report.find(heading);
  if (at == std::string::npos) return {};
  const std::size_t start = at + heading.size();
  return report.substr(start, report.find(next, start) - start);
}

std::string SignalStatus(int status) {
  if (status == -1) return "did not end in time";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// A service data directory whose listeners all take free loopback ports.
bool InitService(const fs::path& dir) {
  const std::string command = "'" + kServer + "' init '" + dir.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  const fs::path ini = dir / "portlyn-server.ini";
  std::string config = ReadFile(ini);
  for (const char* fixed :
       {"0.0.0.0:6000", "0.0.0.0:6001", "0.0.0.0:6002", "0.0.0.0:8080", "127.0.0.1:7500"}) {
    const std::size_t at = config.find(fixed);
    if (at == std::string::npos) return false;
    config.replace(at, std::string(fixed).size(), "127.0.0.1:0");
  }
  std::ofstream(ini, std::ios::trunc) << config;
  return true;
}

// Every file of the client's own log in the folder, whatever its date: the fault may
// be logged on another day than the test reads it.
std::string ClientLogs(const fs::path& log_dir) {
  const std::string name = app::LogFileName(app::kClientLogSource, std::time(nullptr));
  const std::string prefix = name.substr(0, name.find("】") + std::string_view("】").size());
  std::string text;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(log_dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) text += ReadFile(e.path());
  }
  return text;
}

struct Case {
  const char* name;
  bool service;                    // portlyn-server, else portlyn-cli
  const char* kind;                // the test switch
  int signal;                      // the exit status
  std::vector<std::string> texts;  // in the exception text
  const char* function;            // at the top of the faulting stack
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class CrashCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(CrashCaseTest, LeavesReportDumpAndStatus) {
  if (kSanitized) GTEST_SKIP() << "sanitizer build";
  const Case& c = GetParam();
  TempDir temp;
  const fs::path run_dir = temp.path() / "run";
  std::string program;
  std::vector<std::string> args;
  if (c.service) {
    ASSERT_TRUE(InitService(run_dir));
    program = kServer;
    args = {"run", run_dir.string()};
  } else {
    fs::create_directories(run_dir);
    program = kCli;
    args = {"--run-dir", run_dir.string(), "--server", "127.0.0.1:9"};
  }
  const Ended run =
      RunProgram(program, args, {std::string("PORTLYN_CRASH_TEST=") + c.kind}, temp.path());
  ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == c.signal)
      << SignalStatus(run.status) << "\n"
      << run.err;

  const fs::path text_path = run_dir / "crash.txt";
  const fs::path dump_path = run_dir / "crash.dmp";
  const std::string report = ReadFile(text_path);
  EXPECT_EQ(Mode(text_path), 0600u);
  EXPECT_EQ(Mode(dump_path), 0600u);
  ASSERT_EQ(report.rfind("ExceptionText：", 0), 0u) << report.substr(0, 400);
  const std::string exception = Section(report, "ExceptionText：", "\r\nDbgCallStack：");
  const std::string reporting = Section(report, "\r\nDbgCallStack：", "\r\nExceptCallStack：");
  const std::string fault = Section(report, "\r\nExceptCallStack：", "\r\n\r\n");
  for (const std::string& text : c.texts)
    EXPECT_NE(exception.find(text), std::string::npos) << text;
  // Named with its source line; the reporting stack runs through the signal handler.
  EXPECT_NE(fault.find(std::string(c.function) + "("), std::string::npos) << fault;
  EXPECT_NE(fault.find("crash_test_switch.cc:"), std::string::npos) << fault;
  EXPECT_NE(reporting.find("OnFatalSignal"), std::string::npos) << reporting;
  EXPECT_NE(reporting.find(c.function), std::string::npos) << reporting;

  // Standard error and the log have the text too.
  EXPECT_NE(run.err.find("程序异常：" + c.texts.front()), std::string::npos) << run.err;
  if (c.service) {
    EXPECT_NE(run.out.find("[crash] 程序异常："), std::string::npos) << run.out;
  } else {
    const std::string log = ClientLogs(run_dir / "logs");
    EXPECT_NE(log.find("   -   SYSTEM   -   程序异常："), std::string::npos) << log;
  }

  if (!HaveGdb()) GTEST_SKIP() << "no gdb to open the dump";
  const std::string bt = Gdb(program, dump_path);
  const std::size_t top = bt.find("\n#0 ");
  ASSERT_NE(top, std::string::npos) << bt;
  EXPECT_NE(bt.find(c.function, top), std::string::npos) << bt;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CrashCaseTest,
    ::testing::Values(Case{"CliNullWrite",
                           false,
                           "segv",
                           SIGSEGV,
                           {"SIGSEGV (Segmentation fault) at 0x0"},
                           "WriteThroughNullPointer"},
                      Case{"CliUncaughtException",
                           false,
                           "exception",
                           SIGABRT,
                           {"运行时出错!\r\n\r\n错误代码：6\r\n\r\n错误信息：",
                            "crash test: an exception nobody catches", "std::runtime_error"},
                           "ThrowUncaught"},
                      Case{"CliStackOverflow",
                           false,
                           "overflow",
                           SIGSEGV,
                           {"SIGSEGV", "stack overflow"},
                           "RecurseWithoutEnd"},
                      Case{"CliBrokenThreadContract",
                           false,
                           "check",
                           SIGABRT,
                           {"运行时出错!", "thread contract broken"},
                           "BreakThreadContract"},
                      Case{"ServiceNullWrite",
                           true,
                           "segv",
                           SIGSEGV,
                           {"SIGSEGV (Segmentation fault) at 0x0"},
                           "WriteThroughNullPointer"},
                      Case{"ServiceUncaughtException",
                           true,
                           "exception",
                           SIGABRT,
                           {"运行时出错!", "crash test: an exception nobody catches"},
                           "ThrowUncaught"},
                      Case{"ServiceStackOverflow",
                           true,
                           "overflow",
                           SIGSEGV,
                           {"SIGSEGV", "stack overflow"},
                           "RecurseWithoutEnd"}),
    CaseName);

// A later fault replaces both files; without its handler beside it the program
// still writes a raw report itself, and removes the dump of the earlier fault.
TEST(CrashCapture, LaterFaultReplacesFilesAndRawReportWithoutHandler) {
  if (kSanitized) GTEST_SKIP() << "sanitizer build";
  TempDir temp;
  const fs::path run_dir = temp.path() / "run";
  fs::create_directories(run_dir);
  const std::vector<std::string> args = {"--run-dir", run_dir.string(), "--server", "127.0.0.1:9"};
  Ended first = RunProgram(kCli, args, {"PORTLYN_CRASH_TEST=segv"}, temp.path());
  ASSERT_TRUE(WIFSIGNALED(first.status)) << SignalStatus(first.status);
  Ended second = RunProgram(kCli, args, {"PORTLYN_CRASH_TEST=exception"}, temp.path());
  ASSERT_TRUE(WIFSIGNALED(second.status) && WTERMSIG(second.status) == SIGABRT)
      << SignalStatus(second.status);
  std::string report = ReadFile(run_dir / "crash.txt");
  EXPECT_NE(report.find("crash test: an exception nobody catches"), std::string::npos);
  EXPECT_EQ(report.find("SIGSEGV"), std::string::npos);
  EXPECT_EQ(report.find("WriteThroughNullPointer"), std::string::npos);
  if (HaveGdb()) {
    const std::string bt = Gdb(kCli, run_dir / "crash.dmp");
    EXPECT_NE(bt.find("ThrowUncaught"), std::string::npos) << bt;
    EXPECT_EQ(bt.find("WriteThroughNullPointer"), std::string::npos) << bt;
  }

  // The same program in a folder of its own, without portlyn-crash.
  const fs::path lone = temp.path() / "bin" / "portlyn-cli";
  fs::create_directories(lone.parent_path());
  fs::copy_file(kCli, lone);
  Ended raw = RunProgram(lone.string(), args, {"PORTLYN_CRASH_TEST=segv"}, temp.path());
  ASSERT_TRUE(WIFSIGNALED(raw.status) && WTERMSIG(raw.status) == SIGSEGV)
      << SignalStatus(raw.status);
  report = ReadFile(run_dir / "crash.txt");
  EXPECT_EQ(Mode(run_dir / "crash.txt"), 0600u);
  EXPECT_FALSE(fs::exists(run_dir / "crash.dmp"));
  EXPECT_EQ(report.rfind("ExceptionText：SIGSEGV (Segmentation fault) at 0x0", 0), 0u) << report;
  EXPECT_NE(report.find("\r\nExceptCallStack：\r\n#0 0x"), std::string::npos) << report;
  EXPECT_NE(report.find("portlyn-cli+0x"), std::string::npos);
  EXPECT_NE(report.find("raw report"), std::string::npos);
  EXPECT_NE(report.find("BuildId："), std::string::npos);
  EXPECT_NE(raw.err.find("程序异常：ExceptionText：SIGSEGV"), std::string::npos) << raw.err;
}

// A read-only run directory: nothing is written, the text still reaches standard
// error and the process still ends with its signal.
TEST(CrashCapture, ReadOnlyRunDirectoryLeavesNoFiles) {
  if (kSanitized) GTEST_SKIP() << "sanitizer build";
  TempDir temp;
  const fs::path run_dir = temp.path() / "run";
  fs::create_directories(run_dir);
  MakeReadOnly(run_dir, temp.path());
  const Ended run = RunProgram(kCli, {"--run-dir", run_dir.string(), "--server", "127.0.0.1:9"},
                               {"PORTLYN_CRASH_TEST=segv"}, temp.path(), /*as_nobody=*/true);
  ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV)
      << SignalStatus(run.status) << "\n"
      << run.err;
  EXPECT_TRUE(fs::is_empty(run_dir));
  EXPECT_NE(run.err.find("程序异常：SIGSEGV (Segmentation fault) at 0x0"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
}

// The handler waits without cost while the program runs and ends with it.
TEST(CrashCapture, HandlerEndsWithItsProgram) {
  if (kSanitized) GTEST_SKIP() << "sanitizer build";
  TempDir temp;
  const fs::path run_dir = temp.path() / "run";
  fs::create_directories(run_dir);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const std::string dir = run_dir.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execl(kCli.c_str(), kCli.c_str(), "--run-dir", dir.c_str(), "--server", "127.0.0.1:9",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  // The handler is the program's child: found through the children lists of its threads.
  std::optional<pid_t> handler;
  ASSERT_TRUE(support::WaitUntil([&] {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      pid_t child = 0;
      while (children >> child) {
        if (ReadFile("/proc/" + std::to_string(child) + "/comm").rfind("portlyn-crash", 0) == 0) {
          handler = child;
        }
      }
    }
    return handler.has_value();
  }));
  ASSERT_EQ(::write(in[1], "quit\n", 5), 5);
  int status = 0;
  ASSERT_TRUE(support::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << SignalStatus(status);
  ::close(in[1]);
  // Reparented once its program is gone; it ends at the end of the socket.
  // (gone, or a zombie where nothing reaps orphans).
  EXPECT_TRUE(support::WaitUntil([&] {
    const std::string stat = ReadFile("/proc/" + std::to_string(*handler) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
  }));
  EXPECT_FALSE(fs::exists(run_dir / "crash.txt"));
  EXPECT_FALSE(fs::exists(run_dir / "crash.dmp"));
}

// The desktop client: the handler's "程序异常：" box, drawn offscreen into a PNG (into
// PORTLYN_SCREENSHOT_DIR as crash_box.png when the screenshots are made); in a
// read-only run directory too, without files.
class CrashBoxTest : public ::testing::TestWithParam<bool> {};

TEST_P(CrashBoxTest, DesktopClientShowsTheBox) {
  if (kSanitized) GTEST_SKIP() << "sanitizer build";
  if (!fs::exists(kGui)) GTEST_SKIP() << "built without the window";
  const bool read_only = GetParam();
  TempDir temp;
  const fs::path run_dir = temp.path() / "run";
  fs::create_directories(run_dir);
  if (read_only) {
    MakeReadOnly(run_dir, temp.path());
  }
  const fs::path shots = temp.path() / "shots";
  fs::create_directories(shots);
  fs::permissions(shots, fs::perms::all);
  const fs::path png = shots / "crash_box.png";
  const Ended run = RunProgram(kGui, {"--run-dir", run_dir.string(), "--server", "127.0.0.1:9"},
                               {"PORTLYN_CRASH_TEST=segv", "QT_QPA_PLATFORM=offscreen",
                                "PORTLYN_CRASH_BOX_SNAPSHOT=" + png.string()},
                               temp.path(), /*as_nobody=*/read_only);
  ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV)
      << SignalStatus(run.status) << "\n"
      << run.err;
  EXPECT_NE(run.err.find("程序异常：SIGSEGV"), std::string::npos) << run.err;
  if (read_only) {
    EXPECT_TRUE(fs::is_empty(run_dir));
  } else {
    EXPECT_EQ(Mode(run_dir / "crash.txt"), 0600u);
    EXPECT_EQ(Mode(run_dir / "crash.dmp"), 0600u);
  }
  // The box outlives the faulted client; the picture appears whole.
  ASSERT_TRUE(support::WaitUntil([&] { return fs::exists(png); }));
  EXPECT_EQ(ReadFile(png).rfind("\x89PNG", 0), 0u);
  const char* dir = std::getenv("PORTLYN_SCREENSHOT_DIR");
  if (dir != nullptr && !read_only) {
    fs::copy_file(png, fs::path(dir) / "crash_box.png", fs::copy_options::overwrite_existing);
  }
}

INSTANTIATE_TEST_SUITE_P(CrashBox, CrashBoxTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "ReadOnlyRunDirectory" : "WritableRunDirectory";
                         });

}  // namespace
}  // namespace portlyn::crash
