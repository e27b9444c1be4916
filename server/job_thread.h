// JobThread: one thread that runs posted jobs in posting order. The owner's
// destructor (or Stop) drops what is still queued and joins the thread.
// Post: any thread. Jobs run on the job thread only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/thread_annotations.h"

namespace portlyn::server {

class JobThread {
 public:
  JobThread();
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // False once stopped.
  bool Post(std::function<void()> job);
  // As Post, but also false (and the job dropped) when max_waiting jobs wait already.
  bool TryPost(std::function<void()> job, std::size_t max_waiting);
  void Stop();  // idempotent; not from a job
  bool InJobThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Run() NO_THREAD_SAFETY_ANALYSIS;  // waits with a unique_lock

  common::Mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace portlyn::server
