// ThrottledLog: log lines of one kind (a refused connection, a refused UDP source)
// written at most once per interval; what came in between is counted and named in
// the next line ("... and N more since"). Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/thread_annotations.h"
#include "server/log.h"

namespace portlyn::server {

class ThrottledLog {
 public:
  ThrottledLog(Logger& log, std::int64_t interval_ms) : log_(log), interval_ms_(interval_ms) {}

  // Writes the line now, or counts it when a line of this kind went out within
  // the interval. True when it was written.
  bool Write(std::string_view area, std::string_view kind, std::string_view text,
             std::int64_t now_ms);
  // Lines counted and not written so far, all kinds.
  std::uint64_t suppressed() const;

 private:
  struct Kind {
    std::int64_t last_ms = 0;
    std::uint64_t held = 0;
    bool written = false;
  };
  Logger& log_;
  const std::int64_t interval_ms_;
  mutable common::Mutex mutex_;
  std::unordered_map<std::string, Kind> kinds_ GUARDED_BY(mutex_);
  std::uint64_t suppressed_ GUARDED_BY(mutex_) = 0;
};

}  // namespace portlyn::server
