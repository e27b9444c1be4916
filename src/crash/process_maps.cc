/*
 * Parses the kernel's text about a process under /proc into Mapping values and finds the one that
 * holds an address. ReadMaps goes through the lines in order: a header line opens a new entry, and
 * the size lines that follow belong to the entry opened last. Nothing is cached, so a result shows
 * the process as it was at the call.
 */
#include "crash/process_maps.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace portlyn::crash {

namespace {

std::string ReadProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string ReadMapsText(pid_t pid) { return ReadProcFile(pid, "maps"); }

std::vector<Mapping> ReadMaps(pid_t pid) {
  std::vector<Mapping> maps;
  std::string text = ReadProcFile(pid, "smaps");
  // The plain list has the same header lines, so the loop below reads either text; the sizes then
  // stay at -1.
  if (text.empty()) text = ReadMapsText(pid);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    long long kb = 0;
    if (!maps.empty() && std::sscanf(line.c_str(), "Anonymous: %lld kB", &kb) == 1) {
      maps.back().anonymous_kb = kb;
      continue;
    }
    if (!maps.empty() && (std::sscanf(line.c_str(), "Rss: %lld kB", &kb) == 1 ||
                          std::sscanf(line.c_str(), "Swap: %lld kB", &kb) == 1)) {
      // The unknown -1 is lifted to 0 before adding: Rss 8 and Swap 4 give 8, then 12.
      maps.back().present_kb = std::max<std::int64_t>(maps.back().present_kb, 0) + kb;
      continue;
    }
    Mapping m;
    char perms[5] = {};
    unsigned dev_major = 0, dev_minor = 0;
    int consumed = 0;
    // %n is not counted in the result, so 7 means a complete header; it marks where the path
    // begins.
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s %" SCNx64 " %x:%x %" SCNu64 " %n",
                    &m.start, &m.end, perms, &m.offset, &dev_major, &dev_minor, &m.inode,
                    &consumed) < 7) {
      continue;
    }
    m.read = perms[0] == 'r';
    m.write = perms[1] == 'w';
    m.exec = perms[2] == 'x';
    m.shared = perms[3] == 's';
    if (consumed > 0 && static_cast<std::size_t>(consumed) <= line.size()) {
      m.path = line.substr(static_cast<std::size_t>(consumed));
    }
    maps.push_back(std::move(m));
  }
  return maps;
}

// The end is exclusive, so an address equal to one mapping's end belongs to the next, if that
// starts there. The pointer goes into maps and lasts only while that vector is unchanged.
const Mapping* FindMapping(const std::vector<Mapping>& maps, std::uint64_t address) {
  for (const Mapping& m : maps) {
    if (address >= m.start && address < m.end) return &m;
  }
  return nullptr;
}

}  // namespace portlyn::crash
