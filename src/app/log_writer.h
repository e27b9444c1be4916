// Status lines and log files: producers on any thread build a timestamped line and
// queue it on the LogQueue; the queue's one drain thread appends it to the day's file
// under logs/ and to a log box of the UI model, so lines of a file keep queue order.
// The drain thread keeps the files it writes open (a few at a time), so a process
// out of descriptors still writes its log. A line the disk does not take (full, no
// descriptor) waits in memory, up to kMaxHeldLogBytes, and goes out before the next
// line once the disk takes it again; beyond that the oldest waiting lines are given
// up and a line saying how many takes their place. A line whose file can never be
// made (not a full disk) goes to the client's own log with a note instead.
// A line whose text (all but its time) repeats the last one of its file within the
// repeat interval is counted instead of written; once the interval ends (a timer of
// the writer's own queues the moment) or a different line comes, one line says how
// many there were. The logs folder keeps within its budget: past it, files of
// earlier days are removed, oldest first; when today's files alone fill it, the
// file being written gets a note and no further line today.
// Owned by the Client; every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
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
inline constexpr std::chrono::milliseconds kDefaultRepeatInterval{10000};
inline constexpr std::uint64_t kDefaultLogBudgetBytes = 200ull << 20;
// The text of the line that follows repeats: "上一行又重复了 N 次".
inline constexpr std::string_view kRepeatPrefix = "上一行又重复了 ";
inline constexpr std::string_view kRepeatSuffix = " 次";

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
  // How long repeats of a line are counted before their summary line.
  void SetRepeatInterval(std::chrono::milliseconds interval) { repeat_interval_ = interval; }
  // The most bytes the logs folder holds (0: no bound).
  void SetDirectoryBudget(std::uint64_t bytes) { budget_ = bytes; }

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
  // Lines not written because their file reached the folder's budget.
  std::uint64_t capped_lines() const { return capped_lines_; }

 private:
  struct OpenFile {
    std::string name;
    int fd = -1;
  };
  struct HeldLine {
    std::string file;
    std::string bytes;  // what is still to be written
  };
  struct Repeat {
    std::string key;  // the line without its time
    int row = -1;
    std::uint64_t count = 0;
    std::chrono::steady_clock::time_point until;
  };
  void LineDone();
  void Enqueue(const std::string& payload);
  // Drain thread: a line to its file (after any waiting ones).
  void WriteLine(const std::string& file, const std::string& line);
  // True when the line repeats its file's last one and is only counted.
  bool Repeated(const std::string& file, const std::string& line, int row);
  // The summaries of repeats whose interval ended (all of them with all).
  void WriteSummaries(bool all);
  void WriteSummary(const std::string& file, const Repeat& r);
  // False when the folder's budget leaves no room for n more bytes of the file.
  bool WithinBudget(const std::string& file, std::size_t n);
  std::uint64_t FolderBytes() const;
  void RemoveEarlierDays(const std::string& today, std::uint64_t target);
  // The timer that queues the end of an interval.
  void ArmTimer(std::chrono::steady_clock::time_point due);
  void StopTimer();
  void TimerLoop();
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
  std::atomic<std::chrono::milliseconds> repeat_interval_{kDefaultRepeatInterval};
  std::atomic<std::uint64_t> budget_{kDefaultLogBudgetBytes};
  std::atomic<std::uint64_t> capped_lines_{0};
  common::Mutex queue_mutex_;  // against detaching during a post
  common::WorkQueue* queue_ GUARDED_BY(queue_mutex_) = nullptr;
  common::Mutex flush_mutex_;
  common::CondVar flushed_;
  std::uint64_t queued_ GUARDED_BY(flush_mutex_) = 0;
  std::uint64_t done_ GUARDED_BY(flush_mutex_) = 0;

  common::Mutex timer_mutex_;
  common::CondVar timer_cv_;
  std::optional<std::chrono::steady_clock::time_point> due_ GUARDED_BY(timer_mutex_);
  bool timer_stop_ GUARDED_BY(timer_mutex_) = false;
  std::thread timer_ GUARDED_BY(timer_mutex_);

  // The queue's drain thread (bound by its first line, released by SetQueue).
  common::ThreadChecker drain_thread_;
  std::vector<OpenFile> files_;            // drain thread; most recently used last
  std::map<std::string, Repeat> repeats_;  // drain thread, by file
  std::set<std::string> capped_;           // drain thread: files full for today
  std::string budget_day_;                 // drain thread
  bool folder_counted_ = false;            // drain thread
  std::uint64_t folder_bytes_ = 0;         // drain thread
  mutable common::Mutex held_mutex_;
  std::deque<HeldLine> held_ GUARDED_BY(held_mutex_);
  std::size_t held_bytes_ GUARDED_BY(held_mutex_) = 0;
  std::uint64_t lost_ GUARDED_BY(held_mutex_) = 0;  // given up since the last note
  std::uint64_t lost_total_ GUARDED_BY(held_mutex_) = 0;
};

}  // namespace portlyn::app
