// Waiting in tests: every wait polls its condition until it holds or a generous
// deadline passes, so a slow or busy machine is never mistaken for a fault.
#pragma once

#include <chrono>
#include <thread>

namespace portlyn::support {

using Clock = std::chrono::steady_clock;
inline constexpr auto kDeadline = std::chrono::seconds(20);

// Polls cond every couple of milliseconds; true as soon as it holds, false when it
// still does not hold at the deadline.
template <typename Cond>
bool WaitUntil(Cond&& cond, Clock::duration limit = kDeadline) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace portlyn::support
