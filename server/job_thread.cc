/*
 * Runs queued jobs one at a time on a single thread. Posting threads and Run share the queue under
 * mutex_, and Stop empties it.
 */
#include "server/job_thread.h"

#include <cstdint>

namespace portlyn::server {

JobThread::JobThread() : thread_([this] { Run(); }) {}

JobThread::~JobThread() { Stop(); }

bool JobThread::Post(std::function<void()> job) { return TryPost(std::move(job), SIZE_MAX); }

bool JobThread::TryPost(std::function<void()> job, std::size_t max_waiting) {
  {
    common::MutexLock lock(mutex_);
    if (stopping_ || jobs_.size() >= max_waiting) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void JobThread::Stop() {
  {
    common::MutexLock lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  // A thread cannot join itself.
  if (thread_.joinable() && !InJobThread()) thread_.join();
}

void JobThread::Run() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !jobs_.empty(); });
      // Looked at before the queue, so stopping wins over waiting jobs.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so a job may post further jobs.
    job();
  }
}

}  // namespace portlyn::server
