// portlyn-crash: the crash handler, started by a Portlyn program at start-up and
// installed beside it. It waits, costing nothing, on the socket it shares with its
// program; when the program faults it receives the fault's record, writes
// "crash.dmp" and "crash.txt" from outside, lets the program end, and shows the
// "程序异常：" box where one is wanted and a display is there. When the program ends
// without a fault the socket closes and the handler ends too.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/crash_capture.h"
#include "common/crash_record.h"
#include "crash/crash_box.h"
#include "crash/crash_report.h"

namespace {

constexpr const char* kUsage =
    "usage: portlyn-crash --pid PID --run-dir DIR --program NAME [--box]\n"
    "                     [--log client|service] [--log-dir DIR]\n"
    "Started by a Portlyn program with its socket as descriptor 3; not run by hand.\n";
// A drawn box instead of one waiting for the user (screenshots, tests).
constexpr const char* kSnapshotVariable = "PORTLYN_CRASH_BOX_SNAPSHOT";

bool ParseArgs(int argc, char** argv, portlyn::crash::HandlerOptions* options) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--box") {
      options->box = true;
    } else if (a == "--pid" && has_value) {
      options->pid = static_cast<pid_t>(std::atoi(args[++i].c_str()));
    } else if (a == "--run-dir" && has_value) {
      options->run_dir = args[++i];
    } else if (a == "--program" && has_value) {
      options->program = args[++i];
    } else if (a == "--log" && has_value) {
      options->log_kind = args[++i];
    } else if (a == "--log-dir" && has_value) {
      options->log_dir = args[++i];
    } else {
      return false;
    }
  }
  return options->pid > 0 && !options->run_dir.empty();
}

// The whole record, or false at the end of the socket (the program ended).
bool ReadRecord(int fd, portlyn::common::CrashRecord* record) {
  auto* p = reinterpret_cast<char*>(record);
  std::size_t done = 0;
  while (done < sizeof *record) {
    const ssize_t n = ::read(fd, p + done, sizeof *record - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  portlyn::crash::HandlerOptions options;
  if (!ParseArgs(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int fd = portlyn::common::kCrashHandlerFd;
  // Only the socket stays open: the program's other descriptors are not ours.
  ::close_range(fd + 1, ~0u, 0);

  auto record = std::make_unique<portlyn::common::CrashRecord>();
  if (!ReadRecord(fd, record.get())) return 0;
  if (record->magic != portlyn::common::kCrashRecordMagic ||
      record->version != portlyn::common::kCrashRecordVersion || record->size != sizeof *record ||
      record->pid != options.pid) {
    std::fprintf(stderr, "portlyn-crash: a record of another build or process; nothing written\n");
    return 1;
  }
  const portlyn::crash::CrashOutcome outcome = portlyn::crash::HandleCrash(*record, options, fd);
  ::close(fd);
  if (!outcome.handled) {
    std::fprintf(stderr, "portlyn-crash: %s\n", outcome.notes.c_str());
    return 1;
  }
  if (options.box && portlyn::crash::DisplayAvailable()) {
    const char* snapshot = std::getenv(kSnapshotVariable);
    portlyn::crash::ShowCrashBox(argc, argv, portlyn::crash::UserText(outcome, options),
                                 snapshot != nullptr ? snapshot : "");
  }
  return 0;
}
