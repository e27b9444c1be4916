/*
 * Decides under one mutex whether a line goes out, from a per-kind record of the last written time
 * and the count held since.
 */
#include "server/throttled_log.h"

namespace portlyn::server {

bool ThrottledLog::Write(std::string_view area, std::string_view kind, std::string_view text,
                         std::int64_t now_ms) {
  std::uint64_t held = 0;
  {
    common::MutexLock lock(mutex_);
    Kind& k = kinds_[std::string(kind)];
    // Without written, a first line at a now_ms below the interval would be held.
    if (k.written && now_ms - k.last_ms < interval_ms_) {
      ++k.held;
      ++suppressed_;
      return false;
    }
    held = k.held;
    k = {now_ms, 0, true};
  }
  std::string line(text);
  if (held > 0) line += " (and " + std::to_string(held) + " more like it since the last such line)";
  log_.Write(area, line);
  return true;
}

std::uint64_t ThrottledLog::suppressed() const {
  common::MutexLock lock(mutex_);
  return suppressed_;
}

}  // namespace portlyn::server
