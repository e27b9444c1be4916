// Name resolution for the socket kit's callers. Any thread; it blocks, so it stays
// off the I/O threads.
#pragma once

#include <string>
#include <string_view>

namespace portlyn::net {

// The first address of a host name as text (its first IPv4 address when it has
// one, else its first IPv6 address); a numeric address comes back in its usual
// form. Empty when it cannot be resolved. Blocks for a name look-up.
std::string GetIpAddress(std::string_view host);

}  // namespace portlyn::net
