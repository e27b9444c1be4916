#include "app/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/json_doc.h"
#include "common/keyed_store.h"
#include "common/text_codec.h"

namespace portlyn::app {
namespace {

constexpr std::string_view kSeparator = "   -   ";
constexpr std::string_view kBoxLineBreak = "\r\n";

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
    std::size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    switch (c) {
      case 'y':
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

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string FormatDateTime(std::time_t time, std::string_view date_pattern,
                           std::string_view time_pattern) {
  std::tm tm{};
  if (::localtime_r(&time, &tm) == nullptr) return std::string();
  std::string out;
  if (date_pattern.size() >= 3) out += ExpandPattern(date_pattern, tm);
  if (time_pattern.size() >= 3) out += ExpandPattern(time_pattern, tm);
  return out;
}

std::string EpochText(bool seconds_only) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  char buf[32];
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
  line += kSeparator;
  line += name;
  line += kSeparator;
  line += text;
  return line;
}

std::string LogFileName(std::string_view source, std::time_t time) {
  std::string name = "【";
  for (char c : source) name += c == '/' ? '_' : c;  // a name never leaves the folder
  name += "】";
  name += FormatDateTime(time, "yyyy-MM-dd", "");
  name += ".log";
  return name;
}

LogWriter::LogWriter(std::filesystem::path run_dir, UiModel& model)
    : run_dir_(std::move(run_dir)), model_(model) {}

void LogWriter::SetRowLookup(RowLookup row_of) { row_of_ = std::move(row_of); }

void LogWriter::SetQueue(common::WorkQueue* queue) {
  std::lock_guard lock(queue_mutex_);
  queue_ = queue;
}

void LogWriter::WriteStatusLine(std::uint64_t connection_id, std::string_view text) {
  WriteLogLine("SYSTEM", kClientLogSource,
               "[" + std::to_string(connection_id) + "] " + std::string(text));
}

bool LogWriter::WriteLogLine(std::string_view name, std::string_view source,
                             std::string_view text) {
  if (!persist_) return true;
  if (name.empty() || source.empty() || text.empty()) return false;
  QueueLogLine(BuildLogLine(std::time(nullptr), name, text), source);
  return true;
}

void LogWriter::QueueLogLine(std::string_view line, std::string_view source) {
  if (source.empty()) return;
  // Time and file name are fixed now: a line queued before midnight stays in that day.
  const std::time_t now = std::time(nullptr);
  const int row = row_of_ ? row_of_(source) : -1;
  common::JsonDoc job;
  job.SetText("1", LogFileName(source, now));
  job.SetText("2", line);
  job.SetText("3", std::to_string(row));
  const std::string payload = job.Serialise();
  const auto n = static_cast<std::uint32_t>(common::TextToInt(EpochText(true)));

  std::lock_guard lock(queue_mutex_);
  if (queue_ == nullptr) return;
  {
    std::lock_guard count(flush_mutex_);
    ++queued_;
  }
  if (!queue_->Enqueue(n, payload)) LineDone();
}

void LogWriter::StoreLogLine(const std::string& payload) {
  common::JsonDoc job;
  if (job.Parse(payload)) {
    const std::string file = job.GetText("1");
    const std::string line = job.GetText("2");
    const std::filesystem::path dir = log_dir();
    ::mkdir(dir.c_str(), 0755);  // again after someone deleted it; EEXIST otherwise
    if (!file.empty() && file.find('/') == std::string::npos) {
      const std::filesystem::path path = dir / file;
      // Visitors' addresses are in there: for the user alone, as the settings file.
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        WriteAll(fd, line + std::string(kBoxLineBreak));
        ::close(fd);
      }
    }
    // A line lost to the file still reaches its box.
    AppendToLogBox(static_cast<int>(common::TextToInt(job.GetText("3"))), line, false);
  }
  LineDone();
}

void LogWriter::AppendToLogBox(int index, std::string_view line, bool replace) {
  const std::size_t box = index >= 0 && index <= 8 ? static_cast<std::size_t>(index) : 9;
  std::string added = std::string(line) + std::string(kBoxLineBreak);
  const std::size_t added_bytes = common::GbkLength(added);
  model_.Update(ViewId::kLogBoxes, [&](Views& views) {
    LogBox& b = views.logs.boxes[box];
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
    return OpenLogResult::kSwitchOff;
  }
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
    std::lock_guard lock(flush_mutex_);
    ++done_;
  }
  flushed_.notify_all();
}

bool LogWriter::Flush(std::chrono::milliseconds deadline) {
  std::unique_lock lock(flush_mutex_);
  return flushed_.wait_for(lock, deadline, [this] { return done_ >= queued_; });
}

}  // namespace portlyn::app
