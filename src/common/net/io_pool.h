// IoPool: one io_context run by a fixed number of threads, shared by the parts of a
// process that do I/O or keep timers (socket components, sweeps, UDP sockets), so
// the thread count stays the pool size however many components exist.
// Every method may be called from any thread; the destructor must not run on one of
// the pool's own threads.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace portlyn::net {

class IoPool {
 public:
  // threads is clamped to 1..256. The threads start at once.
  explicit IoPool(int threads);
  ~IoPool();  // Stop()
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The shared context. Work posted after Stop is never run.
  asio::io_context& context() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  int size() const { return static_cast<int>(ids_.size()); }
  // True on one of the pool's threads.
  bool IsPoolThread() const;
  // Stops the context and joins the threads (a second call is harmless). Handlers
  // still queued are destroyed with the context, not run.
  void Stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;  // fixed once the constructor returns
  std::mutex stop_mu_;
};

}  // namespace portlyn::net
