// BandwidthLimiter: token buckets, counted in bytes, that cap how fast a mapping's
// local service may send to its visitors. A bucket set n (an agent handle) is a
// normal bucket refilled at the plan speed and a super bucket that a connection may
// draw on during its first seconds. The bucket values live in the KeyedStore under
// n + "每秒最大令牌" and its seven siblings; each set has two locks owned by the
// limiter. No thread refills the buckets: a take first adds what the rate gave
// since the bucket's last take (never more than its capacity of one second's worth),
// and a sender that must wait sleeps until the moment its tokens will be there
// (Charge), or is called back then on an I/O lane by a timer (ChargeOnLane).
// Every method may be called from any thread. Timers of ChargeOnLane hold the
// limiter: the pool their lanes belong to stops before the limiter goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/keyed_store.h"
#include "common/thread_annotations.h"

namespace asio {
class io_context;
}

namespace portlyn::engine {

// 1 Mbit counted as 2^20 bits.
inline constexpr double kBytesPerMbit = 131072.0;

class BandwidthLimiter {
 public:
  // shutdown may be null; when it reads true, refills end and senders stop waiting.
  explicit BandwidthLimiter(common::KeyedStore& store, const std::atomic<bool>* shutdown = nullptr);
  ~BandwidthLimiter();
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  // speed, buffer_num and jd_buffer in Mbit/s, buffer in seconds. Sets the four
  // parameters, fills both buckets and creates the locks (a set n that exists
  // already is replaced).
  void InitBuckets(std::uint64_t n, std::int64_t speed, std::int64_t buffer,
                   std::int64_t buffer_num, std::int64_t jd_buffer);
  struct Limits {
    std::optional<std::int64_t> speed, buffer, buffer_num, jd_buffer;
  };
  // Stores the given parameters of an existing set; the bucket contents stay.
  void SetLimits(std::uint64_t n, const Limits& limits);
  // Removes the six value keys and the two lock keys; a sender waiting on the set
  // stops waiting at once.
  void RemoveBuckets(std::uint64_t n);
  // False for n = 0; else whether n + "每秒最大令牌" exists.
  bool HasBuckets(std::uint64_t n) const;
  // Whether a connection age_ms old is still inside the burst window.
  bool InBurstWindow(std::uint64_t n, double age_ms) const;
  // Takes cost tokens when the bucket holds that many (after adding what the rate
  // gave since the last take): the rest, else -1 (unchanged). A mapping without a
  // limit ("fm=" of its token reads 1) gains nothing with time.
  std::int64_t TakeNormal(std::uint64_t n, std::int64_t cost);
  std::int64_t TakeSuper(std::uint64_t n, std::int64_t cost);
  // Adds tick_ms worth of the rate, never more than one second's worth in all.
  void RefillNormal(std::uint64_t n, double tick_ms);
  void RefillSuper(std::uint64_t n, double tick_ms);

  // Pays cost tokens for a chunk from a connection age_ms old: from the super bucket
  // while in the burst window, else (or when it cannot pay) from the normal bucket;
  // when neither can, sleeps until the normal bucket will hold the part (at most a
  // second at a time), or until the set goes. A cost larger than a bucket can ever
  // hold is paid in parts of at most its capacity. Returns true when paid; false
  // when it stopped waiting (no such set, the set was removed, shutdown, or
  // keep_waiting, asked before each attempt, said no).
  bool Charge(std::uint64_t n, std::int64_t cost, double age_ms,
              const std::function<bool()>& keep_waiting = {});

  // Charge without blocking the caller. kPaid and kStopped settle it at once (done
  // is not called); kPending: a timer on lane tries again at the moment the tokens
  // will be there, and done(paid) runs once on lane when paid or when it stopped
  // waiting (a removed set stops it at once). lane is run by one thread (an IoPool
  // lane); keep_waiting and done are called on it.
  enum class Charged { kPaid, kStopped, kPending };
  Charged ChargeOnLane(std::uint64_t n, std::int64_t cost, double age_ms, asio::io_context& lane,
                       std::function<bool()> keep_waiting, std::function<void(bool paid)> done);

  // Store keys of set n.
  static std::string RateKey(std::uint64_t n);         // "每秒最大令牌"
  static std::string TokensKey(std::uint64_t n);       // "剩余令牌"
  static std::string SuperRateKey(std::uint64_t n);    // "每秒最大超级令牌"
  static std::string SuperCapKey(std::uint64_t n);     // "动态带宽上限"
  static std::string SuperTokensKey(std::uint64_t n);  // "剩余超级令牌"
  static std::string BurstKey(std::uint64_t n);        // "动态缓冲时长"
  static std::string NormalLockKey(std::uint64_t n);   // "令牌许可区"
  static std::string SuperLockKey(std::uint64_t n);    // "超级令牌许可区"

  // How often waiting senders have woken so far (a wait that sleeps once until its
  // tokens are there counts one).
  std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
  // Senders asleep in Charge or pending in ChargeOnLane right now.
  int waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  // One bucket's lock, the moment of its last accrual and the fraction of a token
  // it left over.
  struct Bucket {
    common::Mutex mu;
    std::chrono::steady_clock::time_point at GUARDED_BY(mu) = std::chrono::steady_clock::now();
    double part GUARDED_BY(mu) = 0;
  };
  struct Set;
  struct Waiter;
  // What one attempt of a charge came to: all paid, stopped, or wait this long.
  struct Attempt {
    Charged result;
    std::chrono::steady_clock::duration wait;
  };
  std::shared_ptr<Set> Find(std::uint64_t n) const;
  std::int64_t Take(std::uint64_t n, bool super, std::int64_t cost);
  void Refill(std::uint64_t n, bool super, double tick_ms);
  // Pays what the buckets hold now towards *remaining; kPending with the wait
  // until the next part will be there.
  Attempt Try(std::uint64_t n, Set& set, bool burst, std::int64_t* remaining,
              const std::function<bool()>& keep_waiting);
  // ChargeOnLane's timer: waits, then tries again; done once it settles.
  void Arm(const std::shared_ptr<Waiter>& w, std::chrono::steady_clock::duration wait);
  void Resume(const std::shared_ptr<Waiter>& w);
  // Under the bucket's lock: adds what the rate gave since the last accrual.
  void AccrueLocked(std::uint64_t n, Bucket& b, bool super) REQUIRES(b.mu);
  // Milliseconds until the normal bucket will hold need tokens; -1 when it never
  // will by itself (no rate, or a mapping without a limit).
  double MsUntil(std::uint64_t n, Set& set, std::int64_t need);
  // Takes the set out of the registry, removes its keys and wakes its waiters.
  void Detach(std::uint64_t n);
  bool ShuttingDown() const;

  common::KeyedStore& store_;
  const std::atomic<bool>* shutdown_;
  mutable common::Mutex registry_mu_;  // serialises creating and removing sets and locks
  std::unordered_map<std::uint64_t, std::shared_ptr<Set>> sets_ GUARDED_BY(registry_mu_);
  std::uint64_t next_lock_handle_ GUARDED_BY(registry_mu_) = 1;
  std::atomic<std::uint64_t> wakeups_{0};
  std::atomic<int> waiting_{0};
};

}  // namespace portlyn::engine
