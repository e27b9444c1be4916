// PeriodicTimer: runs a task at a fixed period on an I/O pool's context, in place
// of a thread of its own that sleeps between turns. Turns never overlap.
// Start and Stop: any thread, Stop also from the task; once Stop returns on
// another thread the task is not running and never runs again.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace portlyn::server {

class PeriodicTimer {
 public:
  PeriodicTimer(asio::io_context& io, std::chrono::milliseconds period, std::function<void()> task);
  ~PeriodicTimer();  // stops
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  void Start();  // the first turn runs one period from now
  void Stop();   // idempotent

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace portlyn::server
