// The hidden test switch of the crash capture: a real fault of each kind, in a
// function of its own so that the reports and the dump can be checked for it.
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "common/crash_capture.h"
#include "common/thread_annotations.h"

namespace portlyn::common {
namespace {

volatile int g_depth_limit = 1 << 30;

[[gnu::noinline]] void WriteThroughNullPointer() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

[[gnu::noinline]] void ThrowUncaught() {
  throw std::runtime_error("crash test: an exception nobody catches");
}

[[gnu::noinline]] int RecurseWithoutEnd(int depth) {
  volatile char frame[4096];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (depth >= g_depth_limit) return frame[0];
  return RecurseWithoutEnd(depth + 1) + frame[(depth + 1) % sizeof frame];  // not a tail call
}

[[gnu::noinline]] void BreakThreadContract(ThreadChecker& checker) {
  PORTLYN_CHECK_ON_THREAD(checker);
}

// Runs the fault on a worker thread of its own and waits for the end.
template <typename Fault>
[[noreturn]] void OnWorker(Fault fault) {
  std::thread([fault] {
    GiveThreadSignalStack();
    fault();
  }).join();
  std::abort();  // not reached: the fault ends the process
}

}  // namespace

void RunCrashTestSwitch() {
  const char* value = std::getenv(kCrashTestVariable);
  if (value == nullptr) return;
  const std::string_view kind = value;
  if (kind == "segv") OnWorker([] { WriteThroughNullPointer(); });
  if (kind == "exception") OnWorker([] { ThrowUncaught(); });
  if (kind == "overflow") {
    RecurseWithoutEnd(0);
    std::abort();
  }
  if (kind == "check") {
    static ThreadChecker checker;
    checker.Claim();
    OnWorker([] { BreakThreadContract(checker); });
  }
}

}  // namespace portlyn::common
