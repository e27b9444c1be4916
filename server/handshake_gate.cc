#include "server/handshake_gate.h"

#include <sys/resource.h>

namespace portlyn::server {

bool HandshakeGate::Enter(const std::string& address) {
  std::lock_guard lock(mutex_);
  int& count = counts_[address];
  if (count >= per_address_) return false;
  ++count;
  return true;
}

void HandshakeGate::Leave(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(address);
  if (it == counts_.end()) return;
  if (--it->second <= 0) counts_.erase(it);
}

std::size_t HandshakeGate::waiting(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(address);
  return it == counts_.end() ? 0 : static_cast<std::size_t>(it->second);
}

std::size_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace portlyn::server
