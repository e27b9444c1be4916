/*
 * Prints status lines and a progress bar to one stream, and copies the status lines into a log.
 * bar_shown_ and last_percent_ link the two: a status line first ends an open bar, so text never
 * lands on the bar's line.
 */
#include "updater/terminal_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

namespace portlyn::updater {

TerminalView::TerminalView(std::FILE* out, std::filesystem::path log_file)
    : out_(out), terminal_(::isatty(::fileno(out)) == 1), log_file_(std::move(log_file)) {}

void TerminalView::EndBar() {
  if (!bar_shown_) return;
  std::fputc('\n', out_);
  bar_shown_ = false;
  // The next bar is then drawn even if it starts at the percentage where this one stopped.
  last_percent_ = -1;
}

void TerminalView::Status(std::string_view text) {
  EndBar();
  std::fprintf(out_, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(out_);
  if (log_file_.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(log_file_.parent_path(), ec);
  const int fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  const std::string line = std::string(stamp) + "   -   UPDATE   -   " + std::string(text) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void TerminalView::Progress(std::uint64_t done, std::uint64_t total) {
  if (!terminal_ || total == 0) return;
  // Redraws happen only when the whole percentage changes. At 25%, filled is 25 * 30 / 100 = 7, so
  // 7 marks and 23 spaces.
  const int percent = static_cast<int>(done * 100 / total);
  if (percent == last_percent_) return;
  last_percent_ = percent;
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), ' ');
  std::fprintf(out_, "\r[%s] %3d%%  %.1f / %.1f MB", bar.c_str(), percent, done / 1048576.0,
               total / 1048576.0);
  std::fflush(out_);
  bar_shown_ = true;
}

// Prints no text: UpdateJob has already sent the same words through Status.
void TerminalView::Finished(bool, std::string_view) { EndBar(); }

}  // namespace portlyn::updater
