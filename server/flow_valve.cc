/*
 * Pauses reading on a connection and resumes it from one polling thread. Check and Hold pause
 * first and then add an entry; Run tests the entries and keeps those that must still wait. The
 * shared list and the stop flag are guarded by mutex_.
 */
#include "server/flow_valve.h"

#include <chrono>

namespace portlyn::server {

// The thread starts at once and uses the other members, so thread_ must stay the last one
// declared.
FlowValve::FlowValve() : thread_([this] { Run(); }) {}

FlowValve::~FlowValve() { Stop(); }

void FlowValve::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    entries_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::size_t FlowValve::watched_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool FlowValve::Check(const std::shared_ptr<net::TcpAgent>& paused_agent, net::ConnId paused,
                      const std::shared_ptr<net::TcpAgent>& watched_agent, net::ConnId watched) {
  // The gap between the marks avoids rapid switching: reading pauses above 4 MiB queued and
  // resumes below 1 MiB.
  if (watched_agent->PendingSendBytes(watched) <= kHighWaterBytes) return false;
  paused_agent->PauseReceive(paused, true);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    entries_.push_back({paused_agent, paused, watched_agent, watched, {}});
  }
  cv_.notify_one();
  return true;
}

void FlowValve::Hold(const std::shared_ptr<net::TcpAgent>& paused_agent, net::ConnId paused,
                     std::function<bool()> may_resume) {
  paused_agent->PauseReceive(paused, true);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    entries_.push_back({paused_agent, paused, nullptr, 0, std::move(may_resume)});
  }
  cv_.notify_one();
}

void FlowValve::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      cv_.wait(lock, [this] { return stopping_ || !entries_.empty(); });
      continue;
    }
    std::vector<Entry> entries;
    // Takes the whole list so that the tests run unlocked; entries added meanwhile gather in
    // entries_ and are joined by the unfinished ones afterwards.
    entries.swap(entries_);
    lock.unlock();
    std::vector<Entry> still;
    for (auto& e : entries) {
      // No lock is held here: the agents' calls may take their own locks and syscalls.
      const bool resume = e.watched_agent
                              ? !e.watched_agent->IsConnected(e.watched) ||
                                    e.watched_agent->PendingSendBytes(e.watched) < kLowWaterBytes
                              : !e.paused_agent->IsConnected(e.paused) || e.may_resume();
      if (resume) {
        e.paused_agent->PauseReceive(e.paused, false);
      } else {
        still.push_back(std::move(e));
      }
    }
    lock.lock();
    for (auto& e : still) entries_.push_back(std::move(e));
    if (!entries_.empty() && !stopping_) {
      // Nothing signals that a queue has drained, so it is polled every millisecond while entries
      // remain.
      cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
}

}  // namespace portlyn::server
