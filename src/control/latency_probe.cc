/*
 * Measures how long a host takes to answer and gives it as decimal milliseconds, or kProbeFailed.
 * The combined probe tries an ICMP echo first and turns to a TCP connect when that fails for
 * whatever reason. Both attempts run alike: fix a deadline, resolve the name to one address, open
 * a socket, start the exchange, then poll until an answer or the deadline. Calls share no state
 * here; each has its own socket and buffers.
 */
#include "control/latency_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/crypto.h"

namespace portlyn::control {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kEchoPayload = 32;

// Closes the descriptor on every way out.
struct Fd {
  // -1 means nothing to close. One Fd must own a descriptor, since a copy would close the same
  // number again.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Own copy of a resolved address, still valid once the resolver's list is freed; the storage has
// room for IPv4 and IPv6.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Takes just the first entry of the resolver's list. No service is asked for, so the port stays
// unset until SetPort fills it for TCP.
std::optional<Address> Resolve(std::string_view host, int socktype, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* result = nullptr;
  if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &result) != 0 ||
      result == nullptr) {
    return std::nullopt;
  }
  Address addr;
  addr.length = std::min<socklen_t>(result->ai_addrlen, sizeof addr.storage);
  std::memcpy(&addr.storage, result->ai_addr, addr.length);
  ::freeaddrinfo(result);
  return addr;
}

void SetPort(Address* addr, std::uint16_t port) {
  if (addr->storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr->storage)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&addr->storage)->sin_port = htons(port);
  }
}

int Normalised(int timeout_ms) { return timeout_ms > 0 ? timeout_ms : kDefaultProbeTimeoutMs; }

// Clamped at 0 because poll takes a negative time-out as no limit; with 0 it still reports an
// answer that has already arrived.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string ElapsedText(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return std::to_string(ms.count());
}

// Ones' complement sum of big-endian 16-bit words, carries folded back in, then inverted. The
// bytes FF FF 00 02 add up to 0x10001, fold to 0x0002 and give 0xFFFD. The checksum field must
// still be zero when this runs.
std::uint16_t Checksum(const unsigned char* data, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (len % 2 != 0) sum += data[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

std::string ProbeEcho(std::string_view host, int timeout_ms) {
  const Clock::time_point start = Clock::now();
  // Fixed before the lookup, so time spent resolving shortens the wait for the reply; the reported
  // figure counts from the send alone.
  const Clock::time_point deadline = start + std::chrono::milliseconds(Normalised(timeout_ms));
  std::optional<Address> addr = Resolve(host, SOCK_DGRAM, AF_INET);
  if (!addr) return std::string(kProbeFailed);
  // Refused unless the process's group is in net.ipv4.ping_group_range.
  Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP)};
  if (sock.fd < 0) return std::string(kProbeFailed);

  unsigned char packet[sizeof(icmphdr) + kEchoPayload] = {};
  auto* header = reinterpret_cast<icmphdr*>(packet);
  const auto sequence = static_cast<std::uint16_t>(common::RandomInt(1, 65535));
  header->type = ICMP_ECHO;
  header->code = 0;
  header->un.echo.id = 0;  // the system puts the socket's own identifier here
  header->un.echo.sequence = htons(sequence);
  for (std::size_t i = 0; i < kEchoPayload; ++i) packet[sizeof(icmphdr) + i] = 'a' + i % 23;
  header->checksum = htons(Checksum(packet, sizeof packet));

  const Clock::time_point sent = Clock::now();
  if (::sendto(sock.fd, packet, sizeof packet, 0, addr->get(), addr->length) < 0) {
    return std::string(kProbeFailed);
  }
  for (;;) {
    pollfd pfd{sock.fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::string(kProbeFailed);
    unsigned char reply[1500];
    ssize_t n = ::recv(sock.fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof(icmphdr))) return std::string(kProbeFailed);
    // A datagram ICMP socket delivers the message without its IP header, so the ICMP header is at
    // offset 0. Another type or sequence is skipped and the wait goes on against the same
    // deadline.
    const auto* got = reinterpret_cast<const icmphdr*>(reply);
    if (got->type == ICMP_ECHOREPLY && ntohs(got->un.echo.sequence) == sequence) {
      return ElapsedText(sent);
    }
  }
}

std::string ProbeTcpConnect(std::string_view host, std::uint16_t port, int timeout_ms,
                            bool any_family) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(Normalised(timeout_ms));
  std::optional<Address> addr = Resolve(host, SOCK_STREAM, any_family ? AF_UNSPEC : AF_INET);
  if (!addr) return std::string(kProbeFailed);
  SetPort(&*addr, port);
  Fd sock{
      ::socket(addr->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
  if (sock.fd < 0) return std::string(kProbeFailed);

  // Without a bound a connect to a silent host would wait for the system's own
  // time-out, minutes on Linux.
  const Clock::time_point start = Clock::now();
  if (::connect(sock.fd, addr->get(), addr->length) == 0) {
    return ElapsedText(start);
  }
  if (errno != EINPROGRESS) return std::string(kProbeFailed);
  for (;;) {
    pollfd pfd{sock.fd, POLLOUT, 0};
    int ready = ::poll(&pfd, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::string(kProbeFailed);
    // Writable means only that the connect has ended; SO_ERROR tells success from failure, and a
    // refused connection counts as failure.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      return std::string(kProbeFailed);
    }
    return ElapsedText(start);
  }
}

std::string ProbeLatency(std::string_view host, std::uint16_t port, int timeout_ms) {
  // Each attempt gets the full time-out, so at 500 ms a silent host can cost about 1000 ms of
  // waiting. An echo faster than a millisecond reads "0" and is a success.
  std::string echo = ProbeEcho(host, timeout_ms);
  if (echo != kProbeFailed) return echo;
  return ProbeTcpConnect(host, port, timeout_ms);
}

}  // namespace portlyn::control
