/*
 * A hash set answers the look-up and a queue in arrival order decides what to forget; both change
 * together under one mutex.
 */
#include "server/replay_memory.h"

#include "server/text_util.h"

namespace portlyn::server {

bool ReplayMemory::FirstSight(std::string_view sealed, std::int64_t now_ms) {
  // A digest keeps the memory small whatever the sealed texts' length.
  std::string digest = Sha256Hex(sealed).substr(0, 32);
  common::MutexLock lock(mutex_);
  while (!order_.empty() &&
         (order_.size() >= capacity_ || now_ms - order_.front().first > lifetime_ms_)) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  // A replay returns before the queue is touched, so the first sighting's time stands and no
  // digest is queued twice.
  if (!seen_.insert(digest).second) return false;
  order_.emplace_back(now_ms, std::move(digest));
  return true;
}

std::size_t ReplayMemory::size() const {
  common::MutexLock lock(mutex_);
  return seen_.size();
}

}  // namespace portlyn::server
