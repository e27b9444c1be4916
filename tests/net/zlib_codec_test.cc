// Pack compression: round trips, the stored-block fast path, streams of the classic
// zlib library read both ways, and the caps of decompression.
#include "common/net/zlib_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "net/net_test_util.h"

namespace portlyn::net {
namespace {

std::string ZlibCompress(std::string_view in, int level) {
  uLongf len = compressBound(static_cast<uLong>(in.size()));
  std::string out(len, '\0');
  EXPECT_EQ(
      compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()), level),
      Z_OK);
  out.resize(len);
  return out;
}

// What the classic library makes of a stream; nullopt when it refuses it.
std::optional<std::string> ZlibUncompress(std::string_view in, std::size_t size) {
  std::string out(size, '\0');
  uLongf len = size;
  uLong in_len = static_cast<uLong>(in.size());
  if (uncompress2(reinterpret_cast<Bytef*>(out.data()), &len,
                  reinterpret_cast<const Bytef*>(in.data()), &in_len) != Z_OK ||
      in_len != in.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Text that compresses about as well as a web page.
std::string Text(std::size_t n) {
  static const char* const kWords[] = {"<div class=\"row\">",
                                       "{\"id\":",
                                       "\"name\":",
                                       "portlyn",
                                       "mapping",
                                       "</div>\n",
                                       "visitor",
                                       "node",
                                       "1234",
                                       ", "};
  std::string s;
  std::uint32_t x = 7;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += kWords[(x >> 16) % 10];
  }
  s.resize(n);
  return s;
}

// A stream of stored blocks: two header bytes, 5 per block, the 4-byte Adler-32.
std::size_t StoredStreamSize(std::size_t n) {
  return n + 6 + 5 * std::max<std::size_t>(1, (n + 65534) / 65535);
}

TEST(ZlibCodecTest, RoundTripsAndTheClassicLibraryReadsEveryStream) {
  const std::string inputs[] = {
      "",
      "a",
      test::Pattern(1000, 1),                 // small and random: compressed at the level
      test::Pattern(16 * 1024, 2),            // random from the sampling size on: stored
      test::Pattern(65535, 3),                // one full stored block
      test::Pattern(65536, 4),                // one byte into a second block
      test::Pattern(300000, 5),               // several blocks
      Text(200000),                           // compressed
      test::Pattern(40000, 6) + Text(40000),  // half and half
      std::string(1 << 20, 'z'),              // shrinks a thousandfold
      std::string(10 << 20, '\0'),            // the output has to grow many times
      "{\"type\":\"heart\"}" + test::Pattern(70000, 2),
  };
  for (const auto& in : inputs) {
    std::string packed;
    ASSERT_TRUE(Compress(in, &packed));
    EXPECT_LE(packed.size(), GuessCompressBound(in.size()));
    ASSERT_GE(packed.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
    EXPECT_EQ(
        (static_cast<unsigned char>(packed[0]) * 256 + static_cast<unsigned char>(packed[1])) % 31,
        0);
    std::string back;
    ASSERT_TRUE(Uncompress(packed, &back)) << in.size();
    EXPECT_TRUE(back == in) << in.size();
    EXPECT_EQ(ZlibUncompress(packed, in.size()), in) << in.size();
  }
  EXPECT_EQ(GuessCompressBound(1000), compressBound(1000));
}

// Random data from the sampling size on goes out as stored blocks (its exact size),
// text never does; the counted difference is what is really sent.
TEST(ZlibCodecTest, IncompressibleBuffersGoOutAsStoredBlocks) {
  struct Case {
    const char* name;
    std::string in;
    bool stored;
  };
  const Case cases[] = {
      {"random 16 KiB", test::Pattern(16 * 1024, 11), true},
      {"random 64 KiB", test::Pattern(64 * 1024, 12), true},
      {"random 256 KiB", test::Pattern(256 * 1024, 13), true},
      {"text 64 KiB", Text(64 * 1024), false},
      {"zeros 64 KiB", std::string(64 * 1024, '\0'), false},
      {"random with a text tail", test::Pattern(48 * 1024, 14) + Text(16 * 1024), false},
  };
  for (const Case& c : cases) {
    std::string packed;
    ASSERT_TRUE(Compress(c.in, &packed)) << c.name;
    if (c.stored) {
      EXPECT_EQ(packed.size(), StoredStreamSize(c.in.size())) << c.name;
      EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x01) << c.name;
    } else {
      EXPECT_LT(packed.size(), c.in.size()) << c.name;
    }
  }
}

// Streams of the classic library at every level are read, and level 0 (stored
// blocks) written here is the same as the library's bytes.
TEST(ZlibCodecTest, ReadsTheClassicLibrarysStreamsAtEveryLevel) {
  const std::string inputs[] = {Text(100000), test::Pattern(100000, 21), std::string(5000, 'q')};
  for (const auto& in : inputs) {
    for (int level = 0; level <= 9; ++level) {
      std::string back;
      ASSERT_TRUE(Uncompress(ZlibCompress(in, level), &back)) << level;
      EXPECT_TRUE(back == in) << level;
    }
    std::string stored;
    ASSERT_TRUE(CompressAtLevel(in, 0, &stored));
    EXPECT_EQ(stored, ZlibCompress(in, 0));
  }
}

TEST(ZlibCodecTest, UncompressRefusesWhatIsNotOneWholeStream) {
  std::string good;
  ASSERT_TRUE(Compress(test::Pattern(5000, 3), &good));
  std::string stored;
  ASSERT_TRUE(Compress(test::Pattern(100000, 3), &stored));
  std::string bad_sum = stored;
  bad_sum.back() ^= 1;
  std::string bad_byte = stored;
  bad_byte[5000] ^= 1;
  std::string huge;
  ASSERT_TRUE(Compress(std::string((64 << 20) + 1, 'x'), &huge));
  std::string exactly_max;
  ASSERT_TRUE(Compress(std::string(64 << 20, 'x'), &exactly_max));
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"garbage", "this is not zlib at all"},
      {"random bytes", test::Pattern(4096, 9)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"missing checksum", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + "xx"},
      {"stored, truncated", stored.substr(0, stored.size() - 100)},
      {"stored, trailing bytes", stored + "x"},
      {"stored, wrong checksum", bad_sum},
      {"stored, a byte changed", bad_byte},
      {"over 64 MiB", huge},
  };
  for (const auto& [name, in] : cases) {
    std::string out = "untouched";
    EXPECT_FALSE(Uncompress(in, &out)) << name;
    EXPECT_EQ(out, "untouched") << name;
  }
  std::string out;
  EXPECT_TRUE(Uncompress(exactly_max, &out));
  EXPECT_EQ(out.size(), std::size_t{64} << 20);
}

// With a cap, a stream that would produce more says so, and one that is broken
// does not; a stream of exactly the cap is whole. Stored blocks are judged by their
// headers before any output is set aside.
TEST(ZlibCodecTest, CappedUncompressTellsOverLimitFromInvalid) {
  constexpr std::size_t kCap = 1 << 20;
  std::string exact, over, good, stored_exact, stored_over;
  ASSERT_TRUE(Compress(std::string(kCap, 'x'), &exact));
  ASSERT_TRUE(Compress(std::string(kCap + 1, 'x'), &over));
  ASSERT_TRUE(Compress(test::Pattern(5000, 3), &good));
  ASSERT_TRUE(CompressAtLevel(test::Pattern(kCap, 4), 0, &stored_exact));
  ASSERT_TRUE(CompressAtLevel(test::Pattern(kCap + 1, 4), 0, &stored_over));
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    bool over_limit;
    std::size_t size;
  };
  const Case cases[] = {
      {"under the cap", good, true, false, 5000},
      {"exactly the cap", exact, true, false, kCap},
      {"one byte over", over, false, true, 0},
      {"stored, exactly the cap", stored_exact, true, false, kCap},
      {"stored, one byte over", stored_over, false, true, 0},
      {"truncated", good.substr(0, good.size() / 2), false, false, 0},
      {"garbage", "not zlib", false, false, 0},
  };
  for (const Case& c : cases) {
    std::string out;
    bool over_limit = !c.over_limit;
    EXPECT_EQ(Uncompress(c.in, &out, kCap, &over_limit), c.ok) << c.name;
    EXPECT_EQ(over_limit, c.over_limit) << c.name;
    if (c.ok) {
      EXPECT_EQ(out.size(), c.size) << c.name;
    }
  }
}

}  // namespace
}  // namespace portlyn::net
