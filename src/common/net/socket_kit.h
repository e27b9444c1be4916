// The socket kit's zlib helpers. The shared types are in socket_types.h, the TCP
// components in tcp_agent.h and pack_client.h, the UDP client in udp_client.h, name
// resolution in name_lookup.h. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/net/socket_types.h"

namespace portlyn::net {

// zlib stream helpers.
std::size_t GuessCompressBound(std::size_t len);
bool Compress(std::string_view in, std::string* out);  // zlib format, default level
// Grows the output as needed; false for anything but one whole zlib stream or an
// output over 64 MiB.
bool Uncompress(std::string_view in, std::string* out);
// The same with the output capped at max_out bytes; *over_limit (when given) tells
// a stream that would have produced more from one that is invalid.
bool Uncompress(std::string_view in, std::string* out, std::size_t max_out, bool* over_limit);

}  // namespace portlyn::net
