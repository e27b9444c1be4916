// CallGate: lets a component's callbacks run until the component closes, and
// makes the close wait for the callbacks in progress, so that whatever they use
// may go away once Close returns. A callback that closes its own gate does not
// wait for itself. Any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"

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
  void Close() NO_THREAD_SAFETY_ANALYSIS;  // waits with a unique_lock
  bool closed() const;

 private:
  bool Enter();
  void Leave();

  mutable common::Mutex mutex_;
  std::condition_variable_any cv_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread::id> inside_ GUARDED_BY(mutex_);  // one entry per call running
};

}  // namespace portlyn::server
