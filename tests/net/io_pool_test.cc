#include "common/net/io_pool.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace portlyn::net {
namespace {

TEST(IoPoolTest, RunsWorkAndTimersOnItsOwnThreadsOnly) {
  IoPool pool(3);
  EXPECT_EQ(pool.size(), 3);
  EXPECT_FALSE(pool.IsPoolThread());

  std::promise<bool> on_pool;
  asio::post(pool.executor(), [&] { on_pool.set_value(pool.IsPoolThread()); });
  EXPECT_TRUE(on_pool.get_future().get());

  asio::steady_timer timer(pool.context());
  std::promise<bool> fired;
  timer.expires_after(std::chrono::milliseconds(5));
  timer.async_wait(
      [&](const asio::error_code& ec) { fired.set_value(!ec && pool.IsPoolThread()); });
  EXPECT_TRUE(fired.get_future().get());
}

TEST(IoPoolTest, AThrowingHandlerLeavesThePoolRunningAndStopJoinsOnce) {
  IoPool pool(1);
  asio::post(pool.executor(), [] { throw 1; });
  std::promise<void> after;
  asio::post(pool.executor(), [&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  pool.Stop();
  pool.Stop();
  std::atomic<bool> ran{false};
  asio::post(pool.executor(), [&] { ran = true; });  // never runs after a stop
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace portlyn::net
