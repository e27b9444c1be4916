// DescriptorBudget: the connections the service's listeners may hold at once, one
// descriptor each, shared by every port of the process. It stays a reserve below
// the open-file limit, so that a full table of connections still leaves
// descriptors to accept a newcomer (and to evict an idle link for it), to open
// files and to log. Any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace portlyn::server {

class DescriptorBudget {
 public:
  explicit DescriptorBudget(std::size_t limit) : limit_(limit) {}

  // Counts one more connection; false when that takes the count past the limit
  // (it is counted still: the caller frees one, the newcomer's or another's).
  bool Take() { return used_.fetch_add(1, std::memory_order_acq_rel) < limit_; }
  void Give() { used_.fetch_sub(1, std::memory_order_acq_rel); }
  std::size_t used() const { return used_.load(std::memory_order_acquire); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace portlyn::server
