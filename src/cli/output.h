// The CLI's standard output: whole lines from any thread, never interleaved, each
// flushed at once so that scripts see it as it happens.
#pragma once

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
  explicit Output(std::FILE* out) : out_(out) {}
  // kind, then each field escaped; the last field may hold spaces.
  void Line(std::string_view kind, const std::vector<std::string>& fields = {});
  // A line as it stands (answers build their own).
  void Raw(std::string_view line);
  // Several lines as they stand, together and flushed once.
  void RawLines(const std::vector<std::string>& lines);
  // What Line prints, without its line break.
  static std::string Format(std::string_view kind, const std::vector<std::string>& fields);

 private:
  common::Mutex mutex_;
  std::FILE* out_ GUARDED_BY(mutex_);  // used by one writer at a time, whole lines
};

}  // namespace portlyn::cli
