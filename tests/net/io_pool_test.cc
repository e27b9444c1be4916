#include "common/net/io_pool.h"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace portlyn::net {
namespace {

// Each lane runs on a thread of its own, and new components take the lanes in turn.
TEST(IoPoolTest, RunsWorkAndTimersOnItsOwnThreadsOnly) {
  IoPool pool(3);
  EXPECT_EQ(pool.size(), 3);
  EXPECT_FALSE(pool.IsPoolThread());

  std::set<std::thread::id> threads;
  std::set<const asio::io_context*> lanes;
  for (int i = 0; i < 6; ++i) {
    asio::io_context& lane = pool.context();
    lanes.insert(&lane);
    std::promise<std::thread::id> on_pool;
    asio::post(lane, [&] {
      on_pool.set_value(pool.IsPoolThread() ? std::this_thread::get_id() : std::thread::id());
    });
    threads.insert(on_pool.get_future().get());
  }
  EXPECT_EQ(lanes.size(), 3u);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::thread::id()), 0u);

  asio::steady_timer timer(pool.context());
  std::promise<bool> fired;
  timer.expires_after(std::chrono::milliseconds(5));
  timer.async_wait(
      [&](const asio::error_code& ec) { fired.set_value(!ec && pool.IsPoolThread()); });
  EXPECT_TRUE(fired.get_future().get());
}

TEST(IoPoolTest, AThrowingHandlerLeavesThePoolRunningAndStopJoinsOnce) {
  IoPool pool(1);
  asio::post(pool.context(), [] { throw 1; });
  std::promise<void> after;
  asio::post(pool.context(), [&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  pool.Stop();
  pool.Stop();
  std::atomic<bool> ran{false};
  asio::post(pool.context(), [&] { ran = true; });  // never runs after a stop
  EXPECT_FALSE(ran.load());
}

// A handler queued on one lane may hold a socket of another lane, both ways round:
// the pool goes without touching a lane it has already freed.
TEST(IoPoolTest, QueuedHandlersHoldingSocketsOfOtherLanesGoWithThePool) {
  auto pool = std::make_unique<IoPool>(2);
  pool->Stop();  // what is posted from now on stays queued
  for (int from = 0; from < 2; ++from) {
    auto socket =
        std::make_shared<asio::ip::udp::socket>(pool->lane(1 - from), asio::ip::udp::v4());
    ASSERT_TRUE(socket->is_open());
    asio::post(pool->lane(from), [socket] {});
  }
  pool.reset();
}

}  // namespace
}  // namespace portlyn::net
