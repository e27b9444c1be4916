#include "mapping/port_picker.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace portlyn::mapping {
namespace {

// The most bytes read of one socket table: a busy machine has a few megabytes.
constexpr std::size_t kMaxTableBytes = 64u << 20;

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool ParseHex(std::string_view text, std::uint64_t* out) {
  if (text.empty() || text.size() > 16) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  *out = value;
  return true;
}

bool ParseDecimal(std::string_view text, std::uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *out = value;
  return true;
}

// The kernel prints each 32-bit word of the address in the machine's byte order.
bool ParseAddress(std::string_view hex, bool v6, std::string* out) {
  const std::size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  unsigned char bytes[16];
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t value = 0;
    if (!ParseHex(hex.substr(w * 8, 8), &value)) return false;
    const auto word = static_cast<std::uint32_t>(value);
    std::memcpy(bytes + w * 4, &word, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text) == nullptr) return false;
  *out = text;
  return true;
}

std::string ReadText(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Socket inode -> owning process id, for the inodes wanted. Processes whose
// descriptors may not be read are passed over.
std::unordered_map<std::uint64_t, std::string> SocketOwners(
    const std::filesystem::path& proc, const std::unordered_set<std::uint64_t>& wanted) {
  std::unordered_map<std::uint64_t, std::string> owners;
  DIR* processes = ::opendir(proc.c_str());
  if (processes == nullptr) return owners;
  while (dirent* p = ::readdir(processes)) {
    if (owners.size() == wanted.size()) break;
    if (!IsNumber(p->d_name)) continue;
    const std::filesystem::path fd_dir = proc / p->d_name / "fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    const int dir_fd = ::dirfd(fds);
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      const ssize_t n = ::readlinkat(dir_fd, f->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view link(target, static_cast<std::size_t>(n));
      constexpr std::string_view kSocket = "socket:[";
      if (!link.starts_with(kSocket) || !link.ends_with("]")) continue;
      std::uint64_t inode = 0;
      if (!ParseDecimal(link.substr(kSocket.size(), link.size() - kSocket.size() - 1), &inode)) {
        continue;
      }
      if (wanted.contains(inode)) owners.emplace(inode, p->d_name);
    }
    ::closedir(fds);
  }
  ::closedir(processes);
  return owners;
}

std::string ProcessName(const std::filesystem::path& proc, const std::string& pid) {
  // The executable's own name: "comm" is cut to 15 bytes, which would not match the
  // service's table for a longer name.
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(proc / pid / "exe", ec).string();
  if (!ec && !exe.empty()) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    const std::string base = std::filesystem::path(exe).filename().string();
    if (!base.empty()) return base;
  }
  // The first word of the command line, where the link may not be read.
  const std::string cmdline = ReadText(proc / pid / "cmdline", 4096);
  const std::string first = cmdline.substr(0, cmdline.find('\0'));
  if (!first.empty()) {
    const std::string base = std::filesystem::path(first).filename().string();
    if (!base.empty()) return base;
  }
  std::string name = ReadText(proc / pid / "comm", 256);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

// The address a mapping should use for a socket bound to `address`; empty when
// the mapping cannot reach it (the UDP relay speaks IPv4 only).
std::string MappedAddress(const std::string& address, bool v6, bool tcp) {
  if (!v6) return address == "0.0.0.0" ? std::string("127.0.0.1") : address;
  if (address.starts_with("::ffff:") && address.find('.') != std::string::npos) {
    const std::string v4 = address.substr(7);
    return v4 == "0.0.0.0" ? std::string("127.0.0.1") : v4;
  }
  if (address == "::") return tcp ? std::string("::1") : std::string("127.0.0.1");
  return tcp ? address : std::string();
}

}  // namespace

int PortableTcpState(int linux_state) {
  switch (linux_state) {
    case 1:  // established
      return 5;
    case 2:  // syn sent
      return 3;
    case 3:   // syn received
    case 12:  // new syn received
      return 4;
    case 4:  // fin wait 1
      return 6;
    case 5:  // fin wait 2
      return 7;
    case 6:  // time wait
      return 11;
    case 7:  // close
      return 1;
    case 8:  // close wait
      return 8;
    case 9:  // last ack
      return 10;
    case 10:  // listen
      return 2;
    case 11:  // closing
      return 9;
  }
  return 100 + linux_state;
}

std::string TcpStateName(int state) {
  static constexpr std::string_view kNames[] = {"已关闭",   "正在监听",  "同步发送",  "同步接收",
                                                "已建立",   "FIN_WAIT1", "FIN_WAIT2", "关闭等待",
                                                "正在关闭", "最后确认",  "延时等待",  "删除"};
  if (state >= 1 && state <= 12) return std::string(kNames[state - 1]);
  return std::to_string(state);
}

std::vector<SocketEntry> ParseSocketTable(std::string_view text, bool v6, bool tcp) {
  std::vector<SocketEntry> entries;
  bool header = true;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (header) {
      header = false;
      continue;
    }
    const std::vector<std::string_view> w = Words(line);
    if (w.size() < 10) continue;
    const std::size_t colon = w[1].find(':');
    if (colon == std::string_view::npos) continue;
    SocketEntry entry;
    entry.v6 = v6;
    std::uint64_t port = 0;
    std::uint64_t state = 0;
    std::uint64_t uid = 0;
    if (!ParseAddress(w[1].substr(0, colon), v6, &entry.address) ||
        !ParseHex(w[1].substr(colon + 1), &port) || port > 65535 || !ParseHex(w[3], &state) ||
        !ParseDecimal(w[7], &uid) || uid > UINT32_MAX || !ParseDecimal(w[9], &entry.inode)) {
      continue;
    }
    entry.port = static_cast<std::uint16_t>(port);
    entry.uid = static_cast<std::uint32_t>(uid);
    entry.state = tcp ? PortableTcpState(static_cast<int>(state)) : 0;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string Explanation(std::string_view process_info, std::string_view name) {
  if (name.empty()) return std::string();
  const std::string key = std::string(name) + "[";
  const std::size_t at = process_info.find(key);
  if (at == std::string_view::npos) return std::string();
  const std::size_t start = at + key.size();
  const std::size_t end = process_info.find(']', start);
  return std::string(process_info.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string UserName(std::uint32_t uid) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error =
        ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_name == nullptr || *found->pw_name == '\0') {
      return std::to_string(uid);
    }
    return found->pw_name;
  }
}

int KnownProgramCount(std::string_view process_info) {
  return static_cast<int>(std::count(process_info.begin(), process_info.end(), '['));
}

std::string KnownProgramsText(std::string_view process_info) {
  return "目前可分析解释的进程数量：" + std::to_string(KnownProgramCount(process_info)) +
         " 个，官方正在努力更新增加，欢迎大家踊跃投稿！";
}

std::string PickerSummary(app::Protocol protocol, std::size_t rows) {
  return "当前协议：" + std::string(app::ProtocolText(protocol)) +
         "，本机正在监听端口的进程数量：" + std::to_string(rows) + " 个";
}

std::vector<PickerRow> ListListeningPrograms(app::Protocol kind, std::string_view process_info,
                                             const std::filesystem::path& proc) {
  const bool tcp = kind != app::Protocol::kUdp;
  std::vector<SocketEntry> entries;
  for (bool v6 : {false, true}) {
    const char* file = tcp ? (v6 ? "tcp6" : "tcp") : (v6 ? "udp6" : "udp");
    for (SocketEntry& e :
         ParseSocketTable(ReadText(proc / "net" / file, kMaxTableBytes), v6, tcp)) {
      if (tcp && e.state != 2) continue;  // listening sockets only
      if (e.port == 0) continue;
      entries.push_back(std::move(e));
    }
  }
  std::unordered_set<std::uint64_t> inodes;
  for (const SocketEntry& e : entries) {
    if (e.inode != 0) inodes.insert(e.inode);
  }
  const std::unordered_map<std::uint64_t, std::string> owners = SocketOwners(proc, inodes);
  std::unordered_map<std::string, std::string> names;    // pid -> name
  std::unordered_map<std::uint32_t, std::string> users;  // uid -> name

  std::vector<PickerRow> rows;
  std::unordered_map<std::uint16_t, std::size_t> by_port;
  for (const SocketEntry& e : entries) {
    PickerRow row;
    row.address = MappedAddress(e.address, e.v6, tcp);
    if (row.address.empty()) continue;
    if (auto owner = owners.find(e.inode); owner != owners.end()) {
      auto [name, fresh] = names.try_emplace(owner->second);
      if (fresh) name->second = ProcessName(proc, owner->second);
      row.name = name->second;
    } else {
      auto [user, fresh] = users.try_emplace(e.uid);
      if (fresh) user->second = UserName(e.uid);
      row.owner = user->second;
    }
    row.port = std::to_string(e.port);
    row.explanation = Explanation(process_info, row.name);
    row.sort_key = row.explanation.empty() ? kUnexplainedKey : kExplainedKey;
    auto [seen, added] = by_port.try_emplace(e.port, rows.size());
    if (added) {
      rows.push_back(std::move(row));
    } else if (rows[seen->second].name.empty() && !row.name.empty()) {
      rows[seen->second] = std::move(row);  // an owner we can name beats an unknown one
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const PickerRow& a, const PickerRow& b) { return a.sort_key < b.sort_key; });
  return rows;
}

}  // namespace portlyn::mapping
