// MappingTable: the user's mappings in the order the service first listed them; a
// row's position is the number that travels as "cid". The mapping list owns it and
// takes the ModelLock around every insert, field replacement and deletion; the
// table's own lock only keeps each call whole, so readers get copies. Also the
// pure rules every view applies to a row: the display status, the row menu and
// the splitting of the service's list text. Any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/page_views.h"
#include "common/thread_annotations.h"
#include "control/mapping_record.h"

namespace portlyn::mapping {

using MappingRecord = control::MappingRecord;

class MappingTable {
 public:
  std::size_t Size() const;
  std::optional<MappingRecord> Row(int row) const;
  // The mapping id at a position; empty past the last row.
  std::string NnidAt(int row) const;
  // Position of the mapping id, -1 when absent.
  int FindRow(std::string_view nnid) const;
  // Position of the first row with this name, -1 when none.
  int FirstRowNamed(std::string_view name) const;
  std::vector<MappingRecord> Snapshot() const;

  // Appends the nine fields (the command of the service is not kept).
  int Append(const MappingRecord& record);
  // Replaces the eight fields other than the mapping id; false when absent.
  bool ReplaceFields(const MappingRecord& record);
  bool Remove(std::string_view nnid);
  // Every row whose id is in ids goes, in one pass; how many went.
  std::size_t RemoveAll(const std::unordered_set<std::string>& ids);
  void Clear();

 private:
  // The positions by id and by first name, built again on the next lookup after a
  // removal or a change of name; an append keeps them whole.
  void IndexLocked() const REQUIRES(mutex_);

  mutable common::Mutex mutex_;
  std::vector<MappingRecord> rows_ GUARDED_BY(mutex_);
  mutable bool index_stale_ GUARDED_BY(mutex_) = false;
  mutable std::unordered_map<std::string, int> by_id_ GUARDED_BY(mutex_);
  mutable std::unordered_map<std::string, int> by_name_ GUARDED_BY(mutex_);
};

// What a view shows for a "list_natinfo" text.
enum class Badge { kIdle, kRunning, kReconnecting };
struct DisplayStatus {
  std::string_view text;  // "待启动", "启动中", "重连中" or "已启动"
  Badge badge;
};
DisplayStatus StatusOf(std::string_view nat_info);

// The row menu's entries for a "list_natinfo" text: captions padded with blanks
// to one width, and the action code each stands for.
using app::MenuEntry;
std::vector<MenuEntry> RowMenu(std::string_view nat_info);
// The code of a menu caption (trailing blanks ignored); 0 when unknown.
int ActionForCaption(std::string_view caption);

// The service's list text ("{...},{...}") cut at every "},{", each piece with its
// braces restored. An empty text gives no pieces.
std::vector<std::string> SplitMappingList(std::string_view text);

}  // namespace portlyn::mapping
