// Access lists of a mapping as the relay node applies them: IPv4 address
// patterns with "*" (any digits within one group) and keywords matched against
// the visitor's region text. Each address pattern is compiled once, when the list
// is parsed, into the values each group takes, so a visitor costs a few bit tests
// per pattern and no matching that could backtrack. Immutable after parsing; any
// thread may read.
#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace portlyn::server {

class AccessList {
 public:
  AccessList() = default;
  // One entry per line (CR LF or LF); blank and unrecognised lines are ignored.
  static AccessList Parse(std::string_view text);

  std::size_t address_count() const { return addresses_.size(); }  // "num1"
  std::size_t keyword_count() const { return keywords_.size(); }   // "num2"
  bool empty() const { return addresses_.empty() && keywords_.empty(); }
  bool Matches(std::string_view ip, std::string_view location) const;

  // A line that is an address pattern: four dot-separated groups of digits and
  // "*", each group without "*" at most 255.
  static bool IsAddressPattern(std::string_view line);
  // A line made only of CJK unified ideographs (U+4E00 to U+9FA5).
  static bool IsKeyword(std::string_view line);

 private:
  struct Pattern {
    std::vector<std::string> groups;  // four, for addresses not written canonically
    std::bitset<256> values[4];       // the group values each group matches
  };
  std::vector<Pattern> addresses_;
  std::vector<std::string> keywords_;
};

// Which lists are in force comes from the mapping's option text: "black" and/or
// "white" anywhere in it.
struct AccessRules {
  bool black_mode = false;
  bool white_mode = false;
  AccessList black;
  AccessList white;
};

// Empty when the visitor is admitted, else the reason given to the client.
std::string AccessRefusal(const AccessRules& rules, std::string_view ip, std::string_view location);

// Caps on what a node keeps of one list.
inline constexpr std::size_t kMaxAccessListBytes = 65536;
inline constexpr std::size_t kMaxAccessEntries = 1000;

}  // namespace portlyn::server
