/*
 * Turns one crash record into a core dump, a text report, a log line and the message for the user.
 * HandleCrash stops the process, combines the recorded signal context with the thread's present
 * registers, and gives the result to the core writer and the unwinder. The process stays stopped
 * while its maps, memory and registers are read. Both files go through ReplaceFile, and a failure
 * of one is noted without holding up the other. The answer to the faulted process comes last, just
 * before it is released.
 */
#include "crash/crash_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "app/log_writer.h"
#include "common/crash_capture.h"
#include "common/crash_text.h"
#include "crash/core_writer.h"
#include "crash/process_maps.h"
#include "crash/stack_unwinder.h"
#include "crash/stopped_process.h"

namespace portlyn::crash {
namespace {

// The fault's machine state as ptrace registers; what the context does not hold
// (segments, the thread pointer) comes from the thread's own registers.
user_regs_struct FaultRegisters(const common::CrashRecord& r, const user_regs_struct& live) {
  user_regs_struct regs = live;
  // Without a recorded context the present registers stand in, so both call stacks in the report
  // start from the same place.
  if (!r.has_context) return regs;
#if defined(__x86_64__)
  const greg_t* g = r.context.uc_mcontext.gregs;
  regs.r8 = static_cast<unsigned long long>(g[REG_R8]);
  regs.r9 = static_cast<unsigned long long>(g[REG_R9]);
  regs.r10 = static_cast<unsigned long long>(g[REG_R10]);
  regs.r11 = static_cast<unsigned long long>(g[REG_R11]);
  regs.r12 = static_cast<unsigned long long>(g[REG_R12]);
  regs.r13 = static_cast<unsigned long long>(g[REG_R13]);
  regs.r14 = static_cast<unsigned long long>(g[REG_R14]);
  regs.r15 = static_cast<unsigned long long>(g[REG_R15]);
  regs.rdi = static_cast<unsigned long long>(g[REG_RDI]);
  regs.rsi = static_cast<unsigned long long>(g[REG_RSI]);
  regs.rbp = static_cast<unsigned long long>(g[REG_RBP]);
  regs.rbx = static_cast<unsigned long long>(g[REG_RBX]);
  regs.rdx = static_cast<unsigned long long>(g[REG_RDX]);
  regs.rax = static_cast<unsigned long long>(g[REG_RAX]);
  regs.rcx = static_cast<unsigned long long>(g[REG_RCX]);
  regs.rsp = static_cast<unsigned long long>(g[REG_RSP]);
  regs.rip = static_cast<unsigned long long>(g[REG_RIP]);
  regs.eflags = static_cast<unsigned long long>(g[REG_EFL]);
  // Marks the thread as not being in a system call. The live value may belong to a call made after
  // the fault, and a debugger could take it for one to restart.
  regs.orig_rax = static_cast<unsigned long long>(-1);
#elif defined(__aarch64__)
  // x0 to x30; the stack pointer, program counter and flags are separate fields.
  for (int i = 0; i < 31; ++i) regs.regs[i] = r.context.uc_mcontext.regs[i];
  regs.sp = r.context.uc_mcontext.sp;
  regs.pc = r.context.uc_mcontext.pc;
  regs.pstate = r.context.uc_mcontext.pstate;
#endif
  return regs;
}

std::uint64_t StackPointer(const user_regs_struct& regs) {
#if defined(__x86_64__)
  return regs.rsp;
#elif defined(__aarch64__)
  return regs.sp;
#endif
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

// "SIGSEGV (Segmentation fault) at 0x0 (SEGV_MAPERR) on thread 12 "name"", and a
// stack overflow named as one: a fault next to the stack pointer, outside any
// writable mapping.
std::string SignalText(const common::CrashRecord& r, const std::string& thread_name,
                       const user_regs_struct& fault, const std::vector<Mapping>& maps) {
  std::string text =
      std::string(common::SignalName(r.signal)) + " (" + common::SignalDescription(r.signal) + ")";
  const auto address = reinterpret_cast<std::uintptr_t>(r.info.si_addr);
  // For other signals si_addr holds no address, so none is printed.
  if (common::SignalHasAddress(r.signal, r.info.si_code)) text += " at " + Hex(address);
  if (const char* code = common::SignalCodeName(r.signal, r.info.si_code)) {
    text += std::string(" (") + code + ")";
  }
  text += " on thread " + std::to_string(r.tid);
  if (!thread_name.empty()) text += " \"" + thread_name + "\"";
  // A context is required because the present stack pointer may no longer be the one at the fault.
  if (r.signal == SIGSEGV && r.has_context) {
    const std::uint64_t sp = StackPointer(fault);
    // The values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge distance.
    const std::uint64_t distance = address > sp ? address - sp : sp - address;
    const Mapping* m = FindMapping(maps, address);
    // An overflowing stack runs into a guard page or unmapped space just by the stack pointer.
    // With sp at 0x7ffc1000 and a fault at 0x7ffc0ff8 the distance is 8 and the text is added. A
    // null pointer is normally far from the stack and fails the 64 KiB limit.
    if (distance <= 65536 && (m == nullptr || !m->write)) text += ": stack overflow";
  }
  return text;
}

// Makes one line of a text with several, so that it stays a single log entry. Runs of blanks
// shrink to one and those at the ends go: "a\r\n\tb " becomes "a b".
std::string FlatText(const std::string& text) {
  std::string flat;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && (flat.empty() || flat.back() == ' ')) continue;
    flat += c;
  }
  while (!flat.empty() && flat.back() == ' ') flat.pop_back();
  return flat;
}

// Writes to a fresh file beside path (owner-only) and renames it over path, so an
// older file is replaced whole or not at all.
bool ReplaceFile(const std::filesystem::path& path, const std::function<bool(int fd)>& write,
                 std::string* error) {
  // The temporary file lies in the same directory, hence on the same file system, which rename
  // needs to swap the files in one step.
  std::string temp = path.string() + ".XXXXXX";
  // Fills in the X characters in place, so from here on temp holds the real name for the rename
  // and the unlink.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot write " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  bool ok = write(fd);
  // A message set by the callback is more exact and is kept. Otherwise errno is read here, before
  // close can change it.
  if (!ok && error->empty()) *error = "cannot write " + path.string() + ": " + std::strerror(errno);
  // A delayed write error may surface only at close, so the rename has to wait for its result.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path.string() + ": " + std::strerror(errno);
    ok = false;
  }
  // After any failure only the temporary file is removed; what was at path stays as it was.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// A link that cannot be read gives an empty string instead of an exception.
std::string ReadLink(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// The kernel ends each argument with a NUL: "prog\0-x\0" becomes "prog -x". The result is for
// display only, as an argument containing spaces can no longer be told from two.
std::string CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Logs to standard output for a service and to the dated log file for a client; with another kind
// nothing is written. Failures are ignored, since the files and standard error carry the same
// news.
void WriteLog(const HandlerOptions& options, const std::string& text) {
  const std::time_t now = std::time(nullptr);
  if (options.log_kind == "service") {
    const std::string line = app::FormatDateTime(now, "yyyy-MM-dd ", "hh:mm:ss") + " [crash] " +
                             "程序异常：" + FlatText(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  } else if (options.log_kind == "client" && !options.log_dir.empty()) {
    const std::filesystem::path path =
        options.log_dir / app::LogFileName(app::kClientLogSource, now);
    // The program may fault before its log writer has made the folder.
    ::mkdir(options.log_dir.c_str(), 0755);
    // Append mode together with a single write puts the line at the file's current end, even if
    // the program's own log writer has the file open too.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line =
        app::BuildLogLine(now, "SYSTEM", "程序异常：" + FlatText(text)) + "\r\n";
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
  }
}

}  // namespace

CrashOutcome HandleCrash(const common::CrashRecord& record, const HandlerOptions& options,
                         int answer_fd) {
  CrashOutcome outcome;
  std::string error;
  std::unique_ptr<StoppedProcess> process = StoppedProcess::Stop(record.pid, &error);
  if (!process) {
    outcome.notes = error;
    return outcome;  // no answer: the process writes its raw report itself
  }
  const ThreadState* faulting = process->Find(record.tid);
  if (faulting == nullptr) {
    outcome.notes = "thread " + std::to_string(record.tid) + " is gone";
    return outcome;
  }
  // Both returns above leave this false and send no answer. From here on the fault counts as
  // handled, even if neither file can be written.
  outcome.handled = true;
  const std::vector<Mapping> maps = ReadMaps(record.pid);
  // The registers at the moment of the fault, while faulting->regs says where the thread is now.
  // The dump and the exception stack use the former, the reporting stack the latter.
  const user_regs_struct fault = FaultRegisters(record, faulting->regs);
  const std::string program = ReadLink("/proc/" + std::to_string(record.pid) + "/exe");

  // crash.dmp first: the faulting thread first, with the fault's registers.
  CoreInput core;
  core.process = process.get();
  // Goes first because WriteCore gives the signal to thread 0. The loop below passes over the same
  // thread, or it would be in the dump twice.
  core.threads.push_back({faulting, fault});
  for (const ThreadState& t : process->threads()) {
    if (t.tid != record.tid) core.threads.push_back({&t, t.regs});
  }
  core.fault = record.info;
  core.maps = maps;
  core.program = program;
  core.command_line = CommandLine(record.pid);
  std::string dump_error;
  // dump_error serves both the callback and ReplaceFile, so a message from WriteCore is kept and
  // only an empty one is filled in.
  outcome.dump_written = ReplaceFile(
      options.run_dir / common::kCrashDumpFileName,
      [&](int fd) { return WriteCore(fd, core, &dump_error); }, &dump_error);
  if (!outcome.dump_written) {
    outcome.notes += dump_error + "\n";
    std::error_code ec;  // an older dump would describe an earlier fault
    std::filesystem::remove(options.run_dir / common::kCrashDumpFileName, ec);
  }

  // Then crash.txt.
  StackUnwinder unwinder(*process);
  const std::vector<Frame> except = unwinder.Unwind(record.tid, fault);
  // Starts from the present registers, so it shows how the thread came to be waiting for the
  // handler.
  const std::vector<Frame> reporting = unwinder.Unwind(record.tid, faulting->regs);
  const std::string except_text = StackUnwinder::Format(except);
  // A text recorded by the program itself takes precedence over the description of the signal. It
  // sits in a fixed-size array, so strnlen keeps the copy inside it even when no NUL is found.
  if (record.fatal_text[0] != '\0') {
    outcome.exception_text =
        std::string(record.fatal_text, strnlen(record.fatal_text, sizeof record.fatal_text));
    // The stack text is added without its first two characters. The test for empty is needed
    // because substr(2) throws on an empty string.
    outcome.exception_text += except_text.empty() ? "" : except_text.substr(2);
  } else {
    outcome.exception_text = SignalText(record, faulting->name, fault, maps);
  }
  // A reference, so the text built here is also what the caller gets back in the outcome.
  std::string& report = outcome.report;
  report = "ExceptionText：" + outcome.exception_text;
  report += "\r\nDbgCallStack：" + StackUnwinder::Format(reporting);
  report += "\r\nExceptCallStack：" + except_text;
  report += "\r\n\r\nProgram：" + program + " (build id " + record.build_id + "), process " +
            std::to_string(record.pid) + ", " + std::to_string(process->threads().size()) +
            " threads";
  report += "\r\nDump：" +
            (outcome.dump_written
                 ? (options.run_dir / common::kCrashDumpFileName).string() + " (ELF core: gdb " +
                       program + " " + (options.run_dir / common::kCrashDumpFileName).string() + ")"
                 : std::string("none"));
  // The kernel ends lines with a bare newline. A carriage return is put before each, to match the
  // line ends in the rest of the report.
  std::string maps_text = ReadMapsText(record.pid);
  std::string crlf_maps;
  for (char c : maps_text) {
    if (c == '\n') crlf_maps += '\r';
    crlf_maps += c;
  }
  report += "\r\nMaps：\r\n" + crlf_maps;
  std::string text_error;
  outcome.text_written = ReplaceFile(
      options.run_dir / common::kCrashTextFileName,
      [&](int fd) {
        const char* p = report.data();
        std::size_t left = report.size();
        // A write may take only part of the text, so the loop goes on from where it stopped.
        while (left > 0) {
          const ssize_t n = ::write(fd, p, left);
          if (n <= 0) return false;
          p += n;
          left -= static_cast<std::size_t>(n);
        }
        return true;
      },
      &text_error);
  if (!outcome.text_written) outcome.notes += text_error + "\n";

  // Told before the process goes, so its standard error and log keep the order.
  const std::string user_text = UserText(outcome, options);
  std::fprintf(stderr, "%s: 程序异常：%s\n", options.program.c_str(), user_text.c_str());
  std::fflush(stderr);
  // Only the exception text is logged; the file paths and notes go to standard error.
  WriteLog(options, outcome.exception_text);

  const char answer = common::kCrashHandled;
  // Sent after the files and messages are done and before the release, so the answer is already
  // waiting when the process runs again.
  const ssize_t sent = ::write(answer_fd, &answer, 1);
  (void)sent;
  process->Release();
  return outcome;
}

// Names only the files written for this fault, so the user is never sent to one that is missing.
// The notes end in a newline each, which is why the end is trimmed.
std::string UserText(const CrashOutcome& outcome, const HandlerOptions& options) {
  std::string text = outcome.exception_text;
  if (outcome.text_written) {
    text += "\n\n报告：" + (options.run_dir / common::kCrashTextFileName).string();
  }
  if (outcome.dump_written)
    text += "\n转储：" + (options.run_dir / common::kCrashDumpFileName).string();
  if (!outcome.notes.empty()) text += "\n\n" + outcome.notes;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace portlyn::crash
