#include "common/crash_capture.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "common/crash_record.h"
#include "common/crash_text.h"
#include "common/fatal_note.h"

extern char** environ;

namespace portlyn::common {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// How long the faulting thread waits for the handler to answer; the handler stops
// the process meanwhile, so this is spent only when the handler hangs.
constexpr int kHandlerWaitMs = 30000;
constexpr std::size_t kPathBytes = 4096;
constexpr std::size_t kAltStackBytes = 128 * 1024;
constexpr std::size_t kMapsBytes = 512 * 1024;
constexpr std::size_t kRawTextBytes = 64 * 1024;

// Everything the signal handler touches, set up at install; static storage, since
// the handler may not allocate.
struct CaptureState {
  std::atomic<bool> installed{false};
  int socket = -1;  // our end of the handler's socket; -1 without a handler
  char text_path[kPathBytes] = {};
  char dump_path[kPathBytes] = {};
  char build_id[80] = {};
  std::atomic<int> owner{0};  // the thread that reports; others wait for the end
  CrashRecord record;
  char maps[kMapsBytes] = {};
  char raw_text[kRawTextBytes] = {};
};

CaptureState& State() {
  static CaptureState state;
  return state;
}

pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Text built without allocating, cut at the buffer's end.
class RawText {
 public:
  RawText(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  RawText& Add(const char* text) {
    while (text != nullptr && *text != '\0' && length_ + 1 < capacity_)
      buffer_[length_++] = *text++;
    buffer_[length_] = '\0';
    return *this;
  }
  RawText& AddBytes(const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n && length_ + 1 < capacity_; ++i) buffer_[length_++] = bytes[i];
    buffer_[length_] = '\0';
    return *this;
  }
  RawText& Hex(std::uint64_t value) {
    char digits[19] = "0x";
    int n = 0;
    char reversed[16];
    do {
      reversed[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    for (int i = 0; i < n; ++i) digits[2 + i] = reversed[n - 1 - i];
    digits[2 + n] = '\0';
    return Add(digits);
  }
  RawText& Dec(std::int64_t value) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    std::uint64_t v =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
      digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (negative) digits[sizeof digits - 1 - n++] = '-';
    return AddBytes(digits + sizeof digits - n, static_cast<std::size_t>(n));
  }
  const char* data() const { return buffer_; }
  std::size_t size() const { return length_; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t length_ = 0;
};

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// --- the raw stack -----------------------------------------------------------------

struct FrameCollector {
  std::uint64_t* frames;
  std::size_t capacity;
  std::size_t count;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* arg) {
  auto* collector = static_cast<FrameCollector*>(arg);
  if (collector->count >= collector->capacity) return _URC_END_OF_STACK;
  const std::uint64_t pc = _Unwind_GetIP(context);
  if (pc == 0) return _URC_END_OF_STACK;
  collector->frames[collector->count++] = pc;
  return _URC_NO_REASON;
}

// The return addresses of the calling thread, through the signal frame. The
// unwinder finds frames through the loader's lock-free object lookup, so this is
// safe in the handler once it has run once (install warms it up).
std::size_t CollectFrames(std::uint64_t* frames, std::size_t capacity) {
  FrameCollector collector{frames, capacity, 0};
  _Unwind_Backtrace(&CollectFrame, &collector);
  return collector.count;
}

std::uint64_t ContextPc(const ucontext_t* context) {
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return context->uc_mcontext.pc;
#else
  (void)context;
  return 0;
#endif
}

// --- the raw report, written by the faulting process itself --------------------------

// Hex digits at p into *value; the position after them.
const char* ParseHex(const char* p, const char* end, std::uint64_t* value) {
  std::uint64_t v = 0;
  while (p < end) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      break;
    }
    v = v * 16 + static_cast<std::uint64_t>(d);
    ++p;
  }
  *value = v;
  return p;
}

// One frame: its address and, from the maps text, the file and the offset in it.
void AddRawFrame(RawText& out, std::size_t index, std::uint64_t pc, const char* maps,
                 std::size_t maps_size) {
  out.Add("\r\n#").Dec(static_cast<std::int64_t>(index)).Add(" ").Hex(pc);
  const char* end = maps + maps_size;
  for (const char* line = maps; line < end;) {
    const char* next = line;
    while (next < end && *next != '\n') ++next;
    std::uint64_t start = 0, stop = 0, offset = 0;
    const char* p = ParseHex(line, next, &start);
    if (p < next && *p == '-') p = ParseHex(p + 1, next, &stop);
    if (pc >= start && pc < stop) {
      // "start-stop perms offset dev inode path"
      int field = 1;
      while (p < next && field < 5) {
        while (p < next && *p == ' ') ++p;
        if (field == 2) ParseHex(p, next, &offset);
        while (p < next && *p != ' ') ++p;
        ++field;
      }
      while (p < next && *p == ' ') ++p;
      const char* name = p;
      for (const char* q = p; q < next; ++q) {
        if (*q == '/') name = q + 1;
      }
      out.Add(" ");
      out.AddBytes(name, static_cast<std::size_t>(next - name));
      out.Add("+").Hex(pc - start + offset);
      return;
    }
    line = next + 1;
  }
}

std::size_t ReadWholeFile(const char* path, char* buffer, std::size_t capacity) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t size = 0;
  while (size + 1 < capacity) {
    const ssize_t n = ::read(fd, buffer + size, capacity - 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer[size] = '\0';
  return size;
}

void AddSignalText(RawText& out, const CrashRecord& r) {
  out.Add(SignalName(r.signal)).Add(" (").Add(SignalDescription(r.signal)).Add(")");
  if (SignalHasAddress(r.signal, r.info.si_code)) {
    out.Add(" at ").Hex(reinterpret_cast<std::uintptr_t>(r.info.si_addr));
  }
  if (const char* code = SignalCodeName(r.signal, r.info.si_code)) out.Add(" (").Add(code).Add(")");
  out.Add(" on thread ").Dec(r.tid);
}

// crash.txt from the faulting process: the texts and the raw stacks as addresses
// with the file and offset each falls in, then the build id and the process's maps,
// so the addresses can be symbolised later. An older dump is removed: it would
// describe an earlier fault.
void WriteRawReport(CaptureState& s, const std::uint64_t* frames, std::size_t count,
                    std::size_t fault_frame) {
  const CrashRecord& r = s.record;
  const std::size_t maps_size = ReadWholeFile("/proc/self/maps", s.maps, sizeof s.maps);
  RawText out(s.raw_text, sizeof s.raw_text);
  out.Add("ExceptionText：");
  if (r.fatal_text[0] != '\0') {
    out.Add(r.fatal_text);
  } else {
    AddSignalText(out, r);
  }
  out.Add("\r\nDbgCallStack：");
  for (std::size_t i = 0; i < count; ++i) AddRawFrame(out, i, frames[i], s.maps, maps_size);
  out.Add("\r\nExceptCallStack：");
  for (std::size_t i = fault_frame; i < count; ++i) {
    AddRawFrame(out, i - fault_frame, frames[i], s.maps, maps_size);
  }
  out.Add("\r\n\r\n(raw report: the crash handler ")
      .Add(kCrashHandlerProgram.data())
      .Add(" did not answer)\r\nBuildId：")
      .Add(s.build_id)
      .Add("\r\nMaps：\r\n");
  ::unlink(s.dump_path);
  const int fd = ::open(s.text_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    WriteAll(fd, out.data(), out.size());
    WriteAll(fd, s.maps, maps_size);
    ::close(fd);
  }
  static constexpr char kNote[] = "程序异常：";
  WriteAll(STDERR_FILENO, kNote, sizeof kNote - 1);
  WriteAll(STDERR_FILENO, out.data(), out.size());
  WriteAll(STDERR_FILENO, "\n", 1);
}

// --- the signal handler ----------------------------------------------------------------

// Sends the record and waits for the handler's answer; false when there is no
// handler, it is gone, or it did not answer in time.
bool HandOver(CaptureState& s) {
  if (s.socket < 0) return false;
  // send, not write: a handler that is gone must not raise SIGPIPE here.
  const char* bytes = reinterpret_cast<const char*>(&s.record);
  for (std::size_t done = 0; done < sizeof s.record;) {
    const ssize_t n = ::send(s.socket, bytes + done, sizeof s.record - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  const std::int64_t deadline = NowMs() + kHandlerWaitMs;
  for (;;) {
    // The handler stops this process while it works: past the deadline, an answer
    // already there still counts.
    std::int64_t left = deadline - NowMs();
    if (left < 0) left = 0;
    pollfd p{s.socket, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char answer = 0;
    const ssize_t n = ::read(s.socket, &answer, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && answer == kCrashHandled;
  }
}

// The default action for the signal, taken as soon as the handler returns.
void ReRaise(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), CurrentThreadId(), sig);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  CaptureState& s = State();
  const pid_t tid = CurrentThreadId();
  int expected = 0;
  if (!s.owner.compare_exchange_strong(expected, tid)) {
    // A fault inside the report itself ends at once; a fault on another thread
    // waits for the reporting thread to end the process.
    if (expected != tid) {
      for (;;) ::pause();
    }
    ReRaise(sig);
    return;
  }
  CrashRecord& r = s.record;
  r.pid = ::getpid();
  r.tid = tid;
  r.signal = sig;
  if (info != nullptr) std::memcpy(&r.info, info, sizeof r.info);
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc != nullptr) {
    std::memcpy(&r.context, uc, sizeof r.context);
#if defined(__x86_64__)
    if (uc->uc_mcontext.fpregs != nullptr) {
      std::memcpy(r.fpregs, uc->uc_mcontext.fpregs, sizeof r.fpregs);
    }
#endif
    r.has_context = 1;
  }
  std::memcpy(r.build_id, s.build_id, sizeof r.build_id);
  if (const FatalNote* note = ReadFatalNote()) {
    r.fatal_code = note->code;
    std::memcpy(r.fatal_text, note->text, sizeof r.fatal_text);
  }
  static std::uint64_t frames[kCrashRawFrames];
  const std::size_t count = CollectFrames(frames, kCrashRawFrames);
  std::size_t fault_frame = 0;
  const std::uint64_t pc = uc != nullptr ? ContextPc(uc) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (frames[i] == pc) {
      fault_frame = i;
      break;
    }
  }
  r.frame_count = static_cast<std::uint32_t>(count - fault_frame);
  for (std::size_t i = fault_frame; i < count; ++i) r.frames[i - fault_frame] = frames[i];

  if (!HandOver(s)) WriteRawReport(s, frames, count, fault_frame);
  errno = saved_errno;
  ReRaise(sig);
}

// --- run-time fatal errors ------------------------------------------------------------

std::string Demangled(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && text != nullptr ? text : name;
  std::free(text);
  return result;
}

[[noreturn]] void OnTerminate() {
  int code = SIGABRT;
  std::string message = "std::terminate called without an active exception";
  if (std::exception_ptr current = std::current_exception()) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    const std::string type_name = type != nullptr ? Demangled(type->name()) : "unknown type";
    try {
      std::rethrow_exception(current);
    } catch (const std::system_error& e) {
      code = e.code().value();
      message = "未捕获的异常 " + type_name + ": " + e.what();
    } catch (const std::exception& e) {
      message = "未捕获的异常 " + type_name + ": " + e.what();
    } catch (...) {
      message = "未捕获的异常 " + type_name;
    }
  }
  NoteFatalError(code, FatalErrorText(code, message));
  std::abort();
}

// --- install ---------------------------------------------------------------------------

int NoteBuildId(dl_phdr_info* info, std::size_t, void* arg) {
  auto* out = static_cast<std::string*>(arg);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const char* name = p + sizeof(ElfW(Nhdr));
      const char* desc = name + ((nh->n_namesz + 3) & ~3u);
      if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        for (std::uint32_t k = 0; k < nh->n_descsz && k < 32; ++k) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(desc[k]));
          *out += hex;
        }
        return 1;
      }
      p = desc + ((nh->n_descsz + 3) & ~3u);
    }
  }
  return 1;  // the first object is the program itself
}

void CopyPath(char* to, const std::filesystem::path& path) {
  const std::string text = path.string();
  const std::size_t n = std::min(text.size(), kPathBytes - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

std::filesystem::path ProgramDirectory() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

// Starts the handler with its end of the socket as descriptor kCrashHandlerFd, in a
// process group of its own (a terminal's Ctrl+C is the client's, not the handler's)
// and with default signal handling. Our end, or -1.
int StartHandler(const CrashCaptureOptions& options, const std::filesystem::path& handler) {
  if (::access(handler.c_str(), X_OK) != 0) return -1;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  if (fds[1] == kCrashHandlerFd) {  // dup2 onto itself would keep close-on-exec
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, kCrashHandlerFd + 1);
    ::close(fds[1]);
    fds[1] = moved;
  }
  std::vector<std::string> args = {handler.string(),
                                   "--pid",
                                   std::to_string(::getpid()),
                                   "--run-dir",
                                   options.run_dir.string(),
                                   "--program",
                                   options.program};
  if (options.message_box) args.push_back("--box");
  if (!options.log_kind.empty()) {
    args.push_back("--log");
    args.push_back(options.log_kind);
    if (!options.log_dir.empty()) {
      args.push_back("--log-dir");
      args.push_back(options.log_dir.string());
    }
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kCrashHandlerFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, handler.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return -1;
  }
  // Where Yama restricts ptrace to ancestors, the handler (a child) is allowed here.
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
  return fds[0];
}

}  // namespace

void GiveThreadSignalStack() {
  struct AltStack {
    void* base = nullptr;
    std::size_t size = 0;
    ~AltStack() {
      if (base == nullptr) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
      ::munmap(base, size);
    }
  };
  thread_local AltStack stack;
  if (stack.base != nullptr) return;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = kAltStackBytes + page;  // one guard page below
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return;
  ::mprotect(base, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(base) + page;
  ss.ss_size = kAltStackBytes;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(base, size);
    return;
  }
  stack.base = base;
  stack.size = size;
}

CrashCaptureResult InstallCrashCapture(const CrashCaptureOptions& options) {
  CaptureState& s = State();
  if (s.installed.exchange(true)) return CrashCaptureResult::kInstalled;
  CopyPath(s.text_path, options.run_dir / kCrashTextFileName);
  CopyPath(s.dump_path, options.run_dir / kCrashDumpFileName);
  std::string build_id;
  ::dl_iterate_phdr(&NoteBuildId, &build_id);
  std::snprintf(s.build_id, sizeof s.build_id, "%s", build_id.c_str());

  // Warm the unwinder up: its first use may take locks and resolve symbols.
  std::uint64_t frames[4];
  CollectFrames(frames, 4);

  const std::filesystem::path handler =
      options.handler.empty() ? ProgramDirectory() / kCrashHandlerProgram : options.handler;
  s.socket = StartHandler(options, handler);

  GiveThreadSignalStack();
  struct sigaction action {};
  action.sa_sigaction = &OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
  std::set_terminate(&OnTerminate);
  return s.socket >= 0 ? CrashCaptureResult::kHandler : CrashCaptureResult::kRawOnly;
}

}  // namespace portlyn::common

// A failed assertion: noted with its text, then aborted into the capture. A
// definition in the program takes the place of the C library's.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept {
  char text[1024];
  std::snprintf(text, sizeof text, "%s:%u: %s: Assertion `%s' failed.", file, line, function,
                assertion);
  std::fprintf(stderr, "%s\n", text);
  portlyn::common::NoteFatalError(SIGABRT, portlyn::common::FatalErrorText(SIGABRT, text));
  std::abort();
}
