// StackUnwinder: call stacks of a stopped process from a given register set,
// unwound through the call frame information of its modules (libdw) and named with
// function, source file and line where the modules carry debug information. The
// crash handler's one thread only; the process stays stopped while it is used.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crash/stopped_process.h"

struct Dwfl;

namespace portlyn::crash {

struct Frame {
  std::uint64_t pc = 0;
  std::string function;  // demangled; empty when unknown
  std::string file;      // source file; empty without debug information
  int line = 0;
  std::string module;  // the file the code is in
  std::uint64_t module_offset = 0;
};

class StackUnwinder {
 public:
  explicit StackUnwinder(const StoppedProcess& process);
  ~StackUnwinder();
  StackUnwinder(const StackUnwinder&) = delete;
  StackUnwinder& operator=(const StackUnwinder&) = delete;

  // The frames of thread tid starting from regs, innermost first, at most max.
  std::vector<Frame> Unwind(pid_t tid, const user_regs_struct& regs, std::size_t max = 64);
  // One frame for an address alone (a raw frame the process recorded itself).
  Frame Describe(std::uint64_t pc, bool return_address);

  // Lines "\r\n#N  0xPC in FUNCTION at FILE:LINE (MODULE)".
  static std::string Format(const std::vector<Frame>& frames);

  // For the libdw callbacks.
  const StoppedProcess& process() const { return process_; }
  pid_t current_tid() const { return current_tid_; }
  const user_regs_struct& current_regs() const { return current_regs_; }

 private:
  const StoppedProcess& process_;
  Dwfl* dwfl_ = nullptr;
  bool attached_ = false;
  pid_t current_tid_ = 0;
  user_regs_struct current_regs_{};
};

}  // namespace portlyn::crash
