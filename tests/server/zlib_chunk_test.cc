/*
 * Compresses and restores whole buffers, checking the zlib framing, the treatment of empty input
 * and the refusal of damaged or oversized data.
 */
#include "server/zlib_chunk.h"

#include <gtest/gtest.h>

namespace portlyn::server {
namespace {

TEST(ZlibChunkTest, RoundTripsAndStartsWithTheZlibHeader) {
  std::string plain(1000, 'a');
  std::string packed;
  ASSERT_TRUE(DeflateChunk(plain, &packed));
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x9C);
  EXPECT_LT(packed.size(), 30u);
  std::string back;
  ASSERT_TRUE(InflateChunk(packed, 1 << 20, &back));
  EXPECT_EQ(back, plain);

  std::string random_like;
  // The largest product, 199999 * 7919, still fits a 32-bit int; a count above about 271,000 would
  // overflow it.
  for (int i = 0; i < 200000; ++i) random_like.push_back(static_cast<char>((i * 7919) ^ (i >> 3)));
  ASSERT_TRUE(DeflateChunk(random_like, &packed));
  ASSERT_TRUE(InflateChunk(packed, 1 << 20, &back));
  EXPECT_EQ(back, random_like);

  // Empty input yields no bytes at all, not even a header, and replaces what packed held.
  ASSERT_TRUE(DeflateChunk("", &packed));
  EXPECT_TRUE(packed.empty());
  ASSERT_TRUE(InflateChunk("", 10, &back));
  EXPECT_TRUE(back.empty());
}

TEST(ZlibChunkTest, RefusesGarbageTruncationTrailingBytesAndBombs) {
  std::string packed;
  ASSERT_TRUE(DeflateChunk(std::string(100000, 'z'), &packed));
  std::string out;
  EXPECT_FALSE(InflateChunk("not zlib at all", 1 << 20, &out));
  EXPECT_TRUE(out.empty());
  // A zlib stream ends in a four-byte checksum, so this cut leaves the compressed data whole and
  // must still fail.
  EXPECT_FALSE(InflateChunk(packed.substr(0, packed.size() - 3), 1 << 20, &out));
  EXPECT_FALSE(InflateChunk(packed + "x", 1 << 20, &out));
  EXPECT_FALSE(InflateChunk(packed, 99999, &out));  // one byte more than allowed
  // The limit is inclusive: exactly 100000 bytes pass.
  EXPECT_TRUE(InflateChunk(packed, 100000, &out));
  EXPECT_EQ(out.size(), 100000u);
}

}  // namespace
}  // namespace portlyn::server
