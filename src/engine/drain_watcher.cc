/*
 * Resumes paused connections from one polling thread. Watch puts an entry into the shared list
 * under the mutex; Run moves it to a list of its own, so the agents are called without the lock.
 * An entry leaves that list once its queue has drained or its busy connection is gone, and its
 * owner is released then.
 */
#include "engine/drain_watcher.h"

#include <chrono>
#include <utility>

namespace portlyn::engine {

DrainWatcher::DrainWatcher(std::size_t low_water)
    : low_water_(low_water), thread_([this] { Run(); }) {}

DrainWatcher::~DrainWatcher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // Entries (and the owners they keep) go after the thread, outside the lock.
  std::vector<Entry> left;
  {
    std::lock_guard lk(mu_);
    left.swap(entries_);
  }
}

void DrainWatcher::Watch(std::shared_ptr<void> keep_alive, net::TcpAgent* busy_agent,
                         net::ConnId busy, net::TcpAgent* paused_agent, net::ConnId paused,
                         std::size_t busy_total_limit) {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    entries_.push_back(
        {std::move(keep_alive), busy_agent, busy, paused_agent, paused, busy_total_limit});
  }
  cv_.notify_one();
}

void DrainWatcher::Run() {
  std::vector<Entry> mine;
  std::vector<Entry> done;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // Sleeps without a time limit only when nothing is being polled; otherwise new entries are
      // collected on each pass.
      if (mine.empty()) cv_.wait(lk, [&] { return stop_ || !entries_.empty(); });
      if (stop_) return;
      for (auto& e : entries_) mine.push_back(std::move(e));
      entries_.clear();
    }
    // No lock is held here: the socket kit's calls and the owners' destruction run
    // on this thread alone.
    for (std::size_t i = 0; i < mine.size();) {
      Entry& e = mine[i];
      const bool drained = e.busy_agent->PendingSendBytes(e.busy) <= low_water_ &&
                           e.busy_agent->TotalPendingSendBytes() <= e.busy_total_limit;
      if (drained || !e.busy_agent->IsConnected(e.busy)) {
        e.paused_agent->PauseReceive(e.paused, false);
        done.push_back(std::move(e));
        // The last entry fills the gap, so i stays put to examine it next; order is not kept.
        e = std::move(mine.back());
        mine.pop_back();
      } else {
        ++i;
      }
    }
    done.clear();
    if (!mine.empty()) {
      std::unique_lock lk(mu_);
      // Only stop_ cuts this wait short; a new entry waits for the tick.
      cv_.wait_for(lk, std::chrono::milliseconds(1), [&] { return stop_; });
      if (stop_) return;
    }
  }
}

}  // namespace portlyn::engine
