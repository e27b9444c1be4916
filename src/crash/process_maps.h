// The mappings of another process as /proc/PID/maps lists them. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace portlyn::crash {

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool read = false, write = false, exec = false, shared = false;
  std::uint64_t offset = 0;  // in the file
  std::uint64_t inode = 0;
  // From smaps: pages written since mapped, and pages present (resident or swapped);
  // -1 when unknown.
  std::int64_t anonymous_kb = -1;
  std::int64_t present_kb = -1;
  std::string path;  // a file, "[stack]", "[vdso]", ... or empty
};

// From /proc/PID/smaps (or maps, without the anonymous sizes); empty when neither
// can be read.
std::vector<Mapping> ReadMaps(pid_t pid);
// The raw text of /proc/PID/maps.
std::string ReadMapsText(pid_t pid);
// The mapping holding address, or null.
const Mapping* FindMapping(const std::vector<Mapping>& maps, std::uint64_t address);

}  // namespace portlyn::crash
