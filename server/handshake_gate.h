// HandshakeGate: counts the connections of each source address that have not
// completed their handshake, so that one address cannot hold many of them (each
// holds a descriptor and a buffer until it times out). Any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace portlyn::server {

class HandshakeGate {
 public:
  explicit HandshakeGate(int per_address) : per_address_(per_address) {}

  // True when the address may have one more connection in its handshake (counted).
  bool Enter(const std::string& address);
  // The connection completed its handshake or closed; once per Enter that held.
  void Leave(const std::string& address);
  std::size_t waiting(const std::string& address) const;

 private:
  const int per_address_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, int> counts_;
};

// Raises the soft limit of open files to the hard limit; returns the soft limit
// in force afterwards (0 when it cannot be read).
std::size_t RaiseOpenFileLimit();

}  // namespace portlyn::server
