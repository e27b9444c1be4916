// MemoryTrim on its own: a burst that has mostly left is trimmed, and again as the
// rest leave; a few visitors, or a burst still there, are not.
#include "engine/memory_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/net/io_pool.h"
#include "engine_test_util.h"

namespace portlyn::engine {
namespace {

using test::WaitUntil;

TEST(MemoryTrimTest, TrimsWhenMostOfABurstHasLeftAndAsTheRestLeave) {
  net::IoPool pool(1);
  std::atomic<std::size_t> held{0};
  std::atomic<int> looked{0};
  MemoryTrim trim(
      pool.lane(0),
      [&] {
        ++looked;
        return held.load();
      },
      std::chrono::milliseconds(10));
  // Fewer than a burst: a departure arms nothing.
  for (std::size_t i = 0; i + 1 < MemoryTrim::kBurst; ++i) trim.Arrived();
  held = MemoryTrim::kBurst - 1;
  trim.Left();
  // A burst, still there: the timer looks and leaves it.
  trim.Arrived();
  held = MemoryTrim::kBurst;
  trim.Left();
  ASSERT_TRUE(WaitUntil([&] { return looked.load() == 1; }));
  EXPECT_EQ(trim.trims(), 0u);
  // Most of it gone: a trim, then one more each period while the rest leave.
  held = MemoryTrim::kBurst / 4;
  trim.Left();
  ASSERT_TRUE(WaitUntil([&] { return trim.trims() == 1; }));
  held = 0;
  trim.Left();
  ASSERT_TRUE(WaitUntil([&] { return trim.trims() == 2; }));
  // None left: a departure arms nothing until the next burst.
  const int seen = looked.load();
  trim.Left();
  for (std::size_t i = 0; i < MemoryTrim::kBurst; ++i) trim.Arrived();
  held = MemoryTrim::kBurst;
  trim.Left();
  ASSERT_TRUE(WaitUntil([&] { return looked.load() == seen + 1; }));
  EXPECT_EQ(trim.trims(), 2u);
  pool.Stop();
}

}  // namespace
}  // namespace portlyn::engine
