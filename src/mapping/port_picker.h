// The port picker ("选择本机进程"): the programs of this machine that listen on a
// port, read from the system's socket tables (/proc/net/tcp, tcp6, udp, udp6)
// with their owners (socket inodes under /proc/PID/fd, names from
// /proc/PID/comm), explained by the service's known-process table
// ("process_info": entries of name + "[" + explanation + "]"). Sockets whose
// owner cannot be inspected (other users' processes) are listed without a name,
// with the user the socket belongs to (looked up in the user database, which may
// block). Pure functions of the files they read; blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_views.h"

namespace portlyn::mapping {

inline constexpr std::string_view kPickProgram = "请选择一个进程信息";
using app::kExplainedKey;
using app::kPickerLoading;
using app::kUnexplainedKey;

// One endpoint of a socket table.
struct SocketEntry {
  std::string address;  // as the system has it: "0.0.0.0", "::", "127.0.0.1", "::1"
  std::uint16_t port = 0;
  int state = 0;  // TCP: the state in the numbering of "TcpStateName"; UDP: 0
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;  // the user the socket belongs to
  bool v6 = false;
};

// The rows of one /proc/net table text (tcp, tcp6, udp or udp6), header skipped,
// unreadable lines skipped.
std::vector<SocketEntry> ParseSocketTable(std::string_view text, bool v6, bool tcp);
// Linux's TCP state number into the numbering the names below use (2 = listening).
int PortableTcpState(int linux_state);
// "已关闭", "正在监听", ... "删除"; other numbers as decimal text.
std::string TcpStateName(int state);

// The explanation of a program in the known-process table: the text between the
// first name + "[" and the next "]"; empty when the name does not occur.
std::string Explanation(std::string_view process_info, std::string_view name);
// The number of known programs: the number of "[" in the table.
int KnownProgramCount(std::string_view process_info);

using app::PickerRow;

// The name of a user, or its number as text where the user database has none.
std::string UserName(std::uint32_t uid);

// ListListeningPrograms: for UDP every bound UDP endpoint, else the listening
// TCP sockets; one row per port (the first seen in table order, IPv4 before IPv6,
// a named owner before an unknown one), explained programs first; a row without a
// program's name names the socket's user. proc is the root of the process file
// system.
std::vector<PickerRow> ListListeningPrograms(app::Protocol kind, std::string_view process_info,
                                             const std::filesystem::path& proc = "/proc");

// "目前可分析解释的进程数量：N 个，官方正在努力更新增加，欢迎大家踊跃投稿！"
std::string KnownProgramsText(std::string_view process_info);
// "当前协议：TCP，本机正在监听端口的进程数量：N 个"
std::string PickerSummary(app::Protocol protocol, std::size_t rows);

}  // namespace portlyn::mapping
