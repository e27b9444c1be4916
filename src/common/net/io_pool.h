// IoPool: a fixed number of threads, each running an io_context of its own (a lane),
// shared by the parts of a process that do I/O or keep timers (socket components,
// sweeps, UDP sockets), so the thread count stays the pool size however many
// components exist. A component keeps the lane it was given for life, and the
// thread that waits for its events also runs them: no event wakes a second thread.
// Every method may be called from any thread; the destructor must not run on one of
// the pool's own threads.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"

namespace portlyn::net {

class IoPool {
 public:
  // threads is clamped to 1..256. The threads start at once.
  explicit IoPool(int threads);
  ~IoPool();  // Stop(), then the lanes go together (see the destructor)
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // A lane for a new component (socket, timer, listener): the lanes in turn. Work
  // posted after Stop is never run.
  asio::io_context& context();
  asio::io_context& lane(int i) { return *lanes_[static_cast<std::size_t>(i) % lanes_.size()]; }
  int size() const { return static_cast<int>(lanes_.size()); }
  // The index of one of this pool's lanes (for lane()); -1 for any other context.
  int IndexOf(const asio::io_context& lane) const;
  // True on one of the pool's threads.
  bool IsPoolThread() const;
  // Stops the lanes and joins the threads (a second call is harmless). Handlers
  // still queued are destroyed with the pool, not run.
  void Stop();

 private:
  // An io_context whose services can be shut down before any lane is destroyed.
  class Lane : public asio::io_context {
   public:
    Lane() : asio::io_context(1) {}
    using asio::io_context::shutdown;
  };

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
  common::Mutex stop_mu_;
  std::vector<std::thread> threads_ GUARDED_BY(stop_mu_);
  // The pool whose thread the thread is, set by the thread itself: a thread that
  // took the id of a joined one is never taken for one of the pool's.
  static inline thread_local const IoPool* tl_pool_ = nullptr;
};

}  // namespace portlyn::net
