// FairWorkPool: worker threads that run queued jobs, each job tagged with its
// source (a remote address). Sources take turns (the workers serve the waiting
// sources round robin, each in its own order), and the queue is bounded in total
// and shared fairly: when it is full, a newcomer whose source holds fewer waiting
// jobs than the source holding the most displaces that source's newest job, so
// one source filling the queue neither refuses nor delays the others. Submit: any thread; jobs run
// on the workers; Stop from the owner's thread (not from a job).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/thread_annotations.h"

namespace portlyn::server {

class FairWorkPool {
 public:
  // run gets the index of its worker (0 .. threads-1), for state kept per worker.
  using Run = std::function<void(int worker)>;
  FairWorkPool(int threads, std::size_t max_waiting);
  ~FairWorkPool();
  FairWorkPool(const FairWorkPool&) = delete;
  FairWorkPool& operator=(const FairWorkPool&) = delete;

  // Queues run. False, with nothing queued, when stopped or when the queue is full
  // and the source holds its fair share already. A job displaced later never runs:
  // displaced is called instead (on the displacing caller's thread).
  bool Submit(std::string source, Run run, std::function<void()> displaced = {});
  // Drops what waits (without calling displaced) and joins the workers. Idempotent.
  void Stop();
  std::size_t waiting() const;
  int threads() const { return static_cast<int>(threads_.size()); }
  bool OnWorker() const;

 private:
  struct Job {
    std::string source;
    Run run;
    std::function<void()> displaced;
  };
  void Work(int index) NO_THREAD_SAFETY_ANALYSIS;  // waits with a unique_lock

  const std::size_t max_waiting_;
  mutable common::Mutex mutex_;
  std::condition_variable_any cv_;
  std::unordered_map<std::string, std::deque<Job>> jobs_ GUARDED_BY(mutex_);  // by source
  std::deque<std::string> turns_ GUARDED_BY(mutex_);  // sources with jobs, next first
  std::size_t count_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace portlyn::server
