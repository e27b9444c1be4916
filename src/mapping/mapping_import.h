// ImportMappings: the entries of a mapping file added one after the other through the
// editor's add path (its checks, then the service's), each waiting for the service's
// answer before the next goes out, so every line of the report carries the answer to
// its own entry. A remote port the service says is taken gives way to a random one of
// the line's range (the node catalogue is asked for once, when first needed); an
// entry whose "remote_port" is "random" gets one at once. Blocks the calling thread
// for the answers: never a UI thread or the dispatcher.
#pragma once

#include <chrono>
#include <string_view>

#include "app/user_actions.h"
#include "mapping/mapping_list.h"

namespace portlyn::mapping {

inline constexpr std::string_view kPortTaken = "该外网端口已被占用，请更换端口";
inline constexpr std::string_view kNoAddAnswer = "服务器没有回应";
inline constexpr std::string_view kNotLoggedIn = "未登录，无法导入映射";

struct ImportOptions {
  // How long one answer (an add's, the catalogue's) is waited for.
  std::chrono::milliseconds answer_wait{20000};
  // Random ports tried for an entry whose port is taken.
  int port_tries = 5;
};

app::ImportReport ImportMappings(MappingList& list, std::string_view file_text,
                                 ImportOptions options = {});

}  // namespace portlyn::mapping
