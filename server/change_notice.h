// What one process tells the others on a shared PostgreSQL database when it has
// changed something they may hold: the channel's name and the payload text of each
// kind of change ("command", "list 12", "plan 3", "account 7", "push 7"). The
// payload only says where to look again; the tables hold the change itself.
// Functions, any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace portlyn::server {

inline constexpr std::string_view kChangeChannel = "portlyn_changes";

enum class ChangeKind {
  kCommand,      // an operator command is waiting
  kAccessList,   // id: the mapping whose black or white list changed
  kPlan,         // id: the plan whose limits changed
  kAccountPlan,  // id: the account moved to another plan
  kPush,         // id: the account a message waits for
  kUnknown,
};

struct ChangeNotice {
  ChangeKind kind = ChangeKind::kUnknown;
  std::int64_t id = 0;
};

inline constexpr struct {
  ChangeKind kind;
  std::string_view word;
} kChangeWords[] = {{ChangeKind::kCommand, "command"},
                    {ChangeKind::kAccessList, "list"},
                    {ChangeKind::kPlan, "plan"},
                    {ChangeKind::kAccountPlan, "account"},
                    {ChangeKind::kPush, "push"}};

inline std::string ChangeText(ChangeKind kind, std::int64_t id = 0) {
  for (const auto& w : kChangeWords) {
    if (w.kind == kind) {
      return kind == ChangeKind::kCommand ? std::string(w.word)
                                          : std::string(w.word) + " " + std::to_string(id);
    }
  }
  return {};
}

// kUnknown for any other text (a newer process's kind, say).
inline ChangeNotice ParseChange(std::string_view text) {
  const std::size_t blank = text.find(' ');
  const std::string_view word = text.substr(0, blank);
  for (const auto& w : kChangeWords) {
    if (w.word != word) continue;
    if (w.kind == ChangeKind::kCommand) return {w.kind, 0};
    if (blank == std::string_view::npos) break;
    const std::string_view digits = text.substr(blank + 1);
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0) break;
    return {w.kind, id};
  }
  return {};
}

}  // namespace portlyn::server
