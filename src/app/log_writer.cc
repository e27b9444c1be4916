/*
 * Turns log lines into daily files, one per source, and into the text boxes of the UI model.
 * QueueLogLine packs file name, escaped line and box row into a JSON job; StoreLogLine takes it on
 * the drain thread, swallows repeats and hands the rest to WriteLine and AppendToLogBox. Lines the
 * disk refuses wait in held_ and go out before newer ones. The timer thread only enqueues a job,
 * so open files, repeats and budget counts are touched on the drain thread, and by the destructor
 * once the queue has stopped.
 */
#include "app/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/json_doc.h"
#include "common/keyed_store.h"
#include "common/text_codec.h"

namespace portlyn::app {
namespace {

constexpr std::string_view kSeparator = "   -   ";
constexpr std::string_view kBoxLineBreak = "\r\n";

// width is a minimum, filled with zeros: 7 in width 2 gives "07", while 12 in width 1 stays "12".
void AppendNumber(std::string* out, int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  *out += buf;
}

// Expands the pattern letters of one part; every other character stands for itself.
std::string ExpandPattern(std::string_view pattern, const std::tm& tm) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    // A run of one letter is a single field, and its length picks the form: in March "M" gives "3"
    // and "MM" gives "03".
    std::size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    switch (c) {
      case 'y':
        // For 2005, "yyyy" gives "2005", "yy" gives "05" and "y" gives "5".
        if (run >= 4)
          AppendNumber(&out, tm.tm_year + 1900, 4);
        else
          AppendNumber(&out, (tm.tm_year + 1900) % 100, run >= 2 ? 2 : 1);
        break;
      case 'M':
        AppendNumber(&out, tm.tm_mon + 1, run >= 2 ? 2 : 1);
        break;
      case 'd':
        AppendNumber(&out, tm.tm_mday, run >= 2 ? 2 : 1);
        break;
      case 'h':
      case 'H':
        AppendNumber(&out, tm.tm_hour, run >= 2 ? 2 : 1);
        break;  // 24-hour always
      case 'm':
        AppendNumber(&out, tm.tm_min, run >= 2 ? 2 : 1);
        break;
      case 's':
        AppendNumber(&out, tm.tm_sec, run >= 2 ? 2 : 1);
        break;
      default:
        out.append(run, c);
        break;
    }
    i += run;
  }
  return out;
}

// Writes what it can; the number of bytes written.
std::size_t WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Errors after which the same open may succeed later: a full disk or quota, no
// descriptor, an interrupted or failing device.
bool Transient(int error) {
  // Append holds a line back for another try on these errors; on others it sends the line to the
  // client's own log.
  return error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE ||
         error == EINTR || error == EIO || error == EAGAIN || error == ENOMEM || error == EFBIG;
}

}  // namespace

std::string FormatDateTime(std::time_t time, std::string_view date_pattern,
                           std::string_view time_pattern) {
  std::tm tm{};
  if (::localtime_r(&time, &tm) == nullptr) return std::string();
  std::string out;
  // A pattern under three characters counts as absent; LogFileName passes "" to get the date
  // alone.
  if (date_pattern.size() >= 3) out += ExpandPattern(date_pattern, tm);
  if (time_pattern.size() >= 3) out += ExpandPattern(time_pattern, tm);
  return out;
}

std::string EpochText(bool seconds_only) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  char buf[32];
  // The milliseconds are padded to three digits: 1700000000 s and 5 ms give "1700000000005", and
  // cutting that to 10 characters leaves the whole seconds.
  std::snprintf(buf, sizeof buf, "%lld%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  std::string text = buf;
  const std::size_t width = seconds_only ? 10 : 13;
  if (text.size() > width) text.resize(width);
  while (text.size() < width) text += '0';
  return text;
}

std::string BuildLogLine(std::time_t time, std::string_view name, std::string_view text) {
  std::string line = FormatDateTime(time, kDatePattern, kTimePattern);
  // The time must stay in front of the first separator, because Repeated compares lines from there
  // on.
  line += kSeparator;
  line += name;
  line += kSeparator;
  line += text;
  return line;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // As unsigned values the bytes of UTF-8 characters are 0x80 or more and pass unchanged; in a
    // signed char they would be negative and fall below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", u);
      out += buf;
    }
  }
  return out;
}

std::string LogFileName(std::string_view source, std::time_t time) {
  std::string name = "【";
  std::string part;
  for (char c : source) part += c == '/' ? '_' : c;  // a name never leaves the folder
  if (part.size() > kMaxLogSourceBytes) {
    // Cut at a character boundary, with a short hash of the whole name so that two
    // long names that begin alike keep files of their own.
    std::uint32_t hash = 2166136261u;
    // An FNV-1a hash taken over source, not part, so that long names differing just in "/" and "_"
    // do not hash the same input.
    for (unsigned char c : source) hash = (hash ^ c) * 16777619u;
    // Nine bytes are kept free for the tail, "~" and eight hex digits, so the shortened part never
    // exceeds kMaxLogSourceBytes.
    std::size_t cut = kMaxLogSourceBytes - 9;
    while (cut > 0 && (static_cast<unsigned char>(part[cut]) & 0xC0) == 0x80) --cut;
    char tail[16];
    std::snprintf(tail, sizeof tail, "~%08x", hash);
    part = part.substr(0, cut) + tail;
  }
  name += part;
  name += "】";
  name += FormatDateTime(time, "yyyy-MM-dd", "");
  name += ".log";
  return name;
}

LogWriter::LogWriter(std::filesystem::path run_dir, UiModel& model)
    : run_dir_(std::move(run_dir)), model_(model) {}

LogWriter::~LogWriter() {
  // Joined first, so that the timer thread no longer uses the members when they are destroyed.
  StopTimer();
  // The queue has stopped: the repeats still counted are written out here.
  WriteSummaries(true);
  for (const OpenFile& f : files_) ::close(f.fd);
}

// files_ is kept in order of use: a hit moves to the back, and the front, unused for longest, is
// closed when kMaxOpenLogFiles is reached or descriptors run out. On -1 errno is that of the
// failed open, and Append decides by it.
int LogWriter::FileFor(const std::string& name) {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (files_[i].name != name) continue;
    struct stat st {};
    // A file deleted meanwhile (the user emptied the folder) is made anew.
    if (::fstat(files_[i].fd, &st) != 0 || st.st_nlink == 0) {
      CloseFile(name);
      break;
    }
    // With i = 0, [a, b, c] becomes [b, c, a].
    std::rotate(files_.begin() + static_cast<std::ptrdiff_t>(i),
                files_.begin() + static_cast<std::ptrdiff_t>(i) + 1, files_.end());
    return files_.back().fd;
  }
  const std::filesystem::path dir = log_dir();
  ::mkdir(dir.c_str(), 0755);  // again after someone deleted it; EEXIST otherwise
  const std::filesystem::path path = dir / name;
  // Visitors' addresses are in there: for the user alone, as the settings file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !files_.empty()) {
    // Out of descriptors: one of the writer's own other files makes room.
    ::close(files_.front().fd);
    files_.erase(files_.begin());
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) return -1;
  if (files_.size() >= kMaxOpenLogFiles) {
    ::close(files_.front().fd);
    files_.erase(files_.begin());
  }
  files_.push_back({name, fd});
  return fd;
}

// A name that is not open is no error: RemoveEarlierDays calls this for files the writer may have
// closed long before.
void LogWriter::CloseFile(const std::string& name) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->name == name) {
      ::close(it->fd);
      files_.erase(it);
      return;
    }
  }
}

// True means the line needs no further try: it was written, refused by the budget, moved to the
// client's own log, or given up. False leaves the unwritten bytes in *rest, and the caller must
// keep them.
bool LogWriter::Append(const std::string& file, std::string_view bytes, std::string* rest) {
  if (!WithinBudget(file, bytes.size())) {
    ++capped_lines_;
    return true;  // the note in the file says why the rest of today is missing
  }
  const int fd = FileFor(file);
  if (fd < 0 && !Transient(errno)) {
    // The file can never be made (its name, the folder's rights): the line goes to
    // the client's own log with a note instead of waiting for good.
    const std::string own = LogFileName(kClientLogSource, std::time(nullptr));
    // This comparison ends the recursion below: when the client's own log cannot be made either,
    // the line is counted as lost.
    if (file != own) {
      const std::string note =
          "（日志文件 " + file + " 无法创建：" + std::strerror(errno) + "，该行记录于此）";
      std::string moved = std::string(bytes);
      // The note goes in front of the closing CR LF: "abc\r\n" has 5 bytes, so it is inserted at
      // 3.
      const std::size_t end = moved.size() >= 2 ? moved.size() - 2 : moved.size();
      moved.insert(end, note);
      return Append(own, moved, rest);
    }
    common::MutexLock lock(held_mutex_);
    ++lost_total_;
    return true;  // given up: nothing can take it
  }
  // After a transient open failure done is 0, so the whole line becomes *rest.
  const std::size_t done = fd >= 0 ? WriteAll(fd, bytes) : 0;
  // A partial write counts as well, since its bytes are in the folder and use up budget.
  folder_bytes_ += done;
  if (done == bytes.size()) return true;
  // The file is opened afresh next time (a full disk may have been a full folder).
  if (fd >= 0) CloseFile(file);
  *rest = std::string(bytes.substr(done));
  return false;
}

void LogWriter::Hold(std::string file, std::string bytes) {
  common::MutexLock lock(held_mutex_);
  held_bytes_ += bytes.size();
  held_.push_back({std::move(file), std::move(bytes)});
  // The oldest lines are given up first; the note says how many.
  while (held_bytes_ > kMaxHeldLogBytes && held_.size() > 1) {
    held_bytes_ -= held_.front().bytes.size();
    held_.pop_front();
    // lost_ counts losses not yet reported in a file and falls once a note is written; lost_total_
    // never falls.
    ++lost_;
    ++lost_total_;
  }
}

// Writes the waiting lines from the front until none is left (true) or one cannot be finished
// (false). The front line is copied and held_mutex_ released before Append, which takes that mutex
// itself when it gives a line up.
bool LogWriter::WriteHeld() {
  for (;;) {
    HeldLine line;
    std::uint64_t lost = 0;
    {
      common::MutexLock lock(held_mutex_);
      if (held_.empty()) return true;
      line = held_.front();
      lost = lost_;
    }
    if (lost != 0) {
      std::string note =
          BuildLogLine(std::time(nullptr), "SYSTEM",
                       "磁盘无法写入期间有 " + std::to_string(lost) + " 行日志未能保存") +
          std::string(kBoxLineBreak);
      std::string rest;
      // A failed note leaves lost_ unchanged, so it is tried again on the next call, before the
      // line.
      if (!Append(line.file, note, &rest)) return false;
      common::MutexLock lock(held_mutex_);
      lost_ -= lost;
    }
    std::string rest;
    const bool whole = Append(line.file, line.bytes, &rest);
    common::MutexLock lock(held_mutex_);
    if (held_.empty()) return true;
    if (!whole) {
      // Only the tail stays at the front: if 40 of 100 bytes went out, rest has 60 and held_bytes_
      // falls by 40.
      held_bytes_ -= held_.front().bytes.size() - rest.size();
      held_.front().bytes = std::move(rest);
      return false;
    }
    held_bytes_ -= held_.front().bytes.size();
    held_.pop_front();
  }
}

std::size_t LogWriter::held_lines() const {
  common::MutexLock lock(held_mutex_);
  return held_.size();
}

std::uint64_t LogWriter::lost_lines() const {
  common::MutexLock lock(held_mutex_);
  return lost_total_;
}

void LogWriter::SetRowLookup(RowLookup row_of) { row_of_ = std::move(row_of); }

void LogWriter::SetQueue(common::WorkQueue* queue) {
  // Must come before queue_mutex_ is taken: the timer thread may be waiting for that mutex in
  // Enqueue, and joining it under the lock would never end.
  if (queue == nullptr) StopTimer();
  common::MutexLock lock(queue_mutex_);
  queue_ = queue;
  drain_thread_.Detach();  // a new queue drains on a thread of its own
}

void LogWriter::WriteStatusLine(std::uint64_t connection_id, std::string_view text) {
  WriteLogLine("SYSTEM", kClientLogSource,
               "[" + std::to_string(connection_id) + "] " + std::string(text));
}

bool LogWriter::WriteLogLine(std::string_view name, std::string_view source,
                             std::string_view text) {
  // With persistence off the line is dropped, for its box as well, and the call still returns
  // true.
  if (!persist_) return true;
  if (name.empty() || source.empty() || text.empty()) return false;
  QueueLogLine(BuildLogLine(std::time(nullptr), name, text), source);
  return true;
}

void LogWriter::QueueLogLine(std::string_view line, std::string_view source) {
  if (source.empty()) return;
  // Time and file name are fixed now: a line queued before midnight stays in that day.
  const std::time_t now = std::time(nullptr);
  // -1 stands for no row; AppendToLogBox puts such lines into box 9.
  const int row = row_of_ ? row_of_(source) : -1;
  common::JsonDoc job;
  // StoreLogLine reads these keys back: "1" is the file name, "2" the line, "3" the box row. "4"
  // appears only in the timer's job.
  job.SetText("1", LogFileName(source, now));
  // Text from outside (a node's status, a mapping's name) never breaks a line.
  job.SetText("2", EscapeControls(line));
  job.SetText("3", std::to_string(row));
  Enqueue(job.Serialise());
}

void LogWriter::Enqueue(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(common::TextToInt(EpochText(true)));
  // Held until the job is handed over, so once SetQueue(nullptr) has returned, no call here still
  // uses the old queue.
  common::MutexLock lock(queue_mutex_);
  if (queue_ == nullptr) return;
  {
    common::MutexLock count(flush_mutex_);
    // Counted before the hand-over: the drain thread may finish the job at once, and done_ must
    // not run ahead of queued_. A refused job is marked done below, or Flush would wait for it.
    ++queued_;
  }
  if (!queue_->Enqueue(n, payload)) LineDone();
}

void LogWriter::StoreLogLine(const std::string& payload) {
  PORTLYN_CHECK_ON_THREAD(drain_thread_);
  common::JsonDoc job;
  if (job.Parse(payload)) {
    const std::string file = job.GetText("1");
    const std::string line = job.GetText("2");
    const int row = static_cast<int>(common::TextToInt(job.GetText("3")));
    // Summaries whose interval ended go before anything newer.
    WriteSummaries(false);
    if (job.Has("4")) {
      // The timer's job: the summaries alone.
    } else if (!file.empty() && file.find('/') == std::string::npos) {
      // A repeat is kept from the box as well as from the file; just its summary shows in both.
      if (!Repeated(file, line, row)) {
        WriteLine(file, line);
        AppendToLogBox(row, line, false);
      }
    } else {
      // A line lost to the file still reaches its box.
      AppendToLogBox(row, line, false);
    }
  }
  // Reached for a payload that does not parse and for the timer's job too, since Enqueue counted
  // them and Flush waits for done_ to catch up.
  LineDone();
}

void LogWriter::WriteLine(const std::string& file, const std::string& line) {
  const std::string bytes = line + std::string(kBoxLineBreak);
  // Lines keep their order: a line waits behind the ones already waiting.
  std::string rest;
  // While earlier lines still wait, this one is held untried. If its own write stops half-way,
  // only the tail is held, so no part of it is written twice.
  if (!WriteHeld()) {
    Hold(file, bytes);
  } else if (!Append(file, bytes, &rest)) {
    Hold(file, std::move(rest));
  }
}

// Keeps one Repeat per file with the last line's key and the end of its interval. The same key
// within that time is counted and swallowed; another line first writes out the count, then starts
// an interval of its own and passes. So A, A, A, B in quick succession gives A, a summary of 2,
// and B.
bool LogWriter::Repeated(const std::string& file, const std::string& line, int row) {
  const std::size_t at = line.find(kSeparator);
  // Cut at the separator, so that lines differing only in their time stamp match.
  std::string key = at == std::string::npos ? line : line.substr(at);
  const auto now = std::chrono::steady_clock::now();
  auto it = repeats_.find(file);
  if (it != repeats_.end()) {
    Repeat& r = it->second;
    if (r.key == key && now < r.until) {
      // The first repeat arms the timer, because before it there is nothing to sum up; later ones
      // share the same end time.
      if (++r.count == 1) ArmTimer(r.until);
      return true;
    }
    if (r.count > 0) WriteSummary(file, r);
    repeats_.erase(it);
  }
  if (repeats_.size() >= kMaxOpenLogFiles * 4) {
    // Far more sources than files kept open: the oldest interval ends early.
    auto oldest = repeats_.begin();
    for (auto i = repeats_.begin(); i != repeats_.end(); ++i) {
      if (i->second.until < oldest->second.until) oldest = i;
    }
    if (oldest->second.count > 0) WriteSummary(oldest->first, oldest->second);
    repeats_.erase(oldest);
  }
  // With an interval of zero the end time has already come at the next line, and nothing is
  // swallowed.
  repeats_[file] = Repeat{std::move(key), row, 0, now + repeat_interval_.load()};
  return false;
}

void LogWriter::WriteSummaries(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = repeats_.begin(); it != repeats_.end();) {
    if (!all && now < it->second.until) {
      ++it;
      continue;
    }
    if (it->second.count > 0) WriteSummary(it->first, it->second);
    // Entries without repeats go silently. WriteSummary reads the entry by reference, so the erase
    // must follow it; it writes through WriteLine, not Repeated, and so leaves repeats_ alone
    // during this loop.
    it = repeats_.erase(it);
  }
}

// The summary goes to the repeated line's own file, even when midnight has passed since and its
// time stamp shows the new day.
void LogWriter::WriteSummary(const std::string& file, const Repeat& r) {
  const std::string line = BuildLogLine(
      std::time(nullptr), "SYSTEM",
      std::string(kRepeatPrefix) + std::to_string(r.count) + std::string(kRepeatSuffix));
  WriteLine(file, line);
  AppendToLogBox(r.row, line, false);
}

void LogWriter::ArmTimer(std::chrono::steady_clock::time_point due) {
  common::MutexLock lock(timer_mutex_);
  if (timer_stop_) return;
  if (!due_ || due < *due_) due_ = due;
  // Started by the first call, so a log without repeats runs no timer thread.
  if (!timer_.joinable()) timer_ = std::thread([this] { TimerLoop(); });
  timer_cv_.NotifyAll();
}

void LogWriter::TimerLoop() {
  for (;;) {
    {
      common::MutexLock lock(timer_mutex_);
      // Tested again after each wake-up, because ArmTimer may have set an earlier time and a
      // condition variable may wake without cause.
      while (!timer_stop_ && (!due_ || std::chrono::steady_clock::now() < *due_)) {
        if (due_) {
          timer_cv_.WaitUntil(timer_mutex_, *due_);
        } else {
          timer_cv_.Wait(timer_mutex_);
        }
      }
      if (timer_stop_) return;
      due_.reset();
    }
    // The drain thread writes the summaries, in order with the lines.
    common::JsonDoc job;
    job.SetText("4", "1");
    Enqueue(job.Serialise());
  }
}

void LogWriter::StopTimer() {
  std::thread timer;
  {
    common::MutexLock lock(timer_mutex_);
    timer_stop_ = true;
    // Moved out under the lock but joined without it, since TimerLoop needs timer_mutex_ to see
    // the stop flag. The flag is cleared afterwards, so that a later ArmTimer can start a new
    // thread.
    timer = std::move(timer_);
  }
  timer_cv_.NotifyAll();
  if (timer.joinable()) timer.join();
  common::MutexLock lock(timer_mutex_);
  timer_stop_ = false;
  due_.reset();
}

std::uint64_t LogWriter::FolderBytes() const {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(log_dir(), ec)) {
    std::error_code size_ec;
    // Regular files of other names count towards the budget too; symbolic links do not, as their
    // targets' bytes may lie elsewhere.
    if (!e.is_regular_file(size_ec) || e.is_symlink(size_ec)) continue;
    const std::uintmax_t size = e.file_size(size_ec);
    if (!size_ec) n += size;
  }
  return n;
}

void LogWriter::RemoveEarlierDays(const std::string& today, std::uint64_t target) {
  // The writer's own files of earlier days: "【source】yyyy-MM-dd.log".
  std::vector<std::pair<std::string, std::string>> old;  // (day, name)
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(log_dir(), ec)) {
    std::error_code type_ec;
    if (!e.is_regular_file(type_ec) || e.is_symlink(type_ec)) continue;
    const std::string name = e.path().filename().string();
    constexpr std::size_t kDayAndSuffix = 14;  // "yyyy-MM-dd.log"
    // The 6 stands for the two brackets, three bytes each in UTF-8. In "【a】2024-05-06.log", 21
    // bytes long, the day starts at 21 - 14 = 7.
    if (name.rfind("【", 0) != 0 || name.size() < kDayAndSuffix + 6 ||
        name.compare(name.size() - 4, 4, ".log") != 0) {
      continue;
    }
    const std::string day = name.substr(name.size() - kDayAndSuffix, 10);
    // Comparing as text works because yyyy-MM-dd sorts like the dates; with the day first in the
    // pair, the sort below puts the oldest files in front.
    if (day.size() == 10 && day[4] == '-' && day[7] == '-' && day < today)
      old.emplace_back(day, name);
  }
  std::sort(old.begin(), old.end());
  for (const auto& [day, name] : old) {
    if (folder_bytes_ <= target) break;
    const std::filesystem::path path = log_dir() / name;
    std::error_code size_ec;
    const std::uintmax_t size = std::filesystem::file_size(path, size_ec);
    // An open descriptor would keep the deleted file's space in use, so the file is closed first.
    CloseFile(name);
    if (std::filesystem::remove(path, size_ec) && size != static_cast<std::uintmax_t>(-1)) {
      // The minimum stops the unsigned count from wrapping below zero when the file is larger than
      // the count says.
      folder_bytes_ -= std::min<std::uint64_t>(folder_bytes_, size);
    }
  }
}

// Decides whether n more bytes may go to file; a budget of 0 means no limit. A file that is
// refused gets one closing note and enters capped_, and its later lines are then turned away
// without looking at the folder until the day changes.
bool LogWriter::WithinBudget(const std::string& file, std::size_t n) {
  const std::uint64_t budget = budget_.load();
  if (budget == 0) return true;
  const std::string today = FormatDateTime(std::time(nullptr), "yyyy-MM-dd", "");
  if (today != budget_day_) {
    // A new day: yesterday's full files are done with.
    budget_day_ = today;
    capped_.clear();
    folder_counted_ = false;
  }
  if (capped_.count(file) != 0) return false;
  // The folder is walked once a day; in between Append adds what it writes, and a new walk happens
  // only when the limit seems reached.
  if (!folder_counted_) {
    folder_bytes_ = FolderBytes();
    folder_counted_ = true;
  }
  if (folder_bytes_ + n <= budget) return true;
  folder_bytes_ = FolderBytes();  // someone may have made room
  // Clears down to three quarters, a budget of 100 MB to 75, so that the next few lines do not
  // each cause another removal.
  if (folder_bytes_ + n > budget) RemoveEarlierDays(today, budget / 4 * 3);
  if (folder_bytes_ + n <= budget) return true;
  capped_.insert(file);
  const int fd = FileFor(file);
  if (fd >= 0) {
    const std::string note = BuildLogLine(std::time(nullptr), "SYSTEM",
                                          "日志目录已达上限（" + std::to_string(budget >> 20) +
                                              " MB），本文件今天不再记录，较早日期的日志已删除") +
                             std::string(kBoxLineBreak);
    // WriteAll takes the note past the budget; through Append it would be refused, as the file is
    // now in capped_.
    folder_bytes_ += WriteAll(fd, note);
  }
  return false;
}

void LogWriter::AppendToLogBox(int index, std::string_view line, bool replace) {
  // Rows 0 to 8 have boxes of their own; the rest, -1 included, share box 9.
  const std::size_t box = index >= 0 && index <= 8 ? static_cast<std::size_t>(index) : 9;
  std::string added = std::string(line) + std::string(kBoxLineBreak);
  const std::size_t added_bytes = common::GbkLength(added);
  model_.Update(ViewId::kLogBoxes, [&](Views& views) {
    LogBox& b = views.logs.boxes[box];
    // The size is tested before the new line is added, so a box may pass kLogBoxLimit by one line
    // and is emptied at the next. generation marks that the text started over.
    if (replace || b.gbk_bytes > kLogBoxLimit) {
      b.text.clear();
      b.gbk_bytes = 0;
      ++b.generation;
    }
    b.text += added;
    b.gbk_bytes += added_bytes;
  });
}

LogWriter::OpenLogResult LogWriter::OpenLog(std::string_view source) {
  FrontEnd& front_end = model_.front_end();
  if (!persist_) {
    front_end.Inform("保存连接日志功能未启用，当前没有日志文件");
    return OpenLogResult::kLoggingOff;
  }
  // Built by the same function as in QueueLogLine, so that sources with "/" or an overlong name
  // find their shortened file.
  const std::string name = LogFileName(source, std::time(nullptr));
  const std::filesystem::path path = log_dir() / name;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    front_end.Inform("今天的日志文件" + name + " 还没有哦，可能还没有客户连接服务器！");
    return OpenLogResult::kNoFileToday;
  }
  front_end.OpenPath(path.string());
  return OpenLogResult::kOpened;
}

void LogWriter::LineDone() {
  {
    common::MutexLock lock(flush_mutex_);
    ++done_;
  }
  flushed_.NotifyAll();
}

// Waits until the jobs counted so far, and those added while it waits, have been handled. Handled
// does not mean on disk: a line put into held_ counts as done.
bool LogWriter::Flush(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  common::MutexLock lock(flush_mutex_);
  while (done_ < queued_) {
    // Compared once more after the deadline, because the last job may have finished just as the
    // wait ran out.
    if (!flushed_.WaitUntil(flush_mutex_, until)) return done_ >= queued_;
  }
  return true;
}

}  // namespace portlyn::app
