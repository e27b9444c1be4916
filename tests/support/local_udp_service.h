// A local UDP service on 127.0.0.1 or ::1 for the relay tests: records every
// datagram by sender port and, when echoing, answers it with the same bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace portlyn::support {

// Binds a loopback socket to a port the system picks, then lets one thread receive until the
// destructor stops it. The thread files each datagram in got_ under mu_, and Datagrams and Count
// read it under the same lock.
class LocalUdpService {
 public:
  explicit LocalUdpService(bool echo = true, int family = AF_INET) : echo_(echo) {
    fd_ = ::socket(family, SOCK_DGRAM, 0);
    int big = 4 << 20;  // room for bursts
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      len = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(a);
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a4;
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address was bound with port 0, so the real port is known only after getsockname.
    port_ = ntohs(PortOf(a));
    // Started last, once the socket and the port are set, since Run uses fd_ straight away.
    thread_ = std::thread([this] { Run(); });
  }
  ~LocalUdpService() {
    stop_ = true;
    // Joined before the close, so that Run does not poll a closed descriptor.
    thread_.join();
    ::close(fd_);
  }
  LocalUdpService(const LocalUdpService&) = delete;
  LocalUdpService& operator=(const LocalUdpService&) = delete;

  std::uint16_t port() const { return port_; }
  std::map<std::uint16_t, std::vector<std::string>> Datagrams() {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::size_t Count() {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto& [p, v] : got_) n += v.size();
    return n;
  }

 private:
  static std::uint16_t PortOf(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                   : reinterpret_cast<const sockaddr_in&>(a).sin_port;
  }
  void Run() {
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop see stop_ even when nothing arrives.
      if (::poll(&p, 1, 20) != 1) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        // Recorded before the echo goes out, so a sender that has its answer finds the datagram in
        // Datagrams. An empty datagram counts too.
        std::lock_guard lk(mu_);
        got_[ntohs(PortOf(from))].emplace_back(buf.data(), static_cast<std::size_t>(n));
      }
      if (echo_) {
        ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  const bool echo_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::uint16_t, std::vector<std::string>> got_;
  std::thread thread_;
};

}  // namespace portlyn::support
