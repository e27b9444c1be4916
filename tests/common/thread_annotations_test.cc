#include "common/thread_annotations.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace portlyn::common
