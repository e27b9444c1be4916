/*
 * Turns a text of one entry per line into address patterns and keywords, then decides from a
 * visitor's address and location whether to refuse the connection. Parsing expands each group of a
 * pattern into 256 ready answers, so matching a normally written address takes at most four
 * lookups per pattern. Other four-group addresses go through the slower glob. One matching entry
 * of either sort is enough, and the black list is consulted before the white one.
 */
#include "server/access_list.h"

#include "server/text_util.h"

namespace portlyn::server {
namespace {

// "*" matches any run of digits (also none) within one group. Without
// backtracking: a star remembers where it stood, and a mismatch moves only that
// star on (the classic linear glob).
bool GroupMatches(std::string_view pattern, std::string_view value) {
  // With "1*5" against "1255", the star first takes "2", then the 5 matches too early; the star is
  // stretched to "25" and the last 5 completes the match.
  std::size_t p = 0, v = 0, star = std::string_view::npos, resume = 0;
  while (v < value.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = v;
    } else if (p < pattern.size() && pattern[p] == value[v]) {
      ++p;
      ++v;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      v = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern characters left over mean the value was too short, as with "12*3" against "12".
  return p == pattern.size();
}

// The group's value as the node writes addresses (0 to 255, no leading zero);
// -1 otherwise.
int CanonicalGroup(std::string_view group) {
  // Three digits at most keep n within 999, so it cannot overflow. "01" gives -1, while "0" is
  // accepted.
  if (group.empty() || group.size() > 3 || (group.size() > 1 && group[0] == '0')) return -1;
  int n = 0;
  for (char c : group) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n <= 255 ? n : -1;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto& line : Split(text, '\n')) {
    std::string_view trimmed = Trim(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return lines;
}

}  // namespace

// Groups with a star are checked only for characters and length, so "999*" is accepted although
// none of the values 0 to 255 fits it.
bool AccessList::IsAddressPattern(std::string_view line) {
  auto groups = Split(line, '.');
  if (groups.size() != 4) return false;
  for (const auto& g : groups) {
    if (g.empty() || g.size() > 8) return false;
    bool star = false;
    for (char c : g) {
      if (c == '*') {
        star = true;
      } else if (c < '0' || c > '9') {
        return false;
      }
    }
    if (!star && !ParseStrictInt(g, 0, 255)) return false;
  }
  return true;
}

// Accepts only whole three-byte UTF-8 characters from U+4E00 to U+9FA5; one ASCII letter or space
// rejects the line. Bytes E4 B8 AD, for instance, decode to 0x4E2D.
bool AccessList::IsKeyword(std::string_view line) {
  if (line.empty()) return false;
  for (std::size_t i = 0; i < line.size(); i += 3) {
    if (i + 3 > line.size()) return false;
    auto b0 = static_cast<unsigned char>(line[i]);
    auto b1 = static_cast<unsigned char>(line[i + 1]);
    auto b2 = static_cast<unsigned char>(line[i + 2]);
    if ((b0 >> 4) != 0xE || (b1 >> 6) != 2 || (b2 >> 6) != 2) return false;
    unsigned code = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    if (code < 0x4E00 || code > 0x9FA5) return false;
  }
  return true;
}

AccessList AccessList::Parse(std::string_view text) {
  AccessList list;
  if (text.size() > kMaxAccessListBytes) text = text.substr(0, kMaxAccessListBytes);
  for (const auto& line : Lines(text)) {
    // Only accepted entries count towards the limit; lines that are neither pattern nor keyword
    // are dropped silently.
    if (list.addresses_.size() + list.keywords_.size() >= kMaxAccessEntries) break;
    if (IsAddressPattern(line)) {
      // Compiled once: the values 0 to 255 each group takes.
      Pattern pattern;
      pattern.groups = Split(line, '.');
      for (int g = 0; g < 4; ++g) {
        for (int value = 0; value < 256; ++value) {
          pattern.values[g][value] = GroupMatches(pattern.groups[g], std::to_string(value));
        }
      }
      list.addresses_.push_back(std::move(pattern));
    } else if (IsKeyword(line)) {
      list.keywords_.push_back(line);
    }
  }
  return list;
}

bool AccessList::Matches(std::string_view ip, std::string_view location) const {
  auto groups = Split(ip, '.');
  if (groups.size() == 4) {
    int values[4];
    bool canonical = true;
    // The assignment stands left of && so that every group is converted even after one fails. A -1
    // clears canonical, which keeps it from being used as a table index.
    for (int i = 0; i < 4; ++i)
      canonical = (values[i] = CanonicalGroup(groups[i])) >= 0 && canonical;
    for (const auto& pattern : addresses_) {
      bool all = true;
      for (int i = 0; i < 4 && all; ++i) {
        all = canonical ? pattern.values[i][static_cast<std::size_t>(values[i])]
                        : GroupMatches(pattern.groups[i], groups[i]);
      }
      if (all) return true;
    }
  }
  for (const auto& keyword : keywords_) {
    // Keywords match anywhere in the location, and are tried even when ip does not have four
    // groups.
    if (!location.empty() && location.find(keyword) != std::string_view::npos) return true;
  }
  return false;
}

// An empty result means admitted. With white_mode on, an empty white list refuses everyone.
std::string AccessRefusal(const AccessRules& rules, std::string_view ip,
                          std::string_view location) {
  if (rules.black_mode && rules.black.Matches(ip, location)) return "访问者在黑名单中，已拒绝连接";
  if (rules.white_mode && !rules.white.Matches(ip, location)) {
    return "访问者不在白名单中，已拒绝连接";
  }
  return "";
}

}  // namespace portlyn::server
