/*
 * Limits traffic with two token buckets, normal and super, for a number n. Rates and balances live
 * as text in the shared store, while a Set in memory holds the locks, the removed mark and the
 * sleepers. Charge and ChargeOnLane both pay through Try, which takes tokens piece by piece and
 * reports how long to wait when they run short; the first then sleeps on its thread, the second
 * arms a timer. Tokens are credited from elapsed time whenever a bucket is looked at, or by the
 * Refill calls. Detach marks the Set gone before waking its waiters, so they stop instead of
 * paying.
 */
#include "engine/bandwidth_limiter.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <vector>

namespace portlyn::engine {
namespace {

using common::TextToInt;

// The product is formed as a double and cut toward zero.
std::int64_t Mbit(std::int64_t v) {
  return static_cast<std::int64_t>(static_cast<double>(v) * kBytesPerMbit);
}

// The number comes first: 7 gives "7剩余令牌" for the tokens key.
std::string Key(std::uint64_t n, const char* word) { return std::to_string(n) + word; }

using Clock = std::chrono::steady_clock;
// The longest a waiting sender sleeps before it looks again (its keep_waiting, a
// changed rate): a set's removal wakes it at once anyway.
constexpr auto kLongestWait = std::chrono::seconds(1);

}  // namespace

// Shared by the registry and by calls in progress, so it outlives its removal for as long as a
// sender still uses it. The mark is on the object, not on the number: a sender of an old Set stops
// even if n has been set up again.
struct BandwidthLimiter::Set {
  // Where both bucket locks are held, normal is taken before super; another order could deadlock.
  Bucket normal;
  Bucket super;
  // Set under both bucket locks; once true, the keys are gone.
  std::atomic<bool> gone{false};
  // Senders in Charge sleep on wake_cv until their moment, or until the set goes;
  // the timers of ChargeOnLane are listed in waiters, so that the removal stops them.
  common::Mutex wake_mu;
  common::CondVar wake_cv;
  // Weak, because a Waiter holds its Set strongly and strong links both ways would keep both alive
  // for ever.
  std::vector<std::weak_ptr<Waiter>> waiters GUARDED_BY(wake_mu);
};

// A charge of ChargeOnLane that waits for its tokens. Owned by its timer's handler;
// the set lists it weakly.
struct BandwidthLimiter::Waiter {
  // The timer is bound to the lane's io_context, so its handler runs there.
  explicit Waiter(asio::io_context& lane) : timer(lane) {}
  asio::steady_timer timer;  // used on its lane only
  std::uint64_t n = 0;
  std::shared_ptr<Set> set;
  bool burst = false;
  // What is still owed. Pieces already paid are subtracted, so a resumed charge does not pay them
  // twice.
  std::int64_t remaining = 0;
  std::function<bool()> keep_waiting;
  std::function<void(bool)> done;
};

// These eight names are the ones Detach removes; a key added here has to be added there too, or it
// stays in the store after the removal.
std::string BandwidthLimiter::RateKey(std::uint64_t n) { return Key(n, "每秒最大令牌"); }
std::string BandwidthLimiter::TokensKey(std::uint64_t n) { return Key(n, "剩余令牌"); }
std::string BandwidthLimiter::SuperRateKey(std::uint64_t n) { return Key(n, "每秒最大超级令牌"); }
std::string BandwidthLimiter::SuperCapKey(std::uint64_t n) { return Key(n, "动态带宽上限"); }
std::string BandwidthLimiter::SuperTokensKey(std::uint64_t n) { return Key(n, "剩余超级令牌"); }
std::string BandwidthLimiter::BurstKey(std::uint64_t n) { return Key(n, "动态缓冲时长"); }
std::string BandwidthLimiter::NormalLockKey(std::uint64_t n) { return Key(n, "令牌许可区"); }
std::string BandwidthLimiter::SuperLockKey(std::uint64_t n) { return Key(n, "超级令牌许可区"); }

BandwidthLimiter::BandwidthLimiter(common::KeyedStore& store, const std::atomic<bool>* shutdown)
    : store_(store), shutdown_(shutdown) {}

// The numbers are copied first because Detach takes registry_mu_ itself and erases from sets_,
// which would also upset the loop.
BandwidthLimiter::~BandwidthLimiter() {
  std::vector<std::uint64_t> all;
  {
    common::MutexLock lk(registry_mu_);
    for (const auto& [n, set] : sets_) all.push_back(n);
  }
  for (std::uint64_t n : all) RemoveBuckets(n);
}

// Without a flag there is no shutdown to see. Setting the flag wakes nobody: a sleeping sender
// notices it at its next look, within kLongestWait.
bool BandwidthLimiter::ShuttingDown() const {
  return shutdown_ != nullptr && shutdown_->load(std::memory_order_acquire);
}

// The copy keeps the Set alive but not current. It may be removed right after the return, so
// callers test gone again under the lock they work with.
std::shared_ptr<BandwidthLimiter::Set> BandwidthLimiter::Find(std::uint64_t n) const {
  common::MutexLock lk(registry_mu_);
  auto it = sets_.find(n);
  return it == sets_.end() ? nullptr : it->second;
}

// Replaces what n had before and starts both buckets full, the super one at the smaller of its
// rate and its cap. The buffer is stored unscaled, since it is a time in seconds and not an
// amount. Number 0 means no mapping and is ignored.
void BandwidthLimiter::InitBuckets(std::uint64_t n, std::int64_t speed, std::int64_t buffer,
                                   std::int64_t buffer_num, std::int64_t jd_buffer) {
  if (n == 0) return;
  // Must come before the writes: it removes keys by number and would otherwise delete the new
  // ones.
  Detach(n);
  std::int64_t rate = Mbit(speed);
  std::int64_t cap = Mbit(buffer_num);
  std::int64_t super = Mbit(jd_buffer);
  auto set = std::make_shared<Set>();
  {
    common::MutexLock lk(registry_mu_);
    store_.Put(RateKey(n), std::to_string(rate));
    store_.Put(BurstKey(n), std::to_string(buffer));
    store_.Put(SuperCapKey(n), std::to_string(cap));
    store_.Put(SuperRateKey(n), std::to_string(super));
    store_.Put(TokensKey(n), std::to_string(rate));
    store_.Put(SuperTokensKey(n), std::to_string(std::min(super, cap)));
    // The locks exist from the start, so no sender can race to create them.
    store_.Put(NormalLockKey(n), std::to_string(next_lock_handle_++));
    store_.Put(SuperLockKey(n), std::to_string(next_lock_handle_++));
    // Registered last and under the same lock as the writes, so whoever finds the Set finds its
    // keys in place.
    sets_[n] = set;
  }
}

// Changes only the limits that are given and leaves the balances alone. With 1000 tokens and a new
// rate of 600, AccrueLocked adds nothing until spending has brought the balance below 600. Waiting
// senders are not woken; they read the new values at their next look.
void BandwidthLimiter::SetLimits(std::uint64_t n, const Limits& limits) {
  std::shared_ptr<Set> set = Find(n);
  if (!set) return;
  // Under both bucket locks, so a removal cannot come between the check and the
  // writes and leave keys behind.
  common::MutexLock normal(set->normal.mu);
  common::MutexLock super(set->super.mu);
  if (set->gone.load(std::memory_order_relaxed)) return;
  if (limits.speed) store_.Put(RateKey(n), std::to_string(Mbit(*limits.speed)));
  if (limits.buffer) store_.Put(BurstKey(n), std::to_string(*limits.buffer));
  if (limits.buffer_num) store_.Put(SuperCapKey(n), std::to_string(Mbit(*limits.buffer_num)));
  if (limits.jd_buffer) store_.Put(SuperRateKey(n), std::to_string(Mbit(*limits.jd_buffer)));
}

// Takes the Set out of the registry first, so new calls no longer find it, then deals with those
// that already hold it. A number without a Set is left alone, which makes a repeated removal
// harmless.
void BandwidthLimiter::Detach(std::uint64_t n) {
  std::shared_ptr<Set> set;
  {
    common::MutexLock lk(registry_mu_);
    auto it = sets_.find(n);
    if (it == sets_.end()) return;
    set = std::move(it->second);
    sets_.erase(it);
  }
  {
    common::MutexLock normal(set->normal.mu);
    common::MutexLock super(set->super.mu);
    // Mark and key removal share the bucket locks with Take, Refill and SetLimits. Those test gone
    // under the same locks, so none of them can write a key back afterwards.
    set->gone.store(true, std::memory_order_release);
    for (const std::string& key :
         {RateKey(n), TokensKey(n), SuperRateKey(n), SuperCapKey(n), SuperTokensKey(n), BurstKey(n),
          NormalLockKey(n), SuperLockKey(n)}) {
      store_.Remove(key);
    }
  }
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    // A sender between its check and its wait sees it; a timer listed after this
    // saw the set gone when it listed itself.
    common::MutexLock lk(set->wake_mu);
    waiters.swap(set->waiters);
  }
  set->wake_cv.NotifyAll();
  // Each timer ends early on its own lane and finds the set gone.
  for (const auto& weak : waiters) {
    if (std::shared_ptr<Waiter> w = weak.lock()) {
      // The cancel is posted because the timer may be touched on its lane only. The captured
      // pointer keeps the waiter alive until then, even if its charge finishes first.
      asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    }
  }
}

void BandwidthLimiter::RemoveBuckets(std::uint64_t n) { Detach(n); }

// Looks without a lock, so the answer can be out of date at once; Take checks again before it
// spends.
bool BandwidthLimiter::HasBuckets(std::uint64_t n) const {
  return n != 0 && store_.Exists(RateKey(n));
}

// The stored length is in seconds and the age in milliseconds: a length of 3 gives 3000, so an age
// of 2999 is inside and 3000 is outside.
bool BandwidthLimiter::InBurstWindow(std::uint64_t n, double age_ms) const {
  double window = static_cast<double>(TextToInt(store_.Get(BurstKey(n)))) * 1000.0;
  return window - age_ms > 0.0000001;
}

// Takes the whole cost or nothing and returns what is left, or -1. From 500 tokens a cost of 200
// leaves 300; a cost of 400 then returns -1 and the 300 stay. A result of 0 is a success that
// emptied the bucket, so callers test for >= 0.
std::int64_t BandwidthLimiter::Take(std::uint64_t n, bool super, std::int64_t cost) {
  std::shared_ptr<Set> set = Find(n);
  if (!set) return -1;
  Bucket& b = super ? set->super : set->normal;
  common::MutexLock lk(b.mu);
  if (set->gone.load(std::memory_order_relaxed)) return -1;
  AccrueLocked(n, b, super);
  const std::string key = super ? SuperTokensKey(n) : TokensKey(n);
  std::int64_t r = TextToInt(store_.Get(key)) - cost;
  if (r < 0) return -1;
  store_.Put(key, std::to_string(r));
  return r;
}

std::int64_t BandwidthLimiter::TakeNormal(std::uint64_t n, std::int64_t cost) {
  return Take(n, false, cost);
}

std::int64_t BandwidthLimiter::TakeSuper(std::uint64_t n, std::int64_t cost) {
  return Take(n, true, cost);
}

// Adds one tick's share and caps the balance at one second's worth: with a rate of 1000 and a tick
// of 250 ms, 600 becomes 850, and the next tick stops at 1000. The fraction is cut off here, while
// AccrueLocked carries it over in part.
void BandwidthLimiter::Refill(std::uint64_t n, bool super, double tick_ms) {
  std::shared_ptr<Set> set = Find(n);
  if (!set || tick_ms <= 0) return;
  // Under the bucket's lock: a take between the read and the write is not lost.
  Bucket& b = super ? set->super : set->normal;
  common::MutexLock lk(b.mu);
  if (set->gone.load(std::memory_order_relaxed)) return;
  double m = static_cast<double>(TextToInt(store_.Get(RateKey(n))));
  std::string key = TokensKey(n);
  if (super) {
    m = static_cast<double>(
        std::min(TextToInt(store_.Get(SuperCapKey(n))), TextToInt(store_.Get(SuperRateKey(n)))));
    key = SuperTokensKey(n);
  }
  double have = static_cast<double>(TextToInt(store_.Get(key)));
  double next = std::min(m, std::trunc(have + m / (1000.0 / tick_ms)));
  store_.Put(key, std::to_string(static_cast<std::int64_t>(next)));
}

void BandwidthLimiter::RefillNormal(std::uint64_t n, double tick_ms) { Refill(n, false, tick_ms); }
void BandwidthLimiter::RefillSuper(std::uint64_t n, double tick_ms) { Refill(n, true, tick_ms); }

void BandwidthLimiter::AccrueLocked(std::uint64_t n, Bucket& b, bool super) {
  Clock::time_point& at = b.at;
  double& part = b.part;
  const Clock::time_point now = Clock::now();
  const double elapsed_ms = std::chrono::duration<double, std::milli>(now - at).count();
  // Moved on before the early returns, so time spent full or without a limit is not credited
  // later.
  at = now;
  if (elapsed_ms <= 0) return;
  // A mapping without a limit gains nothing with time.
  const std::string token = store_.Get("token=" + std::to_string(n));
  if (!token.empty() && TextToInt(store_.Get("fm=" + token)) == 1) {
    part = 0;
    return;
  }
  const std::string key = super ? SuperTokensKey(n) : TokensKey(n);
  const double m = super ? static_cast<double>(std::min(TextToInt(store_.Get(SuperCapKey(n))),
                                                        TextToInt(store_.Get(SuperRateKey(n)))))
                         : static_cast<double>(TextToInt(store_.Get(RateKey(n))));
  const double have = static_cast<double>(TextToInt(store_.Get(key)));
  if (m <= 0 || have >= m) {
    part = 0;
    return;
  }
  const double next = have + part + m * elapsed_ms / 1000.0;
  // A full bucket drops the fraction as well; idle time cannot build up more than m.
  if (next >= m) {
    part = 0;
    store_.Put(key, std::to_string(static_cast<std::int64_t>(m)));
    return;
  }
  const double whole = std::trunc(next);
  part = next - whole;
  // Frequent looks often gain less than one token. The store is then left alone and the gain waits
  // in part.
  if (whole > have) store_.Put(key, std::to_string(static_cast<std::int64_t>(whole)));
}

// Milliseconds until the normal bucket holds need tokens: with a rate of 1000, a need of 500 and
// 200 there, 300. Returns 0 when they are there already and -1 when time alone will not bring them
// (removed, no limit, no rate).
double BandwidthLimiter::MsUntil(std::uint64_t n, Set& set, std::int64_t need) {
  common::MutexLock lk(set.normal.mu);
  if (set.gone.load(std::memory_order_relaxed)) return -1;
  const std::string token = store_.Get("token=" + std::to_string(n));
  if (!token.empty() && TextToInt(store_.Get("fm=" + token)) == 1) return -1;
  const double m = static_cast<double>(TextToInt(store_.Get(RateKey(n))));
  if (m <= 0) return -1;
  AccrueLocked(n, set.normal, false);
  // The fraction counts too, otherwise the wait would come out up to one token too long.
  const double have = static_cast<double>(TextToInt(store_.Get(TokensKey(n)))) + set.normal.part;
  const double missing = static_cast<double>(need) - have;
  return missing <= 0 ? 0 : missing * 1000.0 / m;
}

// Pays as much as it can now and never sleeps itself. A piece is at most one second's rate, since
// a bucket does not fill beyond that: 2500 at a rate of 1000 goes as 1000, 1000 and 500, with
// waits between. On kPending the unpaid rest is in *remaining for the next call; on kStopped the
// pieces already taken are not given back. A cost of 0 is paid at once.
BandwidthLimiter::Attempt BandwidthLimiter::Try(std::uint64_t n, Set& set, bool burst,
                                                std::int64_t* remaining,
                                                const std::function<bool()>& keep_waiting) {
  while (*remaining > 0) {
    if (set.gone.load(std::memory_order_acquire) || !HasBuckets(n) || ShuttingDown()) {
      return {Charged::kStopped, {}};
    }
    // An empty function means no condition. It is called with no lock of this class held.
    if (keep_waiting && !keep_waiting()) return {Charged::kStopped, {}};
    if (burst) {
      // In the burst window the super bucket is tried first in each round; if it cannot cover its
      // piece, the normal one is used.
      std::int64_t cap =
          std::min(TextToInt(store_.Get(SuperCapKey(n))), TextToInt(store_.Get(SuperRateKey(n))));
      std::int64_t piece = std::min(*remaining, cap);
      if (piece > 0 && TakeSuper(n, piece) >= 0) {
        *remaining -= piece;
        continue;
      }
    }
    std::int64_t piece = std::min(*remaining, TextToInt(store_.Get(RateKey(n))));
    if (piece > 0 && TakeNormal(n, piece) >= 0) {
      *remaining -= piece;
      continue;
    }
    // The moment the part will be there (a little after, so that the clock has
    // surely passed it); a second at most, then it looks again.
    const double ms = MsUntil(n, set, std::max<std::int64_t>(piece, 1));
    auto wait = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(ms + 0.05));
    // A -1 becomes the full second as well, so a sender without a known moment still looks again
    // regularly.
    if (ms < 0 || wait > kLongestWait) wait = kLongestWait;
    return {Charged::kPending, wait};
  }
  return {Charged::kPaid, {}};
}

// Blocks the calling thread until the cost is paid (true) or the charge is stopped (false).
// Whether burst applies is decided once from the age at entry, even if the wait outlasts the
// window.
bool BandwidthLimiter::Charge(std::uint64_t n, std::int64_t cost, double age_ms,
                              const std::function<bool()>& keep_waiting) {
  std::shared_ptr<Set> set = Find(n);
  if (!set) return false;
  const bool burst = InBurstWindow(n, age_ms);
  std::int64_t remaining = cost;
  for (;;) {
    const Attempt a = Try(n, *set, burst, &remaining, keep_waiting);
    if (a.result != Charged::kPending) return a.result == Charged::kPaid;
    // Asleep until the moment, or until the set goes.
    const Clock::time_point until = Clock::now() + a.wait;
    {
      common::MutexLock lk(set->wake_mu);
      waiting_.fetch_add(1, std::memory_order_relaxed);
      // Testing gone under wake_mu closes the gap in which the removal's notify could be missed.
      // The deadline is fixed, so a wake-up without cause does not lengthen the sleep.
      while (!set->gone.load(std::memory_order_acquire) &&
             set->wake_cv.WaitUntil(set->wake_mu, until)) {
      }
      waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    wakeups_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Like Charge but without blocking. Only kPending leads to a call of done, later and on the lane;
// with kPaid or kStopped the return value is the whole answer. Call it on the lane, because it
// arms the timer itself.
BandwidthLimiter::Charged BandwidthLimiter::ChargeOnLane(std::uint64_t n, std::int64_t cost,
                                                         double age_ms, asio::io_context& lane,
                                                         std::function<bool()> keep_waiting,
                                                         std::function<void(bool)> done) {
  std::shared_ptr<Set> set = Find(n);
  if (!set) return Charged::kStopped;
  const bool burst = InBurstWindow(n, age_ms);
  std::int64_t remaining = cost;
  const Attempt a = Try(n, *set, burst, &remaining, keep_waiting);
  if (a.result != Charged::kPending) return a.result;
  auto w = std::make_shared<Waiter>(lane);
  w->n = n;
  w->set = set;
  w->burst = burst;
  w->remaining = remaining;
  w->keep_waiting = std::move(keep_waiting);
  w->done = std::move(done);
  {
    common::MutexLock lk(set->wake_mu);
    // Listed before the removal took the list, or the removal is seen here.
    if (set->gone.load(std::memory_order_acquire)) return Charged::kStopped;
    // Finished charges leave expired entries behind; clearing them at each new listing keeps the
    // list from growing without end.
    std::erase_if(set->waiters, [](const std::weak_ptr<Waiter>& x) { return x.expired(); });
    set->waiters.push_back(w);
  }
  waiting_.fetch_add(1, std::memory_order_relaxed);
  // If a removal took the list just before this, its cancel is queued on the lane and runs after
  // this call, so it finds the timer armed.
  Arm(w, a.wait);
  return Charged::kPending;
}

// The handler's copy of w is what keeps the charge alive while it waits. The error code is ignored
// because expiry and cancel lead to the same question, which Try answers from the state of the
// Set.
void BandwidthLimiter::Arm(const std::shared_ptr<Waiter>& w, Clock::duration wait) {
  w->timer.expires_after(wait);
  w->timer.async_wait([this, w](const asio::error_code&) { Resume(w); });
}

// Runs on the lane at expiry or cancel and goes on with the rest of the cost. A charge that has to
// wait again stays counted in waiting_, so the count drops just once, at its end.
void BandwidthLimiter::Resume(const std::shared_ptr<Waiter>& w) {
  wakeups_.fetch_add(1, std::memory_order_relaxed);
  const Attempt a = Try(w->n, *w->set, w->burst, &w->remaining, w->keep_waiting);
  if (a.result == Charged::kPending) {
    Arm(w, a.wait);
    return;
  }
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  // Moved out and keep_waiting cleared before the call, so that a queued cancel still holding w
  // does not keep what the two functions captured alive.
  std::function<void(bool)> done = std::move(w->done);
  w->keep_waiting = nullptr;
  done(a.result == Charged::kPaid);
}

}  // namespace portlyn::engine
