// StoppedProcess: every thread of a crashed process held in a ptrace stop, with
// its registers, until Release (or the destructor) lets them all go. The crash
// handler's one thread only.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <memory>
#include <string>
#include <vector>

namespace portlyn::crash {

struct ThreadState {
  pid_t tid = 0;
  std::string name;  // /proc/PID/task/TID/comm
  user_regs_struct regs{};
#if defined(__x86_64__)
  user_fpregs_struct fpregs{};
#elif defined(__aarch64__)
  user_fpsimd_struct fpregs{};
#endif
  bool has_fpregs = false;
  int pending_signal = 0;  // a signal the stop took, given back at release
};

class StoppedProcess {
 public:
  // Seizes and stops every thread (again until no new one appears); null when the
  // process cannot be traced (gone, not ours, not dumpable).
  static std::unique_ptr<StoppedProcess> Stop(pid_t pid, std::string* error);
  ~StoppedProcess();
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::vector<ThreadState>& threads() const { return threads_; }
  const ThreadState* Find(pid_t tid) const;
  // Reads memory of the process; the number of bytes read.
  std::size_t Read(std::uint64_t address, void* buffer, std::size_t size) const;
  int mem_fd() const { return mem_fd_; }
  // Lets every thread run again.
  void Release();

 private:
  explicit StoppedProcess(pid_t pid) : pid_(pid) {}
  bool StopThread(pid_t tid);

  pid_t pid_;
  int mem_fd_ = -1;
  std::vector<ThreadState> threads_;
};

}  // namespace portlyn::crash
