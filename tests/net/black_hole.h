// A loopback TCP port that never answers: a listener whose accept queue is full,
// so the system drops every further connection attempt. What a silent relay node
// looks like to a latency probe. Test thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "net/net_test_util.h"

namespace portlyn::net::test {

class BlackHole {
 public:
  BlackHole() {
    listener_ = RawSocket::Bound(SOCK_STREAM, false, &port_);
    // A backlog of 0 holds one finished handshake: the filler's.
    ::listen(listener_.fd(), 0);
    filler_ = RawSocket::Connect(port_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  RawSocket listener_;
  RawSocket filler_;
};

}  // namespace portlyn::net::test
