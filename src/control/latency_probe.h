// Reachability and latency of a host: one ICMP echo through an unprivileged ICMP
// datagram socket where the system allows it, else (or when the echo fails) a TCP
// connect bounded by the same time-out. Blocking; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace portlyn::control {

inline constexpr int kDefaultProbeTimeoutMs = 500;
inline constexpr std::string_view kProbeFailed = "-1";

// Milliseconds as decimal text, or "-1" when the host cannot be reached. A time-out
// of 0 or less means kDefaultProbeTimeoutMs.
std::string ProbeLatency(std::string_view host, std::uint16_t port,
                         int timeout_ms = kDefaultProbeTimeoutMs);
// The ICMP part alone; "-1" also when the system refuses ICMP datagram sockets.
std::string ProbeEcho(std::string_view host, int timeout_ms = kDefaultProbeTimeoutMs);
// The TCP part alone: the time a connect to host:port takes. The host's first IPv4
// address, or with any_family its first address of either family.
std::string ProbeTcpConnect(std::string_view host, std::uint16_t port,
                            int timeout_ms = kDefaultProbeTimeoutMs, bool any_family = false);

}  // namespace portlyn::control
