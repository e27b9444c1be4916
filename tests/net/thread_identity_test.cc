// The kit's "on one of my threads" checks after those threads were joined: a new
// thread often takes the id of a joined one, and must not pass for it.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "common/net/io_pool.h"
#include "common/net/tcp_agent.h"
#include "net/net_test_util.h"

namespace portlyn::net {
namespace {

// Starts threads until one has the given id (the system hands out the ids of
// joined threads again); what check says on it, or nullopt when none got the id.
template <typename Check>
std::optional<bool> OnThreadWithId(std::thread::id id, Check check) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::optional<bool> seen;
    std::thread t([&] {
      if (std::this_thread::get_id() == id) seen = check();
    });
    t.join();
    if (seen) return seen;
  }
  return std::nullopt;
}

TEST(ThreadIdentityTest, AThreadWithAReusedIdIsNoneOfAStoppedPoolOrAgent) {
  int reused = 0;
  {
    IoPool pool(1);
    std::promise<std::thread::id> worker;
    asio::post(pool.context(), [&] { worker.set_value(std::this_thread::get_id()); });
    const std::thread::id id = worker.get_future().get();
    pool.Stop();
    const auto on_pool = OnThreadWithId(id, [&] { return pool.IsPoolThread(); });
    if (on_pool) {
      ++reused;
      EXPECT_FALSE(*on_pool);
    }
  }
  {
    std::promise<std::thread::id> worker;
    std::atomic<bool> once{false};
    Handlers h;
    h.on_connected = [&](ConnId) {
      if (!once.exchange(true)) worker.set_value(std::this_thread::get_id());
    };
    TcpAgent agent(false, Options{.threads = 1}, h);
    ASSERT_TRUE(agent.Start());
    const std::uint16_t port = agent.Listen("127.0.0.1", 0);
    ASSERT_NE(port, 0);
    ASSERT_NE(agent.Connect("127.0.0.1", port), 0u);
    const std::thread::id id = worker.get_future().get();
    agent.Stop();
    const auto on_agent = OnThreadWithId(id, [&] { return agent.IsWorkerThread(); });
    if (on_agent) {
      ++reused;
      EXPECT_FALSE(*on_agent);
    }
  }
  if (reused == 0) GTEST_SKIP() << "the system gave no joined thread's id out again";
}

}  // namespace
}  // namespace portlyn::net
