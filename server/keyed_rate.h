// KeyedRate: a token bucket per key (a remote address, an account): each key may
// spend burst tokens at once and earns per_second more. Keys whose bucket is full
// again are forgotten, so the table holds only keys that spent lately; past
// max_keys the fullest are forgotten first. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/thread_annotations.h"

namespace portlyn::server {

class KeyedRate {
 public:
  KeyedRate(double per_second, double burst, std::size_t max_keys = 100000)
      : per_ms_(per_second / 1000.0), burst_(burst), max_keys_(max_keys) {}

  // Spends one token of the key; false (nothing spent) when its bucket is empty.
  bool Take(const std::string& key, std::int64_t now_ms);
  // Whether the key has a token left, without spending it.
  bool Has(const std::string& key, std::int64_t now_ms) const;
  std::size_t keys() const;

 private:
  struct Bucket {
    double tokens;
    std::int64_t at_ms;
  };
  double Level(const Bucket& b, std::int64_t now_ms) const;
  void Prune(std::int64_t now_ms) REQUIRES(mutex_);

  const double per_ms_;
  const double burst_;
  const std::size_t max_keys_;
  mutable common::Mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mutex_);
};

}  // namespace portlyn::server
