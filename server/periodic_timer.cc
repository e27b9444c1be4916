/*
 * Runs a task again and again through an Asio timer that is armed anew after each turn. The
 * pending wait holds the shared State, which therefore outlives the PeriodicTimer while a handler
 * is still due. Stop closes the gate and then cancels the wait.
 */
#include "server/periodic_timer.h"

#include <asio/steady_timer.hpp>
#include <mutex>

#include "common/thread_annotations.h"
#include "server/call_gate.h"

namespace portlyn::server {

struct PeriodicTimer::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, std::chrono::milliseconds p, std::function<void()> t)
      : timer(io), period(p), task(std::move(t)) {}

  void Arm() {
    common::MutexLock lock(mutex);
    if (gate.closed()) return;
    timer.expires_after(period);
    timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      // Arming only after the task returns spaces the turns: with a 200 ms period, a 50 ms task
      // starts about every 250 ms.
      if (self->gate.Run([&] { self->task(); })) self->Arm();
    });
  }

  common::Mutex mutex;  // guards the timer: armed from the pool, cancelled from anywhere
  asio::steady_timer timer GUARDED_BY(mutex);
  const std::chrono::milliseconds period;
  const std::function<void()> task;
  CallGate gate;
};

PeriodicTimer::PeriodicTimer(asio::io_context& io, std::chrono::milliseconds period,
                             std::function<void()> task)
    : state_(std::make_shared<State>(io, period, std::move(task))) {}

PeriodicTimer::~PeriodicTimer() { Stop(); }

void PeriodicTimer::Start() { state_->Arm(); }

void PeriodicTimer::Stop() {
  // Closed before the mutex is taken: an Arm that gets the mutex later sees the closed gate, and
  // one that got it earlier has its wait cancelled below.
  state_->gate.Close();
  common::MutexLock lock(state_->mutex);
  state_->timer.cancel();
}

}  // namespace portlyn::server
