/*
 * Splits a configured address text into host and port pairs, then picks one by attempt number with
 * wrap-around, parsing the text afresh on each call.
 */
#include "control/service_addresses.h"

#include "app/settings.h"

namespace portlyn::control {

std::vector<ServiceAddress> ParseServiceAddresses(std::string_view text,
                                                  std::uint16_t default_port) {
  std::vector<ServiceAddress> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find_first_of(",; \t", at);
    const std::string_view entry =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (entry.empty()) continue;
    ServiceAddress address;
    // "host:port" and "[v6]:port"; a bare IPv6 address has more than one colon.
    const bool one_colon = entry.find(':') == entry.rfind(':');
    // Both finds give npos when there is no colon, so a plain host passes this test too. An entry
    // that ParseHostPort refuses becomes a host as a whole, with default_port.
    if ((one_colon || entry.front() == '[') &&
        app::ParseHostPort(entry, &address.host, &address.port)) {
      out.push_back(std::move(address));
      continue;
    }
    address.host = std::string(entry);
    address.port = default_port;
    out.push_back(std::move(address));
  }
  return out;
}

ServiceAddress ServiceAddressFor(std::string_view text, std::uint16_t default_port,
                                 std::size_t attempt) {
  const std::vector<ServiceAddress> all = ParseServiceAddresses(text, default_port);
  if (all.empty()) return {std::string(text), default_port};
  // With three entries, attempt 4 gives index 1. The check above keeps the divisor from being
  // zero.
  return all[attempt % all.size()];
}

}  // namespace portlyn::control
