// The buffer pool: whole pages apart from the allocator, a freed buffer kept for the
// next taker within the pool's bound, and every kept one given back by a trim.
#include "common/net/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace portlyn::net {
namespace {

TEST(BufferPoolTest, FreedBuffersServeTheNextTakerUntilATrimGivesThemBack) {
  BufferPool::Trim();
  const std::size_t taken = BufferPool::taken_bytes();
  std::uint8_t* first = nullptr;
  {
    BufferPool::Buffer b = BufferPool::Take(5000);  // two pages
    ASSERT_TRUE(b);
    std::memset(b.get(), 0xAB, 2 * BufferPool::kPage);
    first = b.get();
    EXPECT_EQ(BufferPool::taken_bytes(), taken + 2 * BufferPool::kPage);
  }
  EXPECT_EQ(BufferPool::taken_bytes(), taken);
  EXPECT_EQ(BufferPool::kept_bytes(), 2 * BufferPool::kPage);
  {
    BufferPool::Buffer again = BufferPool::Take(8192);
    EXPECT_EQ(again.get(), first);  // the same pages, no new mapping
    EXPECT_EQ(BufferPool::kept_bytes(), 0u);
  }
  EXPECT_EQ(BufferPool::Trim(), 2 * BufferPool::kPage);
  EXPECT_EQ(BufferPool::kept_bytes(), 0u);
  EXPECT_FALSE(BufferPool::Take(0));
}

TEST(BufferPoolTest, WhatIsKeptStaysWithinTheBoundAndLargeBuffersAreNeverKept) {
  BufferPool::Trim();
  std::vector<BufferPool::Buffer> many;
  const std::size_t size = BufferPool::kKeptPages * BufferPool::kPage;
  for (std::size_t i = 0; i < 2 * BufferPool::kKeepBytes / size; ++i) {
    many.push_back(BufferPool::Take(size));
    ASSERT_TRUE(many.back());
  }
  many.clear();
  EXPECT_LE(BufferPool::kept_bytes(), BufferPool::kKeepBytes);
  EXPECT_GE(BufferPool::kept_bytes(), BufferPool::kKeepBytes - size);
  BufferPool::Trim();
  { BufferPool::Buffer large = BufferPool::Take(size + 1); }
  EXPECT_EQ(BufferPool::kept_bytes(), 0u);
}

}  // namespace
}  // namespace portlyn::net
