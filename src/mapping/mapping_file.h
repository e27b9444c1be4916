// The mapping file: the user's mappings as a UTF-8 JSON document that "导出映射"
// writes and "导入映射" reads (its members are listed in README.md):
//   {"format": "portlyn-mappings", "version": 1, "mappings": [{"name": ..., "protocol":
//    ..., "local_ip": ..., "local_port": ..., "remote_port" or "domain": ..., "line":
//    ..., "options": {"access", "compress", "encrypt", "auto_start", "advanced"}}]}
// Reading checks every entry on its own, so one bad entry is named and the others
// stay usable. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_views.h"
#include "control/mapping_record.h"

namespace portlyn::mapping {

inline constexpr std::string_view kMappingFileFormat = "portlyn-mappings";
inline constexpr int kMappingFileVersion = 1;
// The largest file read, and the most entries taken from it.
inline constexpr std::size_t kMaxMappingFileBytes = 1024 * 1024;
inline constexpr std::size_t kMaxMappingFileEntries = 1000;
// "remote_port" may be this instead of a port: one from the line's range.
inline constexpr std::string_view kRandomPort = "random";

// One entry: its fields as the editor would hold them, or what is wrong with it.
struct MappingFileEntry {
  std::string name;  // as the file gives it, for naming the entry in a report
  std::optional<app::EditorFields> fields;
  std::string error;
};

struct MappingFile {
  std::string error;  // the whole file is unreadable: no entries
  std::vector<MappingFileEntry> entries;
};

// The file of the mappings, in the table's order, pretty-printed, ending in a newline.
std::string WriteMappingFile(const std::vector<control::MappingRecord>& mappings);
MappingFile ReadMappingFile(std::string_view text);

}  // namespace portlyn::mapping
