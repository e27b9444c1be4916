#include "mapping/pending_edits.h"

namespace portlyn::mapping {

void PendingEdits::ExpireLocked(std::deque<Entry>& queue) {
  const auto now = std::chrono::steady_clock::now();
  while (!queue.empty() && now - queue.front().sent > kPendingEditLifetime) queue.pop_front();
}

void PendingEdits::Expect(bool add, std::string local_address, std::uint64_t opening) {
  common::MutexLock lock(mutex_);
  std::deque<Entry>& queue = Of(add);
  ExpireLocked(queue);
  if (queue.size() >= kMaxPendingEdits) queue.pop_front();
  queue.push_back({{std::move(local_address), opening}, std::chrono::steady_clock::now()});
}

void PendingEdits::Withdraw(bool add) {
  common::MutexLock lock(mutex_);
  std::deque<Entry>& queue = Of(add);
  if (!queue.empty()) queue.pop_back();
}

std::optional<PendingEdit> PendingEdits::Peek(bool add) {
  common::MutexLock lock(mutex_);
  std::deque<Entry>& queue = Of(add);
  ExpireLocked(queue);
  if (queue.empty()) return std::nullopt;
  return queue.front().edit;
}

std::optional<PendingEdit> PendingEdits::Take(bool add) {
  common::MutexLock lock(mutex_);
  std::deque<Entry>& queue = Of(add);
  ExpireLocked(queue);
  if (queue.empty()) return std::nullopt;
  PendingEdit edit = std::move(queue.front().edit);
  queue.pop_front();
  return edit;
}

void PendingEdits::Clear() {
  common::MutexLock lock(mutex_);
  adds_.clear();
  amends_.clear();
}

}  // namespace portlyn::mapping
