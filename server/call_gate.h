// CallGate: lets a component's callbacks run until the component closes, and
// makes the close wait for the callbacks in progress, so that whatever they use
// may go away once Close returns. A callback that closes its own gate does not
// wait for itself. Any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace portlyn::server {

class CallGate {
 public:
  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // Runs call() unless the gate is closed; false when it did not run.
  template <typename Call>
  bool Run(Call&& call) {
    if (!Enter()) return false;
    call();
    Leave();
    return true;
  }
  // No call starts after this; returns once the calls running on other threads
  // have ended. Idempotent.
  void Close();
  bool closed() const;

 private:
  bool Enter();
  void Leave();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::thread::id> inside_;  // one entry per call running
};

}  // namespace portlyn::server
