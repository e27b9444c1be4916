// ReplayMemory: digests of the sealed values opened lately (link keys, visitor
// ids). Every honest sealing is fresh (random padding), so a sealed text seen before
// is a replay and is refused for the cost of a hash look-up instead of a
// private-key opening. Bounded in count (the oldest are forgotten first) and in
// age. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/thread_annotations.h"

namespace portlyn::server {

class ReplayMemory {
 public:
  ReplayMemory(std::size_t capacity, std::int64_t lifetime_ms)
      : capacity_(capacity), lifetime_ms_(lifetime_ms) {}

  // True the first time the sealed text is seen (it is remembered from now on),
  // false for a replay.
  bool FirstSight(std::string_view sealed, std::int64_t now_ms);
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  const std::int64_t lifetime_ms_;
  mutable common::Mutex mutex_;
  std::unordered_set<std::string> seen_ GUARDED_BY(mutex_);
  std::deque<std::pair<std::int64_t, std::string>> order_ GUARDED_BY(mutex_);  // oldest first
};

}  // namespace portlyn::server
