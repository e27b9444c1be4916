// NoticeQueue: the notices and messages waiting for a front end that shows one box at
// a time. A text like one already waiting (or the one open) is not queued again but
// counted; past its bound the oldest merely informational entry gives way, and the
// number given up is told once the queue has run dry. Entries that end the client or
// offer something (an update, a payment page) never give way. Not thread-safe: the
// front end's UI thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace portlyn::app {

struct QueuedNotice {
  std::string text;
  int style = 0;              // the kNotice* options; 0 for a plain message
  std::string version_info;   // with the update offer
  bool notice = true;         // answered with CloseNotice (false: a plain message)
  std::uint64_t repeats = 1;  // this text arrived so often
};

class NoticeQueue {
 public:
  explicit NoticeQueue(std::size_t bound = 32) : bound_(bound) {}

  void Push(QueuedNotice notice);
  // The next box to show (its text carrying the count of repeats), now open; nullopt
  // when nothing waits. The summary of what was given up comes last.
  std::optional<QueuedNotice> Next();
  // The open box was closed.
  void Closed() { open_.reset(); }

  std::size_t waiting() const { return waiting_.size(); }
  std::uint64_t given_up() const { return given_up_; }

 private:
  static bool Same(const QueuedNotice& a, const QueuedNotice& b);

  const std::size_t bound_;
  std::deque<QueuedNotice> waiting_;
  std::optional<QueuedNotice> open_;
  std::uint64_t given_up_ = 0;
};

// The text a box shows for a notice that arrived n times.
std::string WithRepeats(const std::string& text, std::uint64_t repeats);

}  // namespace portlyn::app
