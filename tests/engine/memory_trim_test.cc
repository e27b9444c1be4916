// MemoryTrim on its own: a burst that has mostly left is trimmed once; a few
// visitors, or a burst still there, are not.
#include "engine/memory_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/net/io_pool.h"
#include "engine_test_util.h"

namespace portlyn::engine {
namespace {

using test::WaitUntil;

TEST(MemoryTrimTest, TrimsOnceMostOfABurstHasLeft) {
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
  // Most of it gone: one trim, and the count starts again from those still there.
  held = MemoryTrim::kBurst / 4;
  trim.Left();
  ASSERT_TRUE(WaitUntil([&] { return trim.trims() == 1; }));
  trim.Left();  // fewer than a burst since the trim
  held = 0;
  for (std::size_t i = 0; i < MemoryTrim::kBurst; ++i) trim.Arrived();
  trim.Left();
  ASSERT_TRUE(WaitUntil([&] { return trim.trims() == 2; }));
  EXPECT_EQ(looked.load(), 3);
  pool.Stop();
}

}  // namespace
}  // namespace portlyn::engine
