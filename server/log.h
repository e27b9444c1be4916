// Logger: the service's one log, a line per event with date, time and area.
// Lines go to a sink (standard output by default, a test's collector otherwise).
// Any thread; the sink is called under the logger's lock, one line at a time.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/thread_annotations.h"

namespace portlyn::server {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // An empty sink writes to standard output.
  explicit Logger(Sink sink = {});
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes "yyyy-MM-dd hh:mm:ss [area] text".
  void Write(std::string_view area, std::string_view text);

 private:
  common::Mutex mutex_;
  Sink sink_ GUARDED_BY(mutex_);
};

}  // namespace portlyn::server
