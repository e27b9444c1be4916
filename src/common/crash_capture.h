// Crash capture: when the process faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// an uncaught exception through std::terminate, a failed assertion), the faulting
// thread does only async-signal-safe work: it records the signal, the machine state
// and its own raw stack, hands the record to the crash handler process started at
// install (portlyn-crash, beside the program), waits for it to write "crash.dmp"
// and "crash.txt" from outside, and ends with the signal's default action. Without
// a handler it writes a raw "crash.txt" itself.
// Process-wide: InstallCrashCapture once, on the thread that runs the program's main
// loop (that thread gets an alternate signal stack, so its stack overflow is caught
// too); other threads may take one with GiveThreadSignalStack.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace portlyn::common {

inline constexpr std::string_view kCrashDumpFileName = "crash.dmp";
inline constexpr std::string_view kCrashTextFileName = "crash.txt";
inline constexpr std::string_view kCrashHandlerProgram = "portlyn-crash";
// The hidden test switch: "segv" (a null write on a worker thread), "exception" (an
// uncaught exception on a worker thread), "overflow" (a stack overflow on the
// calling thread) or "check" (a broken thread contract on a worker thread).
inline constexpr const char* kCrashTestVariable = "PORTLYN_CRASH_TEST";

struct CrashCaptureOptions {
  std::filesystem::path run_dir;  // where "crash.dmp" and "crash.txt" are written
  std::filesystem::path handler;  // empty: portlyn-crash beside the running program
  std::string program;            // the program's name in the texts ("portlyn-cli")
  bool message_box = false;       // the handler shows the "程序异常：" box on a display
  // Where the handler also writes the text: "client" + log_dir (the client's own log
  // file in that folder), "service" (standard output, the service's log) or nothing.
  std::string log_kind;
  std::filesystem::path log_dir;
};

enum class CrashCaptureResult {
  kHandler,   // the handler process waits
  kRawOnly,   // no handler could be started: a fault writes a raw crash.txt
  kInstalled  // already installed in this process; nothing changed
};

// Installs the handlers and starts the crash handler process.
CrashCaptureResult InstallCrashCapture(const CrashCaptureOptions& options);

// An alternate signal stack for the calling thread, freed when the thread ends.
void GiveThreadSignalStack();

// When kCrashTestVariable names a fault, commits it and never returns; else nothing.
void RunCrashTestSwitch();

}  // namespace portlyn::common
