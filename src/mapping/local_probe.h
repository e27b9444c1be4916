// The local (intranet) side of a mapping in the editor: the check "检测内网状态"
// (how long a TCP connect to the local service takes, with its texts) and the
// choices of the local-address drop-down (this machine's addresses, 127.0.0.1
// first recommended). Pure functions and blocking probes; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_views.h"

namespace portlyn::mapping {

inline constexpr std::string_view kBadLocalPort = "内网端口格式错误";
inline constexpr std::string_view kUdpCannotProbe = "UDP 协议无连接，无法进行检测";
inline constexpr std::string_view kLocalServiceDown =
    "连接内网服务器异常，请检查一下内网信息是否正确\r\n"
    "可能原因：游戏没启动、游戏未开放局域网、服务器未启动";
inline constexpr std::string_view kRecommendedSuffix = "（推荐首选）";
// The connect of the local probe gives up after this long.
inline constexpr int kLocalProbeTimeoutMs = 3000;

// A local port typed by the user: an integer from 1 to 65535, digits only.
std::optional<std::uint16_t> LocalPortOf(std::string_view text);

struct LocalProbeResult {
  bool up = false;
  std::string ms;    // the connect time when up
  std::string text;  // "连接内网服务器正常，测试延迟 N ms" or the failure text
};
// A TCP connect to host:port (either address family), bounded by timeout_ms.
LocalProbeResult ProbeLocalService(std::string_view host, std::uint16_t port,
                                   int timeout_ms = kLocalProbeTimeoutMs);

using app::LocalAddressChoice;
// The machine's IPv4 addresses, last entry first, 127.0.0.1 always among them;
// with_v6 adds its IPv6 addresses that need no scope (the TCP and HTTP relays
// reach them; the UDP relay speaks IPv4 only).
std::vector<LocalAddressChoice> LocalAddressChoices(bool with_v6);

}  // namespace portlyn::mapping
