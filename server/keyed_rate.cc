/*
 * Limits how often each key may act. Buckets are not refilled by a timer: Level works out the
 * tokens from the time passed, and Take stores the result.
 */
#include "server/keyed_rate.h"

#include <algorithm>
#include <vector>

namespace portlyn::server {

double KeyedRate::Level(const Bucket& b, std::int64_t now_ms) const {
  // With 2 tokens a second, 1 token left and 1500 ms passed, the level is 4, unless burst is
  // lower.
  return std::min(burst_, b.tokens + static_cast<double>(now_ms - b.at_ms) * per_ms_);
}

bool KeyedRate::Take(const std::string& key, std::int64_t now_ms) {
  common::MutexLock lock(mutex_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_keys_) Prune(now_ms);
    if (burst_ < 1) return false;
    buckets_.emplace(key, Bucket{burst_ - 1, now_ms});
    return true;
  }
  const double level = Level(it->second, now_ms);
  if (level < 1) return false;
  it->second = {level - 1, now_ms};
  return true;
}

bool KeyedRate::Has(const std::string& key, std::int64_t now_ms) const {
  common::MutexLock lock(mutex_);
  auto it = buckets_.find(key);
  return it == buckets_.end() ? burst_ >= 1 : Level(it->second, now_ms) >= 1;
}

std::size_t KeyedRate::keys() const {
  common::MutexLock lock(mutex_);
  return buckets_.size();
}

void KeyedRate::Prune(std::int64_t now_ms) {
  // A full bucket equals an unknown key, so forgetting it changes nothing.
  std::erase_if(buckets_, [&](const auto& item) { return Level(item.second, now_ms) >= burst_; });
  if (buckets_.size() < max_keys_) return;
  // Still full: forget the fuller half.
  std::vector<double> levels;
  levels.reserve(buckets_.size());
  for (const auto& [key, b] : buckets_) levels.push_back(Level(b, now_ms));
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  // Levels 1, 3, 5 and 7 give 5: the keys at 5 and 7 go, those that spent most stay.
  const double median = levels[levels.size() / 2];
  std::erase_if(buckets_, [&](const auto& item) { return Level(item.second, now_ms) >= median; });
}

}  // namespace portlyn::server
