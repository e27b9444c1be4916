// The CLI's standard output: whole lines from any thread, never interleaved, each
// flushed at once so that scripts see it as it happens. On a pipe or a socket the
// writes never block: what the reader has not taken yet waits in a bounded buffer
// (the oldest lines give way, with a line saying how much) that the main loop writes
// out when the descriptor takes more, so a reader that stops reading cannot stop the
// client, nor its quit on a signal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_annotations.h"

namespace portlyn::cli {

// Escapes \ CR LF and tab as \\ \r \n \t; in a field that is not the last of its
// line also a space, as \s.
std::string Escape(std::string_view text, bool last_field);
// Compact JSON as a person reads it: the escaped slashes ("\/") of the wire form
// become plain ones; every other escape stays.
std::string ReadableJson(std::string_view json);

class Output {
 public:
  explicit Output(std::FILE* out);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // kind, then each field escaped; the last field may hold spaces.
  void Line(std::string_view kind, const std::vector<std::string>& fields = {});
  // A line as it stands (answers build their own).
  void Raw(std::string_view line);
  // Several lines as they stand, together and flushed once.
  void RawLines(const std::vector<std::string>& lines);
  // What Line prints, without its line break.
  static std::string Format(std::string_view kind, const std::vector<std::string>& fields);

  // The descriptor written without blocking, or -1 (a terminal, a file, a memory
  // stream: written as it comes).
  int nonblocking_fd() const { return fd_; }
  // Lines wait for the reader; Drain writes what the descriptor takes now.
  bool Pending() const { return PendingBytes() > 0; }
  std::size_t PendingBytes() const;
  void Drain();
  // Writes what waits for at most the time (the way out).
  void Finish(int timeout_ms);

  // The most bytes that wait for a reader.
  static constexpr std::size_t kMaxPending = 4u << 20;

 private:
  void Write(std::string_view text) REQUIRES(mutex_);
  void DrainLocked() REQUIRES(mutex_);

  mutable common::Mutex mutex_;
  std::FILE* out_ GUARDED_BY(mutex_);  // used by one writer at a time, whole lines
  int fd_ = -1;
  int restore_flags_ = -1;
  std::string pending_ GUARDED_BY(mutex_);
  std::uint64_t lost_ GUARDED_BY(mutex_) = 0;
};

}  // namespace portlyn::cli
