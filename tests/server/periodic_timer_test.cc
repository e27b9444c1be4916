// The service's turns on the shared I/O pool: a timer runs its task again and
// again, never after Stop has returned, and may stop itself from its task.
#include "server/periodic_timer.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>

#include "common/net/io_pool.h"
#include "server/test_peer.h"

namespace portlyn::server::testing {
namespace {

TEST(PeriodicTimerTest, RunsUntilStoppedAndNeverAfter) {
  net::IoPool pool(2);
  std::atomic<bool> stopped{false};
  std::atomic<int> runs{0}, late{0};
  PeriodicTimer timer(pool.context(), std::chrono::milliseconds(1), [&] {
    if (stopped) ++late;
    ++runs;
  });
  timer.Start();
  ASSERT_TRUE(WaitUntil([&] { return runs >= 5; }));
  timer.Stop();
  stopped = true;
  const int at_stop = runs;
  // Other work on the pool still runs; the timer's task does not.
  std::atomic<int> other{0};
  for (int i = 0; i < 20; ++i) asio::post(pool.context(), [&] { ++other; });
  ASSERT_TRUE(WaitUntil([&] { return other == 20; }));
  EXPECT_EQ(runs, at_stop);
  EXPECT_EQ(late, 0);
}

TEST(PeriodicTimerTest, TheTaskMayStopItsOwnTimer) {
  net::IoPool pool(2);
  std::atomic<int> runs{0};
  std::unique_ptr<PeriodicTimer> timer;
  timer = std::make_unique<PeriodicTimer>(pool.context(), std::chrono::milliseconds(1), [&] {
    if (++runs == 3) timer->Stop();
  });
  timer->Start();
  ASSERT_TRUE(WaitUntil([&] { return runs >= 3; }));
  timer->Stop();
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace portlyn::server::testing
