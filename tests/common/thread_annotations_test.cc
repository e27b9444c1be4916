#include "common/thread_annotations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace portlyn::common {
namespace {

// A call from a thread other than the one the checker bound to is a broken
// contract: the process stops at once and names the place.
TEST(ThreadCheckerDeathTest, ACallFromAnotherThreadAborts) {
  EXPECT_DEATH(
      {
        ThreadChecker checker;
        PORTLYN_CHECK_ON_THREAD(checker);  // binds to this thread
        std::thread other([&] { PORTLYN_CHECK_ON_THREAD(checker); });
        other.join();
      },
      "thread contract broken: .*Claim");
}

TEST(ThreadCheckerTest, BindsToItsFirstCallerAndRebindsAfterDetach) {
  ThreadChecker checker;
  EXPECT_TRUE(checker.IsCurrent());  // unbound: anyone
  EXPECT_TRUE(checker.Claim());
  bool other_claims = true;
  std::thread([&] { other_claims = checker.Claim(); }).join();
  EXPECT_FALSE(other_claims);
  checker.Detach();
  std::thread([&] { other_claims = checker.Claim(); }).join();
  EXPECT_TRUE(other_claims);
  EXPECT_FALSE(checker.IsCurrent());
}

// A waiter loops on its condition under the lock; a notify after the condition
// is set wakes it, and a deadline that has passed ends the wait with false.
TEST(CondVarTest, WaitsUntilTheConditionAndStopsAtItsDeadline) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread producer([&] {
    {
      MutexLock lock(mu);
      ready = true;
    }
    cv.NotifyAll();
  });
  {
    MutexLock lock(mu);
    while (!ready) cv.Wait(mu);
    EXPECT_TRUE(ready);
  }
  producer.join();

  MutexLock lock(mu);
  EXPECT_FALSE(cv.WaitUntil(mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
}

}  // namespace
}  // namespace portlyn::common
