/*
 * Tests WorkQueue, which keeps payloads in a KeyedStore and hands them to a handler on a drain
 * thread of its own. Enqueue stores a payload under a key made of prefix, N and R and posts the
 * two numbers; Post does the second half alone for a payload stored beforehand. The drain takes
 * the payload out of the store and calls the handler, so a finished job leaves no key behind.
 * Handlers record into Seen, and the test thread waits there before it checks anything.
 */
#include "common/work_queue.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace portlyn::common {
namespace {

using namespace std::chrono_literals;
using portlyn::support::kDeadline;

// What a handler saw, readable from the test thread.
struct Seen {
  // Guards both vectors, which the drain thread fills while the test thread may be reading.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::uint32_t, std::string>> jobs;
  std::vector<std::thread::id> threads;

  void Record(std::uint32_t n, const std::string& payload) {
    std::lock_guard lock(mutex);
    jobs.emplace_back(n, payload);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  // Waits for at least this many jobs and returns false once kDeadline has passed, so a lost job
  // fails the test instead of hanging it.
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kDeadline, [&] { return jobs.size() >= count; });
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return jobs.size();
  }
};

// The store, the shutdown flag and the record are fixture members, while the queues are locals of
// the test bodies. The queues are therefore destroyed first, and their drain threads can't outlive
// what they use.
class WorkQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.Open()); }
  WorkQueue::Handler Recorder() {
    return [this](std::uint32_t n, const std::string& p) { seen_.Record(n, p); };
  }
  KeyedStore store_;
  std::atomic<bool> shutdown_{false};
  Seen seen_;
};

TEST_F(WorkQueueTest, DeliversInPostingOrderOnOneThreadAndCleansUp) {
  WorkQueue queue(store_, "logdl_", Recorder(), shutdown_);
  constexpr int kJobs = 2000;
  for (int i = 0; i < kJobs; ++i) {
    // N cycles through 0, 1 and 2 to show that order holds across the whole queue and not just
    // within one N.
    ASSERT_TRUE(queue.Enqueue(static_cast<std::uint32_t>(i % 3), "line " + std::to_string(i)));
  }
  ASSERT_TRUE(seen_.WaitFor(kJobs));
  std::lock_guard lock(seen_.mutex);
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(seen_.jobs[i].first, static_cast<std::uint32_t>(i % 3));
    ASSERT_EQ(seen_.jobs[i].second, "line " + std::to_string(i));
  }
  for (auto id : seen_.threads) EXPECT_EQ(id, seen_.threads.front());
  EXPECT_NE(seen_.threads.front(), std::this_thread::get_id());
  // The handler sees a payload after it has left the store, so no key may remain once the last job
  // is recorded.
  EXPECT_TRUE(store_.KeysWithPrefix("logdl_").empty());
}

TEST_F(WorkQueueTest, KeyShapeAndPreStoredPayload) {
  WorkQueue queue(store_, "server_", Recorder(), shutdown_);
  EXPECT_EQ(queue.KeyOf(17, 123456), "server_17_123456");
  // The payload has to be in the store before Post, since Post carries only the numbers from which
  // the drain rebuilds the key.
  store_.Put(queue.KeyOf(17, 123456), "{\"type\":\"auth\"}");
  ASSERT_TRUE(queue.Post(17, 123456));
  ASSERT_TRUE(seen_.WaitFor(1));
  EXPECT_EQ(seen_.jobs[0], (std::pair<std::uint32_t, std::string>{17, "{\"type\":\"auth\"}"}));
  EXPECT_FALSE(store_.Exists("server_17_123456"));
}

TEST_F(WorkQueueTest, VanishedOrEmptyPayloadIsSkipped) {
  WorkQueue queue(store_, "terminal_", Recorder(), shutdown_);
  EXPECT_FALSE(queue.Enqueue(1, ""));  // never posted
  ASSERT_TRUE(queue.Post(1, 111111));  // nothing stored
  store_.Put(queue.KeyOf(2, 222222), "gone");
  store_.Remove(queue.KeyOf(2, 222222));
  ASSERT_TRUE(queue.Post(2, 222222));  // removed before the drain took it
  store_.Put(queue.KeyOf(3, 333333), "");
  ASSERT_TRUE(queue.Post(3, 333333));  // empty
  ASSERT_TRUE(queue.Enqueue(4, "real"));
  // Jobs run in posting order, so once "real" arrives the three skipped ones are already behind
  // it. Waiting for "after" as well shows that the drain is still running and that nothing else
  // slipped in between.
  ASSERT_TRUE(seen_.WaitFor(1));
  ASSERT_TRUE(queue.Enqueue(5, "after"));
  ASSERT_TRUE(seen_.WaitFor(2));
  std::lock_guard lock(seen_.mutex);
  ASSERT_EQ(seen_.jobs.size(), 2u);
  EXPECT_EQ(seen_.jobs[0].second, "real");
  EXPECT_EQ(seen_.jobs[1].second, "after");
}

// Thousands of payloads under one N while the drain is held up: some draws of R
// collide with pending keys, and none of those payloads may be lost or replaced.
TEST_F(WorkQueueTest, CollidingDrawsLoseNoMessage) {
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  WorkQueue queue(
      store_, "terminal_",
      [&](std::uint32_t n, const std::string& p) {
        // The first job blocks here until the gate opens, so the remaining payloads pile up in the
        // store and their keys can collide.
        std::unique_lock lock(gate_mutex);
        gate_cv.wait(lock, [&] { return open; });
        seen_.Record(n, p);
      },
      shutdown_);
  constexpr int kJobs = 6000;  // about 20 expected collisions among 900000 values of R
  // The estimate is 6000 * 6000 / (2 * 900000) = 20. A collision must lead to another draw,
  // because overwriting the pending key would lose one message and deliver another in its place.
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(queue.Enqueue(1700000000u, std::to_string(i)));
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(seen_.WaitFor(kJobs));
  std::lock_guard lock(seen_.mutex);
  ASSERT_EQ(seen_.jobs.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen_.jobs[i].second, std::to_string(i));
}

TEST_F(WorkQueueTest, TwoQueuesDrainInParallel) {
  // The control handler waits until the node handler has run: only possible when
  // each queue has its own drain thread.
  std::atomic<bool> node_ran{false};
  WorkQueue control(
      store_, "terminal_",
      [&](std::uint32_t n, const std::string&) {
        // With a shared drain thread the node handler could not run during this loop. The deadline
        // turns that case into a recorded "alone" instead of a deadlock.
        auto until = std::chrono::steady_clock::now() + kDeadline;
        while (!node_ran.load() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(1ms);
        }
        seen_.Record(n, node_ran.load() ? "saw node" : "alone");
      },
      shutdown_);
  WorkQueue node(
      store_, "server_", [&](std::uint32_t, const std::string&) { node_ran = true; }, shutdown_);
  ASSERT_TRUE(control.Enqueue(1, "control"));
  ASSERT_TRUE(node.Enqueue(1, "node"));
  ASSERT_TRUE(seen_.WaitFor(1));
  std::lock_guard lock(seen_.mutex);
  EXPECT_EQ(seen_.jobs[0].second, "saw node");
}

TEST_F(WorkQueueTest, ThrowingHandlerDoesNotStopTheDrain) {
  WorkQueue queue(
      store_, "logdl_",
      [this](std::uint32_t n, const std::string& p) {
        // An exception that left the drain thread's function would end the whole process, so the
        // queue has to catch it and go on to the next job.
        if (p == "bad") throw std::runtime_error("handler failed");
        seen_.Record(n, p);
      },
      shutdown_);
  ASSERT_TRUE(queue.Enqueue(1, "bad"));
  ASSERT_TRUE(queue.Enqueue(2, "good"));
  ASSERT_TRUE(seen_.WaitFor(1));
  EXPECT_EQ(seen_.jobs[0].second, "good");
}

TEST_F(WorkQueueTest, StopJoinsAndRefusesNewJobs) {
  // Written by the drain thread before Record and read by the test after WaitFor, so the mutex in
  // Seen orders the two accesses.
  std::thread::id drain_id;
  {
    WorkQueue queue(
        store_, "logdl_",
        [&](std::uint32_t n, const std::string& p) {
          drain_id = std::this_thread::get_id();
          seen_.Record(n, p);
        },
        shutdown_);
    ASSERT_TRUE(queue.Enqueue(1, "one"));
    ASSERT_TRUE(seen_.WaitFor(1));
    queue.Stop();
    queue.Stop();  // idempotent
    // After Stop both ways in refuse, and the count of 1 at the end confirms that "late" never
    // reached the handler.
    EXPECT_FALSE(queue.Post(1, 123456));
    EXPECT_FALSE(queue.Enqueue(1, "late"));
    EXPECT_TRUE(store_.KeysWithPrefix("logdl_").empty());  // a refused payload is not left behind
  }
  EXPECT_NE(drain_id, std::thread::id());
  EXPECT_EQ(seen_.Count(), 1u);
}

TEST_F(WorkQueueTest, ShutdownFlagEndsTheDrain) {
  WorkQueue queue(store_, "logdl_", Recorder(), shutdown_);
  ASSERT_TRUE(queue.Enqueue(1, "before"));
  ASSERT_TRUE(seen_.WaitFor(1));
  EXPECT_TRUE(queue.draining());
  // Nobody calls Stop here: the drain has to notice the flag by itself while it is idle. The loop
  // below polls because that takes a moment.
  shutdown_ = true;
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (queue.draining() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(queue.draining());
  EXPECT_FALSE(queue.Enqueue(9, "after shutdown"));
  // The refused payload must not stay in the store, where no drain would pick it up.
  EXPECT_TRUE(store_.KeysWithPrefix("logdl_").empty());
  EXPECT_EQ(seen_.Count(), 1u);
}

// The queue can be built on a closed store, but the payload can't be stored there, so Enqueue
// reports failure.
TEST_F(WorkQueueTest, ClosedStoreRefusesEnqueue) {
  KeyedStore closed;
  WorkQueue queue(closed, "logdl_", Recorder(), shutdown_);
  EXPECT_FALSE(queue.Enqueue(1, "x"));
}

}  // namespace
}  // namespace portlyn::common
