// The crash handler's work for one fault: stops the faulted process, writes
// "crash.dmp" (an ELF core) and then "crash.txt" (the exception text and the two
// symbolised call stacks) in the run directory, each replacing an older file and
// readable by its owner only, tells standard error and the log, answers the
// faulted process and lets it go. The handler's one thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "common/crash_record.h"

namespace portlyn::crash {

struct HandlerOptions {
  pid_t pid = 0;
  std::filesystem::path run_dir;
  std::string program;  // "portlyn-cli"
  bool box = false;
  std::string log_kind;  // "client", "service" or empty
  std::filesystem::path log_dir;
};

struct CrashOutcome {
  bool handled = false;  // the process was stopped and described
  std::string exception_text;
  std::string report;  // the whole crash.txt
  bool dump_written = false;
  bool text_written = false;
  std::string notes;  // what could not be done, a line each
};

// answer_fd: where the faulted process waits for kCrashHandled.
CrashOutcome HandleCrash(const common::CrashRecord& record, const HandlerOptions& options,
                         int answer_fd);

// What the user is told (standard error and the box): the text and where the files are.
std::string UserText(const CrashOutcome& outcome, const HandlerOptions& options);

}  // namespace portlyn::crash
