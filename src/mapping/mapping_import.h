// ImportMappings: the entries of a mapping file added one after the other through the
// editor's add path (its checks, then the service's), each waiting for the service's
// answer before the next goes out, so every line of the report carries the answer to
// its own entry. A remote port the service says is taken gives way to a random one of
// the line's range (the node catalogue is asked for once, when first needed); an
// entry whose "remote_port" is "random" gets one at once. Blocks the calling thread
// for the answers: never a UI thread or the dispatcher. A stop requested (from any
// thread) wakes the wait at hand and ends the import with what it had done.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "app/user_actions.h"
#include "mapping/mapping_list.h"

namespace portlyn::mapping {

inline constexpr std::string_view kPortTaken = "该外网端口已被占用，请更换端口";
inline constexpr std::string_view kNoAddAnswer = "服务器没有回应";
inline constexpr std::string_view kNotLoggedIn = "未登录，无法导入映射";
// The entry an import was at when it was stopped: before its add went out, after.
inline constexpr std::string_view kStoppedBeforeAdd = "导入已停止，未添加";
inline constexpr std::string_view kStoppedAwaitingAnswer = "导入已停止，未等到服务器的回应";

struct ImportOptions {
  // How long one answer (an add's, the catalogue's) is waited for.
  std::chrono::milliseconds answer_wait{20000};
  // Random ports tried for an entry whose port is taken.
  int port_tries = 5;
};

app::ImportReport ImportMappings(MappingList& list, std::string_view file_text,
                                 std::stop_token stop = {}, ImportOptions options = {});

}  // namespace portlyn::mapping
