// Writes an ELF core file of a stopped process, as the kernel would: a note segment
// (process, each thread's registers, the fault's signal information, the auxiliary
// vector and the mapped files) and one load segment per mapping, with the memory of
// anonymous and written mappings and the first page of each mapped file (so a
// debugger finds the modules); the rest of a file mapping stays in its file. Pages
// of zeros are left as holes. gdb and lldb open it with the program. One thread.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/user.h>

#include <string>
#include <vector>

#include "crash/process_maps.h"
#include "crash/stopped_process.h"

namespace portlyn::crash {

struct CoreThread {
  const ThreadState* state = nullptr;
  user_regs_struct regs{};  // the registers to record (the fault's for the faulting thread)
};

struct CoreInput {
  const StoppedProcess* process = nullptr;
  std::vector<CoreThread> threads;  // the faulting thread first: debuggers start with it
  siginfo_t fault{};                // the faulting thread's signal
  std::vector<Mapping> maps;
  std::string program;  // the executable's path
  std::string command_line;
};

// Writes the core to fd (at offset 0, a regular file). False on a write error.
bool WriteCore(int fd, const CoreInput& input, std::string* error);

}  // namespace portlyn::crash
