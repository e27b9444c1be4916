// The control server addresses of "服务器地址": one host, or several separated by
// commas, semicolons or spaces, each optionally with its own ":port" ("[v6]:port"
// for an IPv6 address with a port). Connection attempts take them in turn, so a
// service with several control servers needs nothing in front of them. A host
// name with several addresses is one entry: the connection tries each of them.
// Functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace portlyn::control {

struct ServiceAddress {
  std::string host;
  std::uint16_t port = 0;
};

// The entries of the text; an entry without a port takes default_port.
std::vector<ServiceAddress> ParseServiceAddresses(std::string_view text,
                                                  std::uint16_t default_port);

// The address of the attempt-th connection attempt (0, 1, 2, ...): the entries in
// turn. An empty text gives its host as it is.
ServiceAddress ServiceAddressFor(std::string_view text, std::uint16_t default_port,
                                 std::size_t attempt);

}  // namespace portlyn::control
