// What a faulting process hands to its crash handler (portlyn-crash) over the
// socket the two share: one CrashRecord, written from the signal handler, and
// answered by the handler with one kCrashHandled byte once it has stopped the
// process, written the files and is about to let it go. Plain bytes of one build:
// both ends are built from the same tree and installed side by side.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "common/fatal_note.h"

namespace portlyn::common {

inline constexpr std::uint32_t kCrashRecordMagic = 0x504c4352;  // "PLCR"
inline constexpr std::uint32_t kCrashRecordVersion = 1;
inline constexpr char kCrashHandled = 'D';
inline constexpr std::size_t kCrashRawFrames = 64;
// The descriptor of the handler's end of the socket, in the handler.
inline constexpr int kCrashHandlerFd = 3;

struct CrashRecord {
  std::uint32_t magic = kCrashRecordMagic;
  std::uint32_t version = kCrashRecordVersion;
  std::uint32_t size = sizeof(CrashRecord);
  std::int32_t pid = 0;
  std::int32_t tid = 0;  // the faulting thread
  std::int32_t signal = 0;
  siginfo_t info{};
  std::uint8_t has_context = 0;  // context and fpregs hold the signal's machine state
  ucontext_t context{};
#if defined(__x86_64__)
  std::uint8_t fpregs[512] = {};  // the FXSAVE area the context points to
#endif
  // The fatal error the process noted before it aborted (empty when none).
  std::int32_t fatal_code = 0;
  char fatal_text[kFatalNoteBytes] = {};
  char build_id[80] = {};  // of the program, hex
  // Return addresses as the faulting process unwound them itself.
  std::uint32_t frame_count = 0;
  std::uint64_t frames[kCrashRawFrames] = {};
};

}  // namespace portlyn::common
