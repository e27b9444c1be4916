/*
 * Walks the stack of a stopped thread with libdwfl and turns code addresses into function, source
 * line and module. The constructor reports the process's modules and attaches a set of callbacks;
 * Unwind then stores the thread and its registers in the object, and libdwfl calls back for them
 * and for stack memory. OnFrame collects the frames through Describe, which also works alone for a
 * single address. Where attaching or unwinding fails, the result shrinks to one frame instead of
 * an error.
 */
#include "crash/stack_unwinder.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace portlyn::crash {
namespace {

char* g_debuginfo_path = nullptr;  // libdw's default search path

const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    dwfl_standard_find_debuginfo,
    nullptr,
    &g_debuginfo_path,
};

StackUnwinder* Self(void* arg) { return static_cast<StackUnwinder*>(arg); }

pid_t NextThread(Dwfl*, void* arg, void** thread_arg) {
  // Only the thread asked for is unwound: dwfl_getthread_frames uses GetThread.
  (void)arg;
  (void)thread_arg;
  return 0;
}

// What is put in thread_arg comes back as the arg of SetInitialRegisters, so the unwinder itself
// is passed on.
bool GetThread(Dwfl*, pid_t tid, void* arg, void** thread_arg) {
  *thread_arg = arg;
  return tid == Self(arg)->current_tid();
}

// A short read counts as a failure, so the walk does not go on with a half-filled word.
bool MemoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
  return Self(arg)->process().Read(address, result, sizeof *result) == sizeof *result;
}

// Runs once the thread is accepted and supplies the registers given to Unwind, not those the
// thread is stopped with; this is how a walk can begin at the fault and not in the signal handler.
bool SetInitialRegisters(Dwfl_Thread* thread, void* arg) {
  const user_regs_struct& r = Self(arg)->current_regs();
#if defined(__x86_64__)
  // DWARF numbering: rax rdx rcx rbx rsi rdi rbp rsp r8..r15, then the return column.
  const Dwarf_Word regs[17] = {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
                               r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
  return dwfl_thread_state_registers(thread, 0, 17, regs);
#elif defined(__aarch64__)
  // Numbers 0 to 30 are the general registers and 31 is sp. The pc has no place among these 32, so
  // it is set separately.
  Dwarf_Word regs[32];
  for (int i = 0; i < 31; ++i) regs[i] = r.regs[i];
  regs[31] = r.sp;
  if (!dwfl_thread_state_registers(thread, 0, 32, regs)) return false;
  dwfl_thread_state_register_pc(thread, r.pc);
  return true;
#endif
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {
    NextThread, GetThread, MemoryRead, SetInitialRegisters, nullptr, nullptr,
};

// A name that is not a mangled C++ one, such as a C function's, makes the demangler fail and is
// returned unchanged. The demangler's buffer comes from malloc, hence the free.
std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && text != nullptr ? text : name;
  std::free(text);
  return result;
}

struct FrameWalk {
  StackUnwinder* unwinder;
  std::vector<Frame>* frames;
  std::size_t max;
};

int OnFrame(Dwfl_Frame* state, void* arg) {
  auto* walk = static_cast<FrameWalk*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(state, &pc, &activation)) return DWARF_CB_ABORT;
  // In an activation frame (the first, or one a signal interrupted) pc is the instruction itself;
  // elsewhere it is a return address, which Describe has to look up one byte earlier.
  walk->frames->push_back(walk->unwinder->Describe(pc, !activation));
  return walk->frames->size() >= walk->max ? DWARF_CB_ABORT : DWARF_CB_OK;
}

}  // namespace

StackUnwinder::StackUnwinder(const StoppedProcess& process) : process_(process) {
  dwfl_ = dwfl_begin(&kCallbacks);
  if (dwfl_ == nullptr) return;
  dwfl_report_begin(dwfl_);
  dwfl_linux_proc_report(dwfl_, process_.pid());
  dwfl_report_end(dwfl_, nullptr, nullptr);
  // The modules must be reported first, because libdwfl takes the machine type from them when no
  // ELF file is given. It keeps the pointer to this object, which therefore must stay at its
  // address.
  attached_ = dwfl_attach_state(dwfl_, nullptr, process_.pid(), &kThreadCallbacks, this);
}

StackUnwinder::~StackUnwinder() {
  if (dwfl_ != nullptr) dwfl_end(dwfl_);
}

std::vector<Frame> StackUnwinder::Unwind(pid_t tid, const user_regs_struct& regs, std::size_t max) {
  std::vector<Frame> frames;
  // Both must be set before dwfl_getthread_frames, whose callbacks read them. A walk that breaks
  // off keeps the frames found so far.
  current_tid_ = tid;
  current_regs_ = regs;
  if (attached_) {
    FrameWalk walk{this, &frames, max};
    dwfl_getthread_frames(dwfl_, tid, &OnFrame, &walk);
  }
  if (frames.empty()) {  // no unwinding information: at least the place of the fault
#if defined(__x86_64__)
    frames.push_back(Describe(regs.rip, false));
#elif defined(__aarch64__)
    frames.push_back(Describe(regs.pc, false));
#endif
  }
  return frames;
}

// Fills in as much as is known and leaves the rest empty; pc is set in any case. For a return
// address 0x401005 the lookup uses 0x401004, since a call at the very end of a function would
// otherwise be named after the next one, while pc and module_offset keep the 0x401005.
Frame StackUnwinder::Describe(std::uint64_t pc, bool return_address) {
  Frame f;
  f.pc = pc;
  if (dwfl_ == nullptr) return f;
  // A return address points after the call: look up the call itself.
  const Dwarf_Addr at = return_address && pc > 0 ? pc - 1 : pc;
  Dwfl_Module* module = dwfl_addrmodule(dwfl_, at);
  if (module == nullptr) return f;
  Dwarf_Addr start = 0;
  const char* main_file = nullptr;
  const char* name =
      dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, &main_file, nullptr);
  f.module = main_file != nullptr ? main_file : name != nullptr ? name : "";
  f.module_offset = pc - start;
  GElf_Off offset = 0;
  GElf_Sym sym;
  f.function = Demangle(dwfl_module_addrinfo(module, at, &offset, &sym, nullptr, nullptr, nullptr));
  if (Dwfl_Line* line = dwfl_module_getsrc(module, at)) {
    int lineno = 0;
    if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
      f.file = file;
      f.line = lineno;
    }
  }
  return f;
}

std::string StackUnwinder::Format(const std::vector<Frame>& frames) {
  std::string text;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    char head[64];
    std::snprintf(head, sizeof head, "\r\n#%zu  0x%016" PRIx64 " in ", i, f.pc);
    text += head;
    text += f.function.empty() ? "??" : f.function;
    if (!f.file.empty()) text += " at " + f.file + ":" + std::to_string(f.line);
    if (!f.module.empty()) {
      char offset[32];
      std::snprintf(offset, sizeof offset, "+0x%" PRIx64, f.module_offset);
      text += " (" + f.module.substr(f.module.find_last_of('/') + 1) + offset + ")";
    }
  }
  return text;
}

}  // namespace portlyn::crash
