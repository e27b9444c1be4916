/*
 * Keeps the thread id of each running call under one mutex, so Close can bar new entries and then
 * sleep until only its own thread's entries remain.
 */
#include "server/call_gate.h"

#include <algorithm>

namespace portlyn::server {

bool CallGate::Enter() {
  common::MutexLock lock(mutex_);
  if (closed_) return false;
  inside_.push_back(std::this_thread::get_id());
  return true;
}

void CallGate::Leave() {
  {
    common::MutexLock lock(mutex_);
    auto it = std::find(inside_.begin(), inside_.end(), std::this_thread::get_id());
    // Erases a single entry: a thread inside two nested calls stays listed until both have left.
    if (it != inside_.end()) inside_.erase(it);
  }
  cv_.notify_all();
}

void CallGate::Close() {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  closed_ = true;
  cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS {
    return std::all_of(inside_.begin(), inside_.end(), [&](auto id) { return id == self; });
  });
}

bool CallGate::closed() const {
  common::MutexLock lock(mutex_);
  return closed_;
}

}  // namespace portlyn::server
