/*
 * Keeps the mapping rows in one vector behind one lock and answers lookups by id or name through
 * two hash maps derived from it. Appending extends the maps, while a removal or a change of name
 * marks them stale and the next lookup rebuilds them under the same lock. The free functions at
 * the end hold no state: they turn a row's status text into a badge and a menu, and cut a list
 * text into objects.
 */
#include "mapping/mapping_table.h"

#include <algorithm>

#include "mapping/run_state.h"

namespace portlyn::mapping {
namespace {

struct Action {
  std::string_view label;
  int code;
};
constexpr Action kActions[] = {
    {"启动映射", 1}, {"停止映射", 2},     {"编辑映射", 3},
    {"删除映射", 4}, {"复制连接地址", 5}, {"进入控制台", 6},
    {"重启映射", 7}, {"复制数字地址", 8}, {"复制解析信息", 9},
};
// Every caption is padded to the width of seven CJK characters, a blank counting
// half of one.
constexpr int kCaptionWidth = 14;

// Width is derived from bytes: "启动映射" has 12 bytes, so 4 characters of width 2 make 8, and 6
// blanks follow. A label longer than seven characters would make the blank count negative, which
// the cast turns into a huge size.
std::string Caption(int code) {
  for (const Action& a : kActions) {
    if (a.code != code) continue;
    // Each label character here is one three-byte CJK character of width 2.
    const int width = static_cast<int>(a.label.size() / 3) * 2;
    return std::string(a.label) + std::string(static_cast<std::size_t>(kCaptionWidth - width), ' ');
  }
  return {};
}

}  // namespace

std::size_t MappingTable::Size() const {
  common::MutexLock lock(mutex_);
  return rows_.size();
}

std::optional<MappingRecord> MappingTable::Row(int row) const {
  common::MutexLock lock(mutex_);
  if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return std::nullopt;
  return rows_[static_cast<std::size_t>(row)];
}

std::string MappingTable::NnidAt(int row) const {
  common::MutexLock lock(mutex_);
  if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return {};
  return rows_[static_cast<std::size_t>(row)].nnid;
}

void MappingTable::IndexLocked() const {
  if (!index_stale_) return;
  by_id_.clear();
  by_name_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // emplace keeps an entry that is already there, so the lowest position wins for a repeated
    // name; FirstRowNamed relies on this.
    by_id_.emplace(rows_[i].nnid, static_cast<int>(i));
    by_name_.emplace(rows_[i].nat_name, static_cast<int>(i));
  }
  index_stale_ = false;
}

int MappingTable::FindRow(std::string_view nnid) const {
  if (nnid.empty()) return -1;
  common::MutexLock lock(mutex_);
  IndexLocked();
  auto it = by_id_.find(std::string(nnid));
  return it == by_id_.end() ? -1 : it->second;
}

int MappingTable::FirstRowNamed(std::string_view name) const {
  common::MutexLock lock(mutex_);
  IndexLocked();
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? -1 : it->second;
}

std::vector<MappingRecord> MappingTable::Snapshot() const {
  common::MutexLock lock(mutex_);
  return rows_;
}

int MappingTable::Append(const MappingRecord& record) {
  common::MutexLock lock(mutex_);
  const int at = static_cast<int>(rows_.size());
  rows_.push_back(record);
  rows_.back().recycling_time.clear();
  // Stale maps are left alone, since the next lookup rebuilds them with this row included.
  if (!index_stale_) {
    by_id_.emplace(record.nnid, at);
    by_name_.emplace(record.nat_name, at);
  }
  return at;
}

bool MappingTable::ReplaceFields(const MappingRecord& record) {
  common::MutexLock lock(mutex_);
  IndexLocked();
  auto it = by_id_.find(record.nnid);
  if (it == by_id_.end()) return false;
  MappingRecord& row = rows_[static_cast<std::size_t>(it->second)];
  // Another row may now be the first with the old or the new name, so the maps are rebuilt rather
  // than patched. The row found here stays valid, as no row moves.
  if (row.nat_name != record.nat_name) index_stale_ = true;
  row.nat_name = record.nat_name;
  row.protocol = record.protocol;
  row.n_ip = record.n_ip;
  row.n_port = record.n_port;
  row.w_port = record.w_port;
  row.server = record.server;
  row.domain = record.domain;
  row.setting = record.setting;
  return true;
}

bool MappingTable::Remove(std::string_view nnid) {
  common::MutexLock lock(mutex_);
  auto it = std::find_if(rows_.begin(), rows_.end(),
                         [&](const MappingRecord& r) { return r.nnid == nnid; });
  if (it == rows_.end()) return false;
  rows_.erase(it);
  // Rows behind the erased one move up: after row 2 goes, the former row 3 is row 2, so the stored
  // positions no longer fit.
  index_stale_ = true;
  return true;
}

std::size_t MappingTable::RemoveAll(const std::unordered_set<std::string>& ids) {
  if (ids.empty()) return 0;
  common::MutexLock lock(mutex_);
  const std::size_t before = rows_.size();
  std::erase_if(rows_, [&](const MappingRecord& r) { return ids.count(r.nnid) != 0; });
  if (rows_.size() != before) index_stale_ = true;
  return before - rows_.size();
}

void MappingTable::Clear() {
  common::MutexLock lock(mutex_);
  rows_.clear();
  by_id_.clear();
  by_name_.clear();
  index_stale_ = false;
}

DisplayStatus StatusOf(std::string_view nat_info) {
  if (nat_info.empty() || nat_info == kIdle) return {"待启动", Badge::kIdle};
  if (nat_info == kFetching || nat_info == kStarting) return {"启动中", Badge::kRunning};
  if (nat_info == kReconnecting) return {"重连中", Badge::kReconnecting};
  // Any text other than the words tested above counts as started.
  return {"已启动", Badge::kRunning};
}

std::vector<MenuEntry> RowMenu(std::string_view nat_info) {
  std::vector<int> codes;
  if (nat_info.empty() || nat_info == kIdle) {
    codes = {1, 3, 4};
  } else if (nat_info == kReconnecting || nat_info == kFetching || nat_info == kStarting) {
    codes = {2, 3};
  } else if (nat_info.find(':') != std::string_view::npos) {
    // The state words were tested first, so a colon here marks an address. "a//b:1" offers code 9
    // and "a:1" code 8; a text without a colon gets an empty menu.
    const bool http = nat_info.find("//") != std::string_view::npos;
    codes = {6, 5, http ? 9 : 8, 2, 7, 3, 4};
  }
  std::vector<MenuEntry> entries;
  for (int code : codes) entries.push_back({Caption(code), code});
  return entries;
}

int ActionForCaption(std::string_view caption) {
  std::size_t end = caption.size();
  while (end > 0 && caption[end - 1] == ' ') --end;
  caption = caption.substr(0, end);
  for (const Action& a : kActions) {
    if (a.label == caption) return a.code;
  }
  return 0;
}

std::vector<std::string> SplitMappingList(std::string_view text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  constexpr std::string_view kSeparator = "},{";
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(kSeparator, start);
    // For "{a},{b}" the first cut is at 2 and gives "{a", the second piece starts at 5 and is
    // "b}"; the two checks below restore "{a}" and "{b}". An empty piece becomes "{}", and back()
    // is defined because a brace has been put in front by then.
    std::string piece(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (piece.empty() || piece.front() != '{') piece.insert(piece.begin(), '{');
    if (piece.back() != '}') piece.push_back('}');
    pieces.push_back(std::move(piece));
    if (at == std::string_view::npos) break;
    start = at + kSeparator.size();
  }
  return pieces;
}

}  // namespace portlyn::mapping
