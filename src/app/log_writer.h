// Status lines and log files: producers on any thread build a timestamped line and
// queue it on the LogQueue; the queue's one drain thread appends it to the day's file
// under logs/ and to a log box of the UI model, so lines of a file keep queue order.
// The drain thread keeps the files it writes open (a few at a time), so a process
// out of descriptors still writes its log. A line the disk does not take (full, no
// descriptor) waits in memory, up to kMaxHeldLogBytes, and goes out before the next
// line once the disk takes it again; beyond that the oldest waiting lines are given
// up and a line saying how many takes their place. A line whose file can never be
// made (not a full disk) goes to the client's own log with a note instead.
// Owned by the Client; every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui_model.h"
#include "common/thread_annotations.h"
#include "common/work_queue.h"

namespace portlyn::app {

inline constexpr std::string_view kClientLogSource = "Portlyn_Client";
inline constexpr std::string_view kLogFolder = "logs";
inline constexpr std::string_view kLogQueuePrefix = "logdl_";
inline constexpr std::string_view kDatePattern = "yyyy-MM-dd ";
inline constexpr std::string_view kTimePattern = "hh:mm:ss";
inline constexpr std::size_t kMaxHeldLogBytes = 4u << 20;
inline constexpr std::size_t kMaxOpenLogFiles = 16;
inline constexpr std::size_t kMaxLogSourceBytes = 180;

// Local date and time by patterns (yyyy yy MM M dd d for the date; hh HH h H mm m
// ss s for the time, hours always 24-hour); a part whose pattern is shorter than 3
// characters is left out. Empty when the time cannot be converted.
std::string FormatDateTime(std::time_t time, std::string_view date_pattern,
                           std::string_view time_pattern);
// Seconds since the Unix epoch as 10 digits, or with the milliseconds as 13 digits.
std::string EpochText(bool seconds_only);
// date and time + "   -   " + name + "   -   " + text.
std::string BuildLogLine(std::time_t time, std::string_view name, std::string_view text);
// "【" + source + "】" + yyyy-MM-dd + ".log"; a "/" in source becomes "_". A source
// longer than kMaxLogSourceBytes is cut at a character boundary and ends in "~" and
// eight hex digits of a hash of the whole source, so every name fits the file system.
std::string LogFileName(std::string_view source, std::time_t time);
// The text with every control character written out ("\r", "\n", "\t", "\xNN"),
// so that outside text cannot start a line of its own.
std::string EscapeControls(std::string_view text);

class LogWriter {
 public:
  // row_of(source): position of the first mapping row named source, -1 when none.
  using RowLookup = std::function<int(std::string_view source)>;

  LogWriter(std::filesystem::path run_dir, UiModel& model);
  ~LogWriter();  // closes the files

  // Set during start-up, before any producer runs.
  void SetRowLookup(RowLookup row_of);
  // The LogQueue; null detaches it (lines are then dropped).
  void SetQueue(common::WorkQueue* queue);
  void SetPersist(bool on) { persist_ = on; }
  bool persist() const { return persist_; }

  // WriteLogLine("SYSTEM", "Portlyn_Client", "[" + id + "] " + text).
  void WriteStatusLine(std::uint64_t connection_id, std::string_view text);
  // Nothing (true) while the switch is off; false for an empty text.
  bool WriteLogLine(std::string_view name, std::string_view source, std::string_view text);
  // Queues a finished line whatever the switch says (the form of DEBUG lines).
  void QueueLogLine(std::string_view line, std::string_view source);
  // The LogQueue handler, on its drain thread.
  void StoreLogLine(const std::string& payload);
  // index 0..8 is box index+1, anything else box 10.
  void AppendToLogBox(int index, std::string_view line, bool replace);

  enum class OpenLogResult { kOpened, kLoggingOff, kNoFileToday };
  // The open-log command of the detail view: tells the user or hands the day's file
  // of source to the front end.
  OpenLogResult OpenLog(std::string_view source);

  // Waits until every line queued so far has been handled or the deadline passes.
  bool Flush(std::chrono::milliseconds deadline);

  std::filesystem::path log_dir() const { return run_dir_ / kLogFolder; }
  // Lines waiting for the disk, and lines given up for good; for diagnostics.
  std::size_t held_lines() const;
  std::uint64_t lost_lines() const;

 private:
  struct OpenFile {
    std::string name;
    int fd = -1;
  };
  struct HeldLine {
    std::string file;
    std::string bytes;  // what is still to be written
  };
  void LineDone();
  // Drain thread only (StoreLogLine checks it once per line).
  int FileFor(const std::string& name);
  void CloseFile(const std::string& name);
  // Writes bytes to the file; false (and the unwritten rest in *rest) when the disk
  // did not take all of it.
  bool Append(const std::string& file, std::string_view bytes, std::string* rest);
  // The waiting lines in order; false while the disk still refuses the first.
  bool WriteHeld();
  void Hold(std::string file, std::string bytes);

  const std::filesystem::path run_dir_;
  UiModel& model_;
  RowLookup row_of_;
  std::atomic<bool> persist_{true};
  std::mutex queue_mutex_;  // guards queue_ against detaching during a post
  common::WorkQueue* queue_ = nullptr;
  std::mutex flush_mutex_;
  std::condition_variable flushed_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;

  // The queue's drain thread (bound by its first line, released by SetQueue).
  common::ThreadChecker drain_thread_;
  std::vector<OpenFile> files_;  // drain thread; most recently used last
  mutable std::mutex held_mutex_;
  std::deque<HeldLine> held_;
  std::size_t held_bytes_ = 0;
  std::uint64_t lost_ = 0;  // given up since the last note
  std::uint64_t lost_total_ = 0;
};

}  // namespace portlyn::app
