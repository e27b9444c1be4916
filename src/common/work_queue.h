// WorkQueue: a FIFO of jobs drained by one thread, in posting order. A job is two
// numbers N and R; its payload waits in the KeyedStore under prefix + N + "_" + R.
// Post/Enqueue: any thread. The handler runs on the drain thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/keyed_store.h"
#include "common/thread_annotations.h"

namespace portlyn::common {

class WorkQueue {
 public:
  // handler(N, payload): called with a non-empty payload, one job at a time.
  using Handler = std::function<void(std::uint32_t n, const std::string& payload)>;

  // Starts the drain thread. The drain ends when shutdown reads true or the queue
  // is destroyed.
  WorkQueue(KeyedStore& store, std::string prefix, Handler handler,
            const std::atomic<bool>& shutdown);
  ~WorkQueue();  // stops and joins the drain thread; queued jobs are dropped
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // The producer's whole sequence: draws R = RandomInt(100000, 999999) until the key
  // is free, stores the payload, posts (N, R). An empty payload is not posted.
  bool Enqueue(std::uint32_t n, std::string_view payload);
  // Posts a job whose payload the caller has already stored; false once stopped or shut down.
  bool Post(std::uint32_t n, std::uint32_t r);
  std::string KeyOf(std::uint32_t n, std::uint32_t r) const;
  // Stops and joins the drain thread (idempotent).
  void Stop();
  const std::string& prefix() const { return prefix_; }
  // False once the drain thread has ended (stopped or shutdown seen).
  bool draining() const { return draining_.load(); }

 private:
  void Drain();

  KeyedStore& store_;
  const std::string prefix_;
  Handler handler_;
  const std::atomic<bool>& shutdown_;
  Mutex mutex_;
  CondVar cv_;  // a job posted, or stopping
  std::deque<std::pair<std::uint32_t, std::uint32_t>> jobs_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> draining_{true};
  std::thread thread_;
};

}  // namespace portlyn::common
