// BandwidthLimiter on its own: parameters, takes, refills, burst window, charging
// in parts, removal while a sender waits.
#include "engine/bandwidth_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/net/io_pool.h"
#include "engine_test_util.h"

namespace portlyn::engine {
namespace {

using common::TextToInt;
using test::WaitUntil;

class LimiterTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.Open(); }
  // Makes the set's refill thread end at once ("fm=" 1), so bucket values only
  // change through the calls of the test.
  void Freeze(std::uint64_t n) {
    store_.Put("token=" + std::to_string(n), "t" + std::to_string(n));
    store_.Put("fm=t" + std::to_string(n), "1");
  }
  std::int64_t Value(const std::string& key) { return TextToInt(store_.Get(key)); }

  common::KeyedStore store_;
};

TEST_F(LimiterTest, ParametersAndInitialBuckets) {
  struct Case {
    int speed, buffer, buffer_num, jd;
    std::int64_t rate, super_rate, cap, super_tokens;
  } cases[] = {
      {10, 5, 20, 20, 1310720, 2621440, 2621440, 2621440},
      {10, 5, 20, 30, 1310720, 3932160, 2621440, 2621440},  // the smaller of the two
      {1, 0, 0, 0, 131072, 0, 0, 0},
  };
  BandwidthLimiter limiter(store_);
  std::uint64_t n = 1;
  for (const auto& c : cases) {
    Freeze(n);
    limiter.InitBuckets(n, c.speed, c.buffer, c.buffer_num, c.jd);
    EXPECT_EQ(Value(BandwidthLimiter::RateKey(n)), c.rate);
    EXPECT_EQ(Value(BandwidthLimiter::TokensKey(n)), c.rate);
    EXPECT_EQ(Value(BandwidthLimiter::SuperRateKey(n)), c.super_rate);
    EXPECT_EQ(Value(BandwidthLimiter::SuperCapKey(n)), c.cap);
    EXPECT_EQ(Value(BandwidthLimiter::SuperTokensKey(n)), c.super_tokens);
    EXPECT_EQ(Value(BandwidthLimiter::BurstKey(n)), c.buffer);
    EXPECT_NE(store_.Get(BandwidthLimiter::NormalLockKey(n)), "");
    EXPECT_NE(store_.Get(BandwidthLimiter::SuperLockKey(n)),
              store_.Get(BandwidthLimiter::NormalLockKey(n)));
    EXPECT_TRUE(limiter.HasBuckets(n));
    ++n;
  }
  EXPECT_FALSE(limiter.HasBuckets(0));
  EXPECT_FALSE(limiter.HasBuckets(99));
}

TEST_F(LimiterTest, TakesRefillsAndWindow) {
  BandwidthLimiter limiter(store_);
  Freeze(5);
  limiter.InitBuckets(5, 10, 5, 20, 20);
  EXPECT_EQ(limiter.TakeNormal(5, 1310720 + 1), -1);
  EXPECT_EQ(limiter.TakeNormal(5, 310720), 1000000);
  EXPECT_EQ(limiter.TakeNormal(5, 1000000), 0);
  EXPECT_EQ(limiter.TakeNormal(5, 1), -1);
  limiter.RefillNormal(5, 10);  // one hundredth of the rate
  EXPECT_EQ(Value(BandwidthLimiter::TokensKey(5)), 13107);
  limiter.RefillNormal(5, 100000);  // never more than one second's worth
  EXPECT_EQ(Value(BandwidthLimiter::TokensKey(5)), 1310720);
  EXPECT_EQ(limiter.TakeSuper(5, 2621440), 0);
  limiter.RefillSuper(5, 10);
  EXPECT_EQ(Value(BandwidthLimiter::SuperTokensKey(5)), 26214);

  EXPECT_TRUE(limiter.InBurstWindow(5, 0));
  EXPECT_TRUE(limiter.InBurstWindow(5, 4999));
  EXPECT_FALSE(limiter.InBurstWindow(5, 5000));
  BandwidthLimiter::Limits l;
  l.buffer = 0;
  limiter.SetLimits(5, l);
  EXPECT_FALSE(limiter.InBurstWindow(5, 0));
  // SetLimits leaves the buckets and the unnamed parameters alone.
  EXPECT_EQ(Value(BandwidthLimiter::TokensKey(5)), 1310720);
  EXPECT_EQ(Value(BandwidthLimiter::RateKey(5)), 1310720);
  // A removed set is not brought back by a late update.
  limiter.RemoveBuckets(5);
  limiter.SetLimits(5, l);
  EXPECT_TRUE(store_.KeysWithPrefix("5").empty());
}

TEST_F(LimiterTest, YoungConnectionDrainsSuperBucketFirst) {
  BandwidthLimiter limiter(store_);
  Freeze(3);
  limiter.InitBuckets(3, 10, 5, 20, 20);
  // Young: the super bucket pays until it cannot, then the normal one.
  ASSERT_TRUE(limiter.Charge(3, 2000000, 100));
  EXPECT_EQ(Value(BandwidthLimiter::SuperTokensKey(3)), 621440);
  EXPECT_EQ(Value(BandwidthLimiter::TokensKey(3)), 1310720);
  ASSERT_TRUE(limiter.Charge(3, 1000000, 100));
  EXPECT_EQ(Value(BandwidthLimiter::SuperTokensKey(3)), 621440);
  EXPECT_EQ(Value(BandwidthLimiter::TokensKey(3)), 310720);
  // Old: only the normal bucket.
  ASSERT_TRUE(limiter.Charge(3, 300000, 6000));
  EXPECT_EQ(Value(BandwidthLimiter::SuperTokensKey(3)), 621440);
  EXPECT_EQ(Value(BandwidthLimiter::TokensKey(3)), 10720);
}

TEST_F(LimiterTest, ChunkLargerThanABucketIsChargedInParts) {
  BandwidthLimiter limiter(store_);
  limiter.InitBuckets(8, 4, 0, 0, 0);  // 524288 bytes per second, refilled
  // 2.5 seconds' worth: never payable at once, paid in parts.
  ASSERT_TRUE(limiter.Charge(8, 524288 * 5 / 2, 60000));
  EXPECT_LT(Value(BandwidthLimiter::TokensKey(8)), 524288);
}

TEST_F(LimiterTest, RemovalEndsAWaitingSender) {
  BandwidthLimiter limiter(store_);
  Freeze(4);
  limiter.InitBuckets(4, 1, 0, 0, 0);
  ASSERT_EQ(limiter.TakeNormal(4, 131072), 0);
  std::atomic<int> result{-1};
  std::thread sender([&] { result = limiter.Charge(4, 1000, 60000) ? 1 : 0; });
  // No refill runs: the sender waits until the set goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), -1);
  limiter.RemoveBuckets(4);
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(limiter.HasBuckets(4));
  EXPECT_TRUE(store_.KeysWithPrefix("4").empty());
  // keep_waiting ends a wait as well.
  Freeze(6);
  limiter.InitBuckets(6, 1, 0, 0, 0);
  ASSERT_EQ(limiter.TakeNormal(6, 131072), 0);
  EXPECT_FALSE(limiter.Charge(6, 10, 60000, [] { return false; }));
}

TEST_F(LimiterTest, ConcurrentTakesAndRefillsNeverOverdraw) {
  BandwidthLimiter limiter(store_);
  limiter.InitBuckets(9, 8, 0, 0, 0);  // 1 MiB/s, refilled by its thread
  std::atomic<std::int64_t> taken{0};
  std::vector<std::thread> senders;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      for (int k = 0; k < 40; ++k) {
        if (limiter.Charge(9, 16384, 60000)) taken += 16384;
        EXPECT_GE(Value(BandwidthLimiter::TokensKey(9)), 0);
      }
    });
  }
  for (auto& t : senders) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(taken.load(), 4 * 40 * 16384);
  // Never more than the full bucket plus what the refills could have added.
  EXPECT_LE(static_cast<double>(taken.load()), 1048576.0 * (1.0 + seconds) + 1);
  limiter.RemoveBuckets(9);
}

// A sender on an empty bucket sleeps once, until its tokens are there (no polling),
// and one on a set that goes is let go at once, before its tokens could come.
TEST_F(LimiterTest, AWaitingSenderWakesWhenItsTokensAreThereOrItsSetGoes) {
  BandwidthLimiter limiter(store_);
  limiter.InitBuckets(10, 1, 0, 0, 0);  // 131072 bytes per second
  ASSERT_GE(limiter.TakeNormal(10, 131072), 0);
  const std::uint64_t woken = limiter.wakeups();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(limiter.Charge(10, 13107, 60000));  // a tenth of a second's worth
  const double waited =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The tokens cannot be there sooner; the sender woke for them, not on a tick.
  EXPECT_GE(waited, 99.0);
  EXPECT_LE(limiter.wakeups() - woken, 2u);
  std::printf("[ limiter ] released %.2f ms after its tokens were there\n", waited - 100.0);

  limiter.InitBuckets(11, 1, 0, 0, 0);
  ASSERT_GE(limiter.TakeNormal(11, 131072), 0);
  std::atomic<int> result{-1};
  std::thread sender([&] { result = limiter.Charge(11, 131072, 60000) ? 1 : 0; });
  ASSERT_TRUE(WaitUntil([&] { return limiter.waiting() == 1; }));
  limiter.RemoveBuckets(11);
  sender.join();
  // Paid, it would read 1: a second's worth cannot have come in between.
  EXPECT_EQ(result.load(), 0);
}

// A charge on a lane holds no thread: one the bucket can pay settles at once, one
// on an empty bucket is called back on the lane when its tokens are there, and one
// on a set that goes is called back at once, unpaid.
TEST_F(LimiterTest, AChargeOnALaneIsCalledBackWhenItsTokensAreThereOrItsSetGoes) {
  net::IoPool pool(1);
  BandwidthLimiter limiter(store_);
  using Charged = BandwidthLimiter::Charged;
  auto never = [](bool) { ADD_FAILURE() << "called back for a charge settled at once"; };
  limiter.InitBuckets(12, 1, 0, 0, 0);  // 131072 bytes per second
  EXPECT_EQ(limiter.ChargeOnLane(12, 131072, 60000, pool.lane(0), {}, never), Charged::kPaid);
  EXPECT_EQ(limiter.ChargeOnLane(99, 10, 60000, pool.lane(0), {}, never), Charged::kStopped);

  std::atomic<int> paid{-1};
  std::atomic<bool> on_lane{false};
  std::atomic<double> waited{0};
  const std::uint64_t woken = limiter.wakeups();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(limiter.ChargeOnLane(12, 13107, 60000, pool.lane(0), {},
                                 [&](bool p) {
                                   waited = std::chrono::duration<double, std::milli>(
                                                std::chrono::steady_clock::now() - start)
                                                .count();
                                   on_lane = pool.IsPoolThread();
                                   paid = p ? 1 : 0;
                                 }),
            Charged::kPending);
  ASSERT_TRUE(WaitUntil([&] { return paid.load() != -1; }));
  EXPECT_EQ(paid.load(), 1);
  EXPECT_TRUE(on_lane.load());
  // The tokens cannot be there sooner; the timer fired for them, not on a tick.
  EXPECT_GE(waited.load(), 99.0);
  EXPECT_LE(limiter.wakeups() - woken, 2u);
  EXPECT_EQ(limiter.waiting(), 0);
  std::printf("[ limiter ] called back %.2f ms after its tokens were there\n",
              waited.load() - 100.0);

  limiter.InitBuckets(13, 1, 0, 0, 0);
  ASSERT_GE(limiter.TakeNormal(13, 131072), 0);
  std::atomic<int> removed{-1};
  ASSERT_EQ(limiter.ChargeOnLane(13, 131072, 60000, pool.lane(0), {},
                                 [&](bool p) { removed = p ? 1 : 0; }),
            Charged::kPending);
  EXPECT_EQ(limiter.waiting(), 1);
  limiter.RemoveBuckets(13);
  ASSERT_TRUE(WaitUntil([&] { return removed.load() != -1; }));
  // Paid, it would read 1: a second's worth cannot have come in between.
  EXPECT_EQ(removed.load(), 0);

  // keep_waiting saying no ends it on its next look.
  limiter.InitBuckets(14, 1, 0, 0, 0);
  ASSERT_GE(limiter.TakeNormal(14, 131072), 0);
  std::atomic<bool> keep{true};
  std::atomic<int> ended{-1};
  ASSERT_EQ(limiter.ChargeOnLane(
                14, 13107, 60000, pool.lane(0), [&] { return keep.load(); },
                [&](bool p) { ended = p ? 1 : 0; }),
            Charged::kPending);
  keep = false;
  ASSERT_TRUE(WaitUntil([&] { return ended.load() != -1; }));
  EXPECT_EQ(ended.load(), 0);
  pool.Stop();
}

}  // namespace
}  // namespace portlyn::engine
