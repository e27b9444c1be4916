// Thread contracts the compiler and the program check (header only, so every
// module down to the socket kit may use it).
//
// Mutex and MutexLock carry clang's thread-safety attributes, so a member marked
// GUARDED_BY(mutex_) that is touched without the lock, or a method marked
// REQUIRES(mutex_) called without it, is a compile warning under -Wthread-safety
// (scripts/sanitize.sh tsa). Other compilers see plain std::mutex. CondVar waits on
// a held Mutex in a form the analysis follows.
//
// ThreadChecker states "only on this thread" for methods whose contract names one
// thread; PORTLYN_CHECK_ON_THREAD(checker) aborts with the caller's location when a
// call comes from another, in every build type, as the check costs a thread-id
// comparison. PORTLYN_CHECK_THREAD(condition) does the same for a condition.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/fatal_note.h"

#if defined(__clang__)
#define PORTLYN_TSA(x) __attribute__((x))
#else
#define PORTLYN_TSA(x)
#endif

#define CAPABILITY(x) PORTLYN_TSA(capability(x))
#define SCOPED_CAPABILITY PORTLYN_TSA(scoped_lockable)
#define GUARDED_BY(x) PORTLYN_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) PORTLYN_TSA(pt_guarded_by(x))
#define REQUIRES(...) PORTLYN_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PORTLYN_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PORTLYN_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PORTLYN_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) PORTLYN_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) PORTLYN_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PORTLYN_TSA(no_thread_safety_analysis)

namespace portlyn::common {

class CondVar;

// std::mutex with the capability attributes. Take it with MutexLock (std::lock_guard
// compiles too, as Mutex is Lockable, but the analysis does not see it) and wait
// on it with CondVar.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for a scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// std::condition_variable over a Mutex. A wait takes the Mutex held and holds it
// again on return, which is what the analysis assumes across the call. There is no
// predicate form: the caller loops on its condition itself, so the guarded members
// it reads are checked against the lock like any other access:
//   common::MutexLock lock(mutex_);
//   while (!done_) cv_.Wait(mutex_);
// Notify from any thread, with or without the Mutex.
class CondVar {
 public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  // Releases mu, blocks until notified (or woken spuriously), takes mu again.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // mu stays held by the caller's lock
  }
  // As Wait, but not past the deadline; false when it woke because the deadline passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }

 private:
  std::condition_variable cv_;
};

// Wakes the waits on cv (over mu) when stop is requested: made before the waiter
// takes mu and kept across its wait, whose loop checks stop.stop_requested() beside
// its condition. The wake takes mu first, so a stop that comes between the waiter's
// check and its wait is not missed. An empty token wakes nothing.
//   const auto wake = common::WakeOnStop(stop, mutex_, cv_);
//   common::MutexLock lock(mutex_);
//   while (!done_ && !stop.stop_requested()) cv_.Wait(mutex_);
inline auto WakeOnStop(std::stop_token stop, Mutex& mu, CondVar& cv) {
  return std::stop_callback(std::move(stop), [&mu, &cv] {
    { MutexLock lock(mu); }
    cv.NotifyAll();
  });
}

// Remembers one thread (the first to claim it, again after Detach); with
// PORTLYN_CHECK_ON_THREAD, calls from any other abort.
class ThreadChecker {
 public:
  // Forgets the thread; the next check binds anew.
  void Detach() { owner_.store(std::thread::id(), std::memory_order_relaxed); }
  bool IsCurrent() const {
    const std::thread::id owner = owner_.load(std::memory_order_relaxed);
    return owner == std::thread::id() || owner == std::this_thread::get_id();
  }
  // Binds an unbound checker to the caller; true when the caller is the owner.
  bool Claim() {
    std::thread::id expected{};
    if (owner_.compare_exchange_strong(expected, std::this_thread::get_id(),
                                       std::memory_order_relaxed)) {
      return true;
    }
    return expected == std::this_thread::get_id();
  }

 private:
  std::atomic<std::thread::id> owner_{};
};

// Prints the broken contract with its location, notes it for the crash report and
// aborts.
[[noreturn]] inline void ThreadContractBroken(const char* what, const char* file, int line,
                                              const char* function) {
  char text[512];
  std::snprintf(text, sizeof text, "thread contract broken: %s in %s (%s:%d)", what, function, file,
                line);
  std::fprintf(stderr, "%s\n", text);
  NoteFatalError(SIGABRT, FatalErrorText(SIGABRT, text));
  std::abort();
}

}  // namespace portlyn::common

#define PORTLYN_CHECK_THREAD(condition)                                                  \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      ::portlyn::common::ThreadContractBroken(#condition, __FILE__, __LINE__, __func__); \
    }                                                                                    \
  } while (false)
#define PORTLYN_CHECK_ON_THREAD(checker) PORTLYN_CHECK_THREAD((checker).Claim())
