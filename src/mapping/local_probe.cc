/*
 * Reads a typed port, times a TCP connect to the local service and lists this machine's addresses,
 * each function on its own and without shared state.
 */
#include "mapping/local_probe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "control/latency_probe.h"

namespace portlyn::mapping {

std::optional<std::uint16_t> LocalPortOf(std::string_view text) {
  // Five digits reach 99999 at most, so value cannot overflow. Leading zeros count: "00080" gives
  // 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

LocalProbeResult ProbeLocalService(std::string_view host, std::uint16_t port, int timeout_ms) {
  LocalProbeResult result;
  const std::string ms = control::ProbeTcpConnect(host, port, timeout_ms, true);
  result.up = ms != control::kProbeFailed;
  if (result.up) {
    result.ms = ms;
    result.text = "连接内网服务器正常，测试延迟 " + ms + " ms";
  } else {
    result.text = std::string(kLocalServiceDown);
  }
  return result;
}

std::vector<LocalAddressChoice> LocalAddressChoices(bool with_v6) {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // getifaddrs also lists interfaces that have no address.
      if (a->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) v4.push_back(text);
      } else if (a->ifa_addr->sa_family == AF_INET6 && with_v6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;  // needs a scope
        if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) {
          v6.push_back(text);
        }
      }
    }
    ::freeifaddrs(list);
  }
  // Also gives the list an entry when getifaddrs failed. The walk below runs backwards, so an
  // entry put in front comes out last of the IPv4 ones.
  if (std::find(v4.begin(), v4.end(), "127.0.0.1") == v4.end()) v4.insert(v4.begin(), "127.0.0.1");
  std::vector<LocalAddressChoice> choices;
  auto add = [&](const std::string& address) {
    // An address found on two interfaces is offered once, at its first place in the backward walk.
    for (const LocalAddressChoice& c : choices) {
      if (c.address == address) return;
    }
    // Only the label carries the suffix; the address stays plain for use in the field.
    choices.push_back(
        {address, address == "127.0.0.1" ? address + std::string(kRecommendedSuffix) : address});
  };
  for (auto it = v4.rbegin(); it != v4.rend(); ++it) add(*it);
  for (auto it = v6.rbegin(); it != v6.rend(); ++it) add(*it);
  return choices;
}

}  // namespace portlyn::mapping
