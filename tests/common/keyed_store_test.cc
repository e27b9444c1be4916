/*
 * Checks the text-to-integer reader, the key hash and the KeyedStore built for sharing between
 * threads. The store maps byte strings to byte strings and must be opened before it accepts
 * writes. Counters live in it as decimal text, which Add reads, changes and writes back. The later
 * tests cover growth, clearing and prefix search, then run several threads against one store to
 * show that Add, PutIfAbsent and Take are each a single step.
 */
#include "common/keyed_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace portlyn::common {
namespace {

// Leading blanks are skipped, one sign is accepted, and reading stops at the first character that
// is no digit, so "12abc" gives 12 and "--3" gives 0. Values out of range stop at the nearest
// 64-bit limit and do not wrap; leading zeros do not count towards that.
TEST(TextToIntTest, ReadsLeadingSignAndDigits) {
  struct Case {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"12abc", 12},
      {" 5", 5},
      {"\t\n-5x", -5},
      {"1 2", 1},
      {"123456789012345678", 123456789012345678},
      {"1234567890123456789", 1234567890123456789},
      {"-1234567890123456789x", -1234567890123456789},
      {"000000000000000000000000042", 42},
      {"-", 0},
      {"--3", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"99999999999999999999", INT64_MAX},
      {"-99999999999999999999", INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(TextToInt(c.text), c.value) << "'" << c.text << "'";
}

TEST(HashKeyTest, CrcWhenTheCpuHasItElseX31) {
  std::uint32_t x31 = 0;
  for (char c : std::string("123456789")) x31 = x31 * 31 + static_cast<unsigned char>(c);
  // The constant is the standard CRC-32C check value for "123456789". Which hash is in use depends
  // on the processor, so the test asks HashKeyIsCrc32c before choosing what to expect.
  std::uint32_t expected = HashKeyIsCrc32c() ? 0xE3069283u : x31;
  EXPECT_EQ(HashKey("123456789"), expected);
  // Long keys take the 8-byte path; they must hash like the same bytes one by one.
  EXPECT_NE(HashKey("server_1_123456"), HashKey("server_1_123457"));
  // Zero under either hash: the CRC's initial and final inversions cancel when no byte comes
  // between, and x31 starts at zero.
  EXPECT_EQ(HashKey(""), 0u);
}

// Lengths 0 to 69 cover whole 8-byte blocks with every possible remainder from 0 to 7, where a
// block-wise hash is most likely to differ from a byte-wise one.
TEST(HashKeyTest, MatchesBitwiseCrc32cForEveryLength) {
  if (!HashKeyIsCrc32c()) GTEST_SKIP() << "x31 hash in use";
  auto reference = [](std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
      crc ^= c;
      // One bit of the reflected CRC at a time. Subtracting the low bit from zero gives a mask of
      // all ones or all zeros, so the polynomial is applied only when that bit is set.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
  };
  std::string key;
  for (int len = 0; len < 70; ++len) {
    EXPECT_EQ(HashKey(key), reference(key)) << "length " << len;
    // The byte pattern soon passes 127 (159 at length 4), so a hash that sign-extends char would
    // show up.
    key.push_back(static_cast<char>(len * 37 + 11));
  }
}

// Before Open, reads look like absent keys, writes return false and Add returns 0 rather than the
// delta. Clear is allowed and does not open the store.
TEST(KeyedStoreTest, ClosedStoreReadsEmptyAndRefusesWrites) {
  KeyedStore store;
  EXPECT_FALSE(store.IsOpen());
  EXPECT_FALSE(store.Put("a", "1"));
  EXPECT_FALSE(store.PutIfAbsent("a", "1"));
  EXPECT_EQ(store.Get("a"), "");
  EXPECT_FALSE(store.Exists("a"));
  EXPECT_FALSE(store.Remove("a"));
  EXPECT_EQ(store.Take("a"), "");
  EXPECT_EQ(store.Add("a", 5), 0);
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_EQ(store.BucketCount(), 0u);
  store.Clear();
  EXPECT_TRUE(store.Open());
  EXPECT_TRUE(store.IsOpen());
  EXPECT_EQ(store.BucketCount(), 64u);
}

// Gives each test its own open, empty store. A failed Open is a fatal failure in SetUp, so the
// test body does not run.
class OpenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.Open()); }
  KeyedStore store_;
};

TEST_F(OpenStoreTest, PutGetReplaceRemove) {
  EXPECT_EQ(store_.Get("never"), "");
  EXPECT_FALSE(store_.Exists("never"));
  EXPECT_TRUE(store_.Put("list_natinfo12", "待启动"));
  // Replacing also returns true; the result says that the value was stored, not that the key was
  // new.
  EXPECT_TRUE(store_.Put("list_natinfo12", "启动中"));
  EXPECT_EQ(store_.Get("list_natinfo12"), "启动中");
  EXPECT_EQ(store_.Size(), 1u);
  EXPECT_TRUE(store_.Exists("list_natinfo12"));
  EXPECT_TRUE(store_.Remove("list_natinfo12"));
  EXPECT_FALSE(store_.Remove("list_natinfo12"));  // harmless
  EXPECT_EQ(store_.Get("list_natinfo12"), "");
  EXPECT_EQ(store_.Size(), 0u);
}

TEST_F(OpenStoreTest, KeysAreExactBytes) {
  store_.Put("Key", "upper");
  store_.Put("key", "lower");
  store_.Put("key ", "trailing space");
  // The explicit length of 3 keeps the bytes after the NUL. Built from the plain literal, the key
  // would be just "k".
  store_.Put(std::string("k\0y", 3), std::string("v\0v", 3));
  store_.Put("", "empty key");
  EXPECT_EQ(store_.Get("Key"), "upper");
  EXPECT_EQ(store_.Get("key"), "lower");
  EXPECT_EQ(store_.Get("key "), "trailing space");
  EXPECT_EQ(store_.Get(std::string("k\0y", 3)), std::string("v\0v", 3));
  EXPECT_EQ(store_.Get(""), "empty key");
  EXPECT_EQ(store_.Get("KEY"), "");
  EXPECT_EQ(store_.Size(), 5u);
}

// An absent key counts as 0, and so does text without a leading number, such as "abc". The new
// total is both returned and stored as decimal text, so Get after 3 gives "3", and adding -10 then
// gives -7.
TEST_F(OpenStoreTest, AddCountsFromAbsentAndNegative) {
  EXPECT_EQ(store_.Add("request=tok", 3), 3);
  EXPECT_EQ(store_.Get("request=tok"), "3");
  EXPECT_EQ(store_.Add("request=tok", -10), -7);
  store_.Put("balance", "-250");
  EXPECT_EQ(store_.Add("balance", 100), -150);
  EXPECT_EQ(store_.Get("balance"), "-150");
  store_.Put("junk", "abc");
  EXPECT_EQ(store_.Add("junk", 4), 4);
  EXPECT_EQ(store_.Add("big", INT64_MAX), INT64_MAX);
  EXPECT_EQ(store_.Get("big"), "9223372036854775807");
  // The smallest value has no positive counterpart in 64 bits, so formatting it by negating first
  // would overflow.
  EXPECT_EQ(store_.Add("min", INT64_MIN), INT64_MIN);
  EXPECT_EQ(store_.Get("min"), "-9223372036854775808");
}

TEST_F(OpenStoreTest, PutIfAbsentNeverReplaces) {
  EXPECT_TRUE(store_.PutIfAbsent("logdl_1_100000", "first"));
  EXPECT_FALSE(store_.PutIfAbsent("logdl_1_100000", "second"));
  EXPECT_EQ(store_.Get("logdl_1_100000"), "first");
  // Take returns the value and removes the key, which frees it for the next PutIfAbsent.
  EXPECT_EQ(store_.Take("logdl_1_100000"), "first");
  EXPECT_FALSE(store_.Exists("logdl_1_100000"));
  EXPECT_TRUE(store_.PutIfAbsent("logdl_1_100000", "third"));
  EXPECT_EQ(store_.Get("logdl_1_100000"), "third");
}

TEST_F(OpenStoreTest, FortyNinthKeyDoublesTheTableAndLosesNothing) {
  // 48 entries are exactly three quarters of 64 buckets and still fit; the next new key is what
  // triggers doubling.
  for (int i = 0; i < 48; ++i) store_.Put("k" + std::to_string(i), std::to_string(i * 7));
  EXPECT_EQ(store_.BucketCount(), 64u);
  store_.Put("k48", std::to_string(48 * 7));
  EXPECT_EQ(store_.BucketCount(), 128u);
  EXPECT_EQ(store_.Size(), 49u);
  for (int i = 0; i < 49; ++i)
    EXPECT_EQ(store_.Get("k" + std::to_string(i)), std::to_string(i * 7));
  // Replacing does not count as an insertion.
  for (int i = 0; i < 49; ++i) store_.Put("k" + std::to_string(i), "x");
  EXPECT_EQ(store_.BucketCount(), 128u);

  for (int i = 49; i < 5000; ++i) store_.Put("k" + std::to_string(i), std::to_string(i));
  EXPECT_EQ(store_.Size(), 5000u);
  // At 4096 buckets the limit is 3072 entries and at 8192 it is 6144, so 5000 entries end up in
  // 8192.
  EXPECT_EQ(store_.BucketCount(), 8192u);  // 5000 > 0.75 * 4096
  for (int i = 49; i < 5000; ++i) ASSERT_EQ(store_.Get("k" + std::to_string(i)), std::to_string(i));
}

TEST_F(OpenStoreTest, ClearEmptiesAndStaysUsable) {
  for (int i = 0; i < 200; ++i) store_.Put("con_ip" + std::to_string(i), "127.0.0.1");
  store_.Clear();
  EXPECT_TRUE(store_.IsOpen());
  EXPECT_EQ(store_.Size(), 0u);
  // 200 entries had outgrown the initial table, whose limit is 48. Clear goes back to 64 buckets
  // rather than keeping the larger table.
  EXPECT_EQ(store_.BucketCount(), 64u);
  EXPECT_EQ(store_.Get("con_ip5"), "");
  EXPECT_TRUE(store_.Put("con_ip5", "::1"));
  EXPECT_EQ(store_.Get("con_ip5"), "::1");
  EXPECT_EQ(store_.Add("n", 2), 2);
}

TEST_F(OpenStoreTest, KeysWithPrefix) {
  store_.Put("server_1_1", "a");
  store_.Put("server_2_2", "b");
  // Shorter than the prefix, so the comparison must not match on the common part alone.
  store_.Put("serve", "c");
  store_.Put("terminal_1_1", "d");
  auto keys = store_.KeysWithPrefix("server_");
  // Sorted first, so the test does not depend on the order in which keys are returned.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"server_1_1", "server_2_2"}));
  EXPECT_EQ(store_.KeysWithPrefix("").size(), 4u);
}

// Four threads change the same two counters while their own keys make the table grow. If reading
// and writing back in Add were separate steps, or an entry were lost in a move to a larger table,
// the totals would fall short.
TEST_F(OpenStoreTest, ConcurrentAddLosesNoUpdate) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        store_.Add("upflow=shared", 3);
        store_.Add("downflow=shared", -1);
        // Churn in other keys at the same time, forcing the table to grow.
        std::string own = "t" + std::to_string(t) + "_" + std::to_string(i);
        store_.Put(own, "v");
        if (i % 2 == 0) store_.Remove(own);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(TextToInt(store_.Get("upflow=shared")), 3LL * kThreads * kPerThread);
  EXPECT_EQ(TextToInt(store_.Get("downflow=shared")), -1LL * kThreads * kPerThread);
  // The two counters plus the odd-numbered half of each thread's keys: 2 + 40000.
  EXPECT_EQ(store_.Size(), 2u + kThreads * kPerThread / 2);
}

TEST_F(OpenStoreTest, HandOffUnderContentionDeliversEachPayloadOnce) {
  constexpr int kItems = 20000;
  std::atomic<int> taken{0};
  std::thread producer([this] {
    // Each item has its own key, and the consumer asks for the keys in the same order.
    for (int i = 0; i < kItems; ++i) {
      while (!store_.PutIfAbsent("h" + std::to_string(i), std::to_string(i))) {
      }
    }
  });
  std::thread consumer([this, &taken] {
    for (int i = 0; i < kItems; ++i) {
      std::string key = "h" + std::to_string(i);
      std::string value;
      while ((value = store_.Take(key)).empty()) std::this_thread::yield();
      if (value == std::to_string(i)) taken.fetch_add(1);
    }
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(taken.load(), kItems);
  EXPECT_EQ(store_.Size(), 0u);
}

}  // namespace
}  // namespace portlyn::common
