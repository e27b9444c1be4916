/*
 * Builds each line before taking the lock, so formatting holds up no other thread, then gives it
 * to the sink or writes and flushes it.
 */
#include "server/log.h"

#include <cstdio>

#include "server/text_util.h"

namespace portlyn::server {

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::Write(std::string_view area, std::string_view text) {
  std::string line = NowDateTimeText();
  line += " [";
  line += area;
  line += "] ";
  line += text;
  common::MutexLock lock(mutex_);
  if (sink_) {
    sink_(line);
  } else {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace portlyn::server
