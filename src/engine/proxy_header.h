// PROXY protocol headers (version 1 text and version 2 binary) that tell the local
// service who the visitor is. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace portlyn::engine {

enum class ProxyTransport { kStream, kDatagram };  // "TCP"/0x?1 or "UDP"/0x?2

// version 1 or 2; source = visitor, destination = local service, both numeric
// addresses (IPv4 dotted or IPv6). Same-family pairs use their own form; when one
// side is IPv6 the other is written as an IPv4-mapped IPv6 address ("TCP6", family
// 0x21/0x22). An address that is not numeric gives "PROXY UNKNOWN\r\n" (version 1)
// or the 16-byte LOCAL header (version 2). Empty for another version.
std::string BuildProxyHeader(int version, ProxyTransport transport, std::string_view source_ip,
                             std::uint16_t source_port, std::string_view dest_ip,
                             std::uint16_t dest_port);

// The value of "proxy_protocol=" for an option text: 2 when it holds "-pp=2", else
// 1 when it holds "-pp=1", else 0.
int ProxyVersionFromOptions(std::string_view option_text);

}  // namespace portlyn::engine
