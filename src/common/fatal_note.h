// The text of a fatal error that the program itself reports just before it aborts
// (a broken thread contract, a failed assertion, an uncaught exception): the crash
// capture reads it when the abort arrives and reports it with the fault. Header
// only, so every module down to the socket kit may note an error. The first note of
// a process wins; NoteFatalError is async-signal-safe and may be called from any
// thread; ReadFatalNote is for the crash capture.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace portlyn::common {

inline constexpr std::size_t kFatalNoteBytes = 2048;

struct FatalNote {
  std::atomic<int> state{0};  // 0 empty, 1 being written, 2 written
  int code = 0;
  char text[kFatalNoteBytes] = {};
};

inline FatalNote& TheFatalNote() {
  static FatalNote note;  // constant-initialised: no guard, safe in a signal handler
  return note;
}

// Keeps code and text (cut to fit, always NUL-terminated) unless a note is kept.
inline void NoteFatalError(int code, std::string_view text) {
  FatalNote& note = TheFatalNote();
  int expected = 0;
  if (!note.state.compare_exchange_strong(expected, 1)) return;
  note.code = code;
  const std::size_t n = text.size() < kFatalNoteBytes - 1 ? text.size() : kFatalNoteBytes - 1;
  for (std::size_t i = 0; i < n; ++i) note.text[i] = text[i];
  note.text[n] = '\0';
  note.state.store(2, std::memory_order_release);
}

// The text of a run-time fatal error: "运行时出错!" with the error number and the
// message; the report adds the call stack of the code that raised it.
inline std::string FatalErrorText(int code, std::string_view message) {
  return "运行时出错!\r\n\r\n错误代码：" + std::to_string(code) + "\r\n\r\n错误信息：" +
         std::string(message) + "\r\n";
}

// The kept note, or null.
inline const FatalNote* ReadFatalNote() {
  const FatalNote& note = TheFatalNote();
  return note.state.load(std::memory_order_acquire) == 2 ? &note : nullptr;
}

}  // namespace portlyn::common
