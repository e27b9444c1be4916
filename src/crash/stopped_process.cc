/*
 * Holds the threads of another process still through ptrace, so that their registers and memory
 * can be read as one consistent picture. Stop seizes the threads, opens the process's memory file
 * and only then reads names and registers; Read serves memory from that file until Release.
 * Release detaches the threads and hands back a signal that a stop intercepted. ptrace ties a
 * traced thread to the thread that seized it, so all of this belongs on one thread.
 */
#include "crash/stopped_process.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace portlyn::crash {
namespace {

// The digit test skips "." and "..". An unreadable directory gives an empty list, which Stop takes
// as nothing new.
std::vector<pid_t> ListThreads(pid_t pid) {
  std::vector<pid_t> tids;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return tids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::string ThreadName(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The kernel writes back in iov_len how much it filled in, so a register set of another size than
// T is reported as a failure.
template <typename T>
bool GetRegSet(pid_t tid, int type, T* out) {
  iovec iov{out, sizeof *out};
  return ::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(static_cast<long>(type)), &iov) ==
             0 &&
         iov.iov_len == sizeof *out;
}

}  // namespace

// Threads already held are skipped by Find, and the rounds end when one adds nothing, at the
// latest after 64. On failure the half-built object goes out of scope and its destructor lets go
// of what was seized.
std::unique_ptr<StoppedProcess> StoppedProcess::Stop(pid_t pid, std::string* error) {
  std::unique_ptr<StoppedProcess> process(new StoppedProcess(pid));
  // A thread not yet stopped may start another: list again until nothing is new.
  for (int round = 0; round < 64; ++round) {
    bool added = false;
    for (pid_t tid : ListThreads(pid)) {
      if (process->Find(tid) != nullptr) continue;
      // Cleared so that the test below sees only this attempt's error. ESRCH means that this one
      // thread has ended, which is no reason to give up on the process; another error before the
      // first thread is held is.
      errno = 0;
      if (process->StopThread(tid)) {
        added = true;
      } else if (process->threads_.empty() && errno != ESRCH) {
        *error = "cannot trace process " + std::to_string(pid) + ": " + std::strerror(errno);
        return nullptr;
      }
    }
    if (!added) break;
  }
  if (process->threads_.empty()) {
    *error = "process " + std::to_string(pid) + " has no thread to stop";
    return nullptr;
  }
  process->mem_fd_ =
      ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  for (ThreadState& t : process->threads_) {
    t.name = ThreadName(pid, t.tid);
    GetRegSet(t.tid, NT_PRSTATUS, &t.regs);
    t.has_fpregs = GetRegSet(t.tid, NT_PRFPREG, &t.fpregs);
  }
  return process;
}

// PTRACE_SEIZE attaches without stopping, and PTRACE_INTERRUPT then asks for the stop without
// sending a SIGSTOP that the program could notice later. The thread is listed only once waitpid
// has confirmed the stop.
bool StoppedProcess::StopThread(pid_t tid) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return false;
  }
  ThreadState t;
  t.tid = tid;
  for (;;) {
    int status = 0;
    // __WALL is needed because a thread made by clone is not reported to a plain waitpid.
    const pid_t got = ::waitpid(tid, &status, __WALL);
    if (got < 0 && errno == EINTR) continue;
    if (got != tid || !WIFSTOPPED(status)) {
      errno = ESRCH;  // the thread ended meanwhile
      return false;
    }
    // An interrupt stop, or a stop on a signal that is given back at release.
    if ((status >> 16) != PTRACE_EVENT_STOP && WSTOPSIG(status) != SIGTRAP) {
      t.pending_signal = WSTOPSIG(status);
    }
    break;
  }
  threads_.push_back(std::move(t));
  return true;
}

const ThreadState* StoppedProcess::Find(pid_t tid) const {
  for (const ThreadState& t : threads_) {
    if (t.tid == tid) return &t;
  }
  return nullptr;
}

// The file offset is the address itself, so addresses that off_t cannot hold are refused. At
// unmapped memory the loop stops and the count is short; a caller that needs the whole range must
// compare it with size.
std::size_t StoppedProcess::Read(std::uint64_t address, void* buffer, std::size_t size) const {
  if (mem_fd_ < 0 || address > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(mem_fd_, static_cast<char*>(buffer) + done, size - done,
                              static_cast<off_t>(address + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// A pending_signal of 0 delivers nothing. The list and the descriptor are reset, so the destructor
// has nothing left to do after an explicit call.
void StoppedProcess::Release() {
  for (const ThreadState& t : threads_) {
    ::ptrace(PTRACE_DETACH, t.tid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(t.pending_signal)));
  }
  threads_.clear();
  if (mem_fd_ >= 0) ::close(mem_fd_);
  mem_fd_ = -1;
}

StoppedProcess::~StoppedProcess() { Release(); }

}  // namespace portlyn::crash
