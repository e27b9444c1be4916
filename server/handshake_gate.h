// HandshakeGate: counts the connections of each source address that have not
// sent their first message (the handshake, a visitor id), so that one address cannot hold many of
// them (each holds a descriptor and a buffer until it times out). Only connections that are slow
// count against a newcomer: when the address is at its cap, the oldest of its connections that has
// been in its handshake longer than the slow time is closed to make room, so a burst of quick
// handshakes behind one address (a NAT) is let through and a few half-open connections cannot lock
// its neighbours out. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "common/net/socket_types.h"
#include "common/thread_annotations.h"

namespace portlyn::server {

class HandshakeGate {
 public:
  static constexpr std::int64_t kDefaultSlowMs = 1000;
  explicit HandshakeGate(int per_address, std::int64_t slow_ms = kDefaultSlowMs)
      : per_address_(per_address), slow_ms_(slow_ms) {}

  struct Entry {
    bool admitted = false;  // the connection is counted; Leave it once
    net::ConnId evict = 0;  // a slow connection of the address the caller closes now
  };
  // One more connection of the address in its handshake, at now_ms.
  Entry Enter(const std::string& address, net::ConnId id, std::int64_t now_ms);
  // The connection completed its handshake or closed; harmless when not counted.
  void Leave(const std::string& address, net::ConnId id);
  std::size_t waiting(const std::string& address) const;

 private:
  struct Waiting {
    net::ConnId id;
    std::int64_t since_ms;
  };
  const int per_address_;
  const std::int64_t slow_ms_;
  mutable common::Mutex mutex_;
  // Oldest first.
  std::unordered_map<std::string, std::deque<Waiting>> waiting_ GUARDED_BY(mutex_);
};

// Raises the soft limit of open files to the hard limit; returns the soft limit
// in force afterwards (0 when it cannot be read).
std::size_t RaiseOpenFileLimit();

}  // namespace portlyn::server
