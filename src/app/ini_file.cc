/*
 * Edits one key of an INI text in place. SplitLines cuts the text into Line records holding
 * offsets and views into it, FindSection narrows them to one section, and Get or Set works on that
 * range. Set changes text_ only at those offsets, which is how the other lines keep their bytes.
 * IniFile loads the file anew on each call and keeps no copy of it; Write puts the edited text
 * into a temporary file and renames that over the target.
 */
#include "app/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace portlyn::app {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasLineBreakOrZero(std::string_view s) {
  // The length 3 is given because the view would otherwise end at the literal's own zero byte and
  // miss it in the search.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

enum class LineKind { kOther, kSection, kKey };

// One physical line: [begin, content_end) without its line break, [begin, end) with it.
struct Line {
  std::size_t begin = 0;
  std::size_t content_end = 0;
  std::size_t end = 0;
  LineKind kind = LineKind::kOther;
  // name and value point into the text given to SplitLines, so they must not be used once that
  // text has changed.
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t pos = text.starts_with(kBom) ? kBom.size() : 0;
  bool first = true;
  while (pos < text.size()) {
    Line line;
    // The first line begins at 0 although its content is parsed from behind a BOM: with one, begin
    // is 0 while pos is 3.
    line.begin = first ? 0 : pos;
    first = false;
    std::size_t nl = text.find('\n', pos);
    line.end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::size_t content_end = nl == std::string_view::npos ? text.size() : nl;
    // For "a=1\r\n" at offset 0 the LF is at 4, so content_end becomes 3 and end is 5. The test
    // against pos keeps an empty line from looking at the byte before it.
    if (content_end > pos && text[content_end - 1] == '\r') --content_end;
    line.content_end = content_end;
    std::string_view content = Trim(text.substr(pos, content_end - pos));
    if (content.starts_with('[')) {
      // A "[" line without "]" stays kOther even if it holds "=", and text behind the first "]" is
      // ignored.
      std::size_t close = content.find(']');
      if (close != std::string_view::npos) {
        line.kind = LineKind::kSection;
        line.name = Trim(content.substr(1, close - 1));
      }
    } else if (!content.empty() && content.front() != ';' && content.front() != '#') {
      // The first "=" splits the line, so a value may contain more of them: "a=b=c" gives the name
      // "a" and the value "b=c".
      std::size_t eq = content.find('=');
      if (eq != std::string_view::npos) {
        line.kind = LineKind::kKey;
        line.name = Trim(content.substr(0, eq));
        line.value = Trim(content.substr(eq + 1));
      }
    }
    lines.push_back(line);
    pos = line.end;
  }
  return lines;
}

// Index range [first, last) of the lines of the first section named section,
// header excluded; nullopt when there is none.
std::optional<std::pair<std::size_t, std::size_t>> FindSection(const std::vector<Line>& lines,
                                                               std::string_view section) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind != LineKind::kSection || !SameName(lines[i].name, section)) continue;
    // The next header ends the range whatever its name, so keys under a second section of the same
    // name are not seen.
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j].kind != LineKind::kSection) ++j;
    return std::make_pair(i + 1, j);
  }
  return std::nullopt;
}

std::string_view LineBreakOf(std::string_view text) {
  // The first LF decides for the whole text; a text without one gets plain LF.
  std::size_t nl = text.find('\n');
  if (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') return "\r\n";
  return "\n";
}

// What ends a last line that has no LF: a CR left alone (a file cut between CR and
// LF) only needs its LF, else the text's own line break.
std::string_view LineEndAfter(std::string_view text, std::string_view br) {
  return text.ends_with('\r') ? "\n" : br;
}

}  // namespace

bool IniText::ValidSection(std::string_view section) {
  // Outer blanks are refused because the parser trims them, and "]" because it ends the name
  // there; either way the name read back would differ from the one written.
  return !Trim(section).empty() && Trim(section) == section && !HasLineBreakOrZero(section) &&
         section.find(']') == std::string_view::npos;
}

bool IniText::ValidKey(std::string_view key) {
  // A leading "[", ";" or "#" would turn the written line into a header or a comment, and "="
  // would cut the name short.
  return !Trim(key).empty() && Trim(key) == key && !HasLineBreakOrZero(key) &&
         key.find('=') == std::string_view::npos && !key.starts_with('[') &&
         !key.starts_with(';') && !key.starts_with('#');
}

bool IniText::ValidValue(std::string_view value) {
  // An empty value passes: it is stored as "key=" and Get returns an empty string for it, not
  // nullopt.
  return Trim(value) == value && !HasLineBreakOrZero(value);
}

std::optional<std::string> IniText::Get(std::string_view section, std::string_view key) const {
  std::vector<Line> lines = SplitLines(text_);
  auto range = FindSection(lines, section);
  if (!range) return std::nullopt;
  for (std::size_t i = range->first; i < range->second; ++i) {
    if (lines[i].kind == LineKind::kKey && SameName(lines[i].name, key)) {
      return std::string(lines[i].value);
    }
  }
  return std::nullopt;
}

bool IniText::Set(std::string_view section, std::string_view key, std::string_view value) {
  // Checked before the first change, so that a refusal leaves text_ as it was.
  if (!ValidSection(section) || !ValidKey(key) || !ValidValue(value)) return false;
  std::vector<Line> lines = SplitLines(text_);
  const std::string_view br = LineBreakOf(text_);
  std::string entry = std::string(key) + "=" + std::string(value);
  auto range = FindSection(lines, section);
  if (!range) {
    std::string added;
    if (!text_.empty() && text_.back() != '\n') added += LineEndAfter(text_, br);
    // Adding y=2 in section b to "[a]\nx=1" appends "\n[b]\ny=2\n"; the leading break closes the
    // unfinished last line.
    added += "[" + std::string(section) + "]" + std::string(br) + entry + std::string(br);
    text_ += added;
    return true;
  }
  for (std::size_t i = range->first; i < range->second; ++i) {
    if (lines[i].kind == LineKind::kKey && SameName(lines[i].name, key)) {
      std::size_t start = lines[i].begin;
      if (start == 0 && text_.starts_with(kBom)) start = kBom.size();
      // content_end excludes the line break, so the old break stays. The rest of the line is
      // written anew: setting port to 2 turns "Port = 1" into "port=2".
      text_.replace(start, lines[i].content_end - start, entry);
      return true;
    }
  }
  // A new key goes after the last non-blank line of its section, so that the blank
  // lines separating sections stay where they were.
  std::size_t after = range->first - 1;  // the header
  for (std::size_t i = range->first; i < range->second; ++i) {
    if (!Trim(std::string_view(text_).substr(lines[i].begin, lines[i].content_end - lines[i].begin))
             .empty()) {
      // Comment lines count as non-blank too, so a new key lands below a comment that closes the
      // section.
      after = i;
    }
  }
  const Line& anchor = lines[after];
  std::string insert;
  if (text_[anchor.end - 1] != '\n') {  // last line without a (whole) break
    insert += LineEndAfter(std::string_view(text_).substr(0, anchor.end), br);
  }
  // With "[a]\nx=1" and no final LF, adding y=2 inserts "\ny=2\n" at the end of the text.
  insert += entry + std::string(br);
  text_.insert(anchor.end, insert);
  return true;
}

IniFile::IniFile(std::filesystem::path path, unsigned new_file_mode)
    : path_(std::move(path)), new_file_mode_(new_file_mode) {}

IniText IniFile::Load() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IniText();
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return IniText(std::move(text));
}

std::optional<std::string> IniFile::Read(std::string_view section, std::string_view key) const {
  return Load().Get(section, key);
}

bool IniFile::Write(std::string_view section, std::string_view key, std::string_view value) {
  common::MutexLock lock(write_mutex_);
  IniText ini = Load();
  // An absent key gives nullopt, which is not equal to a stored empty string, so an empty value
  // for a new key is still written.
  if (ini.Get(section, key) == std::optional<std::string>(std::string(value))) return true;
  if (!ini.Set(section, key, value)) return false;

  // Write through a symbolic link to its target, so that the link stays.
  std::error_code ec;
  std::filesystem::path target = path_;
  if (std::filesystem::is_symlink(path_, ec)) {
    target = std::filesystem::weakly_canonical(path_, ec);
    if (ec) return false;
  }
  mode_t mode = new_file_mode_;
  struct stat st;
  // stat replaces the default mode only when the target exists; the mask drops the file type bits
  // and keeps the permission bits.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // A crash half-way leaves the old file, never a truncated one.
  std::filesystem::path temp = target;
  // The temporary lies in the target's own folder, because rename cannot move a file to another
  // file system.
  temp += ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);  // the umask must not widen or narrow the mode
  const std::string& text = ini.text();
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so this result must be known before the
  // rename replaces the old file.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace portlyn::app
