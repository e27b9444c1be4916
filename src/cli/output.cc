/*
 * Escapes and joins fields into lines and sends them by one of two paths chosen in the
 * constructor: stdio with a flush, or non-blocking writes fed from pending_. Line passes through
 * Format to Raw; Raw and RawLines build their text first and hold mutex_ only around Write. Write
 * sends what the descriptor takes at once, and Drain or Finish sends the rest later. fd_ does not
 * change after construction, so Drain and Finish test it without the lock. The destructor leaves
 * pending_ unwritten, so Finish has to come before it.
 */
#include "cli/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace portlyn::cli {

std::string Escape(std::string_view text, bool last_field) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        // Doubled so that text and escapes stay distinct: a literal \s becomes \\s, while a space
        // becomes \s.
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case ' ':
        out += last_field ? " " : "\\s";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::string ReadableJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\\' && i + 1 < json.size()) {
      // The pair is consumed together. In \\/ the first two characters are an escaped backslash
      // and the slash stands alone; looking at one character at a time would take the second
      // backslash for the start of \/.
      if (json[i + 1] != '/') out += '\\';
      out += json[++i];
    } else {
      out += json[i];
    }
  }
  return out;
}

std::string Output::Format(std::string_view kind, const std::vector<std::string>& fields) {
  std::string line(kind);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    line += ' ';
    line += Escape(fields[i], i + 1 == fields.size());
  }
  return line;
}

Output::Output(std::FILE* out) : out_(out) {
  const int fd = out != nullptr ? ::fileno(out) : -1;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  fd_ = fd;
  // The flag belongs to the open file description, which other processes may share, so the
  // destructor puts the old flags back.
  restore_flags_ = flags;
}

Output::~Output() {
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, restore_flags_);
}

void Output::Write(std::string_view text) {
  if (fd_ < 0) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
    return;
  }
  pending_.append(text);
  DrainLocked();
  if (pending_.size() <= kMaxPending) return;
  // The reader is far behind: the oldest whole lines give way.
  std::size_t cut = pending_.size() - kMaxPending / 2;
  // With 5 MiB waiting, cut starts at 3 MiB and moves past the next line break, leaving at most 2
  // MiB. Cutting to half the limit keeps a slow reader from causing a cut on every line.
  const std::size_t nl = pending_.find('\n', cut);
  cut = nl == std::string::npos ? pending_.size() : nl + 1;
  lost_ += cut;
  pending_.erase(0, cut);
  pending_.insert(
      0, "lost " + std::to_string(lost_) + " bytes of output that were not read in time\n");
}

void Output::DrainLocked() {
  while (!pending_.empty()) {
    const ssize_t n = ::write(fd_, pending_.data(), pending_.size());
    if (n > 0) {
      pending_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) pending_.clear();  // reader gone
    // A full pipe ends up here with its bytes still in pending_, for the next Write or Drain.
    return;
  }
}

std::size_t Output::PendingBytes() const {
  common::MutexLock lock(mutex_);
  return pending_.size();
}

void Output::Drain() {
  if (fd_ < 0) return;
  common::MutexLock lock(mutex_);
  DrainLocked();
}

void Output::Finish(int timeout_ms) {
  if (fd_ < 0) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Pending()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    Drain();
  }
}

void Output::Line(std::string_view kind, const std::vector<std::string>& fields) {
  Raw(Format(kind, fields));
}

void Output::Raw(std::string_view line) {
  std::string text(line);
  text += '\n';
  common::MutexLock lock(mutex_);
  Write(text);
}

void Output::RawLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  common::MutexLock lock(mutex_);
  Write(text);
}

}  // namespace portlyn::cli
