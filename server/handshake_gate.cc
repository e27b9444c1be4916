/*
 * Limits how many connections of one address may wait at once, and raises the process's open-file
 * limit. Enter admits a connection, if need be in place of the oldest, and Leave takes it off the
 * list; both work under mutex_.
 */
#include "server/handshake_gate.h"

#include <sys/resource.h>

#include <algorithm>

namespace portlyn::server {

HandshakeGate::Entry HandshakeGate::Enter(const std::string& address, net::ConnId id,
                                          std::int64_t now_ms) {
  common::MutexLock lock(mutex_);
  std::deque<Waiting>& list = waiting_[address];
  Entry entry;
  if (static_cast<int>(list.size()) >= per_address_) {
    // The oldest is the slowest; when even it is quick, the address is in a burst
    // of its own and the newcomer waits its turn outside.
    if (list.empty() || now_ms - list.front().since_ms < slow_ms_) return entry;
    // Entries are appended in order of arrival, so the front is the oldest. The evicted id leaves
    // the list here, and a later Leave for it finds nothing and is harmless.
    entry.evict = list.front().id;
    list.pop_front();
  }
  list.push_back({id, now_ms});
  entry.admitted = true;
  return entry;
}

void HandshakeGate::Leave(const std::string& address, net::ConnId id) {
  common::MutexLock lock(mutex_);
  auto it = waiting_.find(address);
  if (it == waiting_.end()) return;
  std::deque<Waiting>& list = it->second;
  auto found =
      std::find_if(list.begin(), list.end(), [id](const Waiting& w) { return w.id == id; });
  if (found != list.end()) list.erase(found);
  // Empty lists are erased so that the map does not keep addresses that have gone.
  if (list.empty()) waiting_.erase(it);
}

std::size_t HandshakeGate::waiting(const std::string& address) const {
  common::MutexLock lock(mutex_);
  auto it = waiting_.find(address);
  return it == waiting_.end() ? 0 : it->second.size();
}

// Lifts the soft limit to the hard one and returns the limit in force, or 0 when it cannot be
// read.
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
