// The receive buffer alone: any split of the stream gives the same packs, bad
// headers are caught as soon as they are complete, and memory follows the traffic.
#include "common/net/pack_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/net_test_util.h"

namespace portlyn::net {
namespace {

using test::Header;
using test::Pack;
using test::Pattern;

struct FeedResult {
  std::vector<std::string> packs;
  bool bad = false;
  std::size_t max_capacity = 0;
};

// Feeds the stream in pieces of the given sizes (cycled), as reads would bring it.
FeedResult Feed(PackReader& r, const std::string& stream, const std::vector<std::size_t>& pieces) {
  FeedResult out;
  std::size_t pos = 0;
  std::size_t turn = 0;
  while (pos < stream.size() && !out.bad) {
    PackReader::Room room = r.PrepareRead();
    EXPECT_GT(room.size, 0u);
    std::size_t n = std::min({room.size, pieces[turn++ % pieces.size()], stream.size() - pos});
    std::memcpy(room.data, stream.data() + pos, n);
    pos += n;
    r.Commit(n);
    out.max_capacity = std::max(out.max_capacity, r.capacity());
    for (;;) {
      const std::uint8_t* body = nullptr;
      std::size_t len = 0;
      PackReader::Next next = r.NextPack(&body, &len);
      if (next == PackReader::Next::kNeedMore) break;
      if (next == PackReader::Next::kBadHeader) {
        out.bad = true;
        break;
      }
      out.packs.emplace_back(reinterpret_cast<const char*>(body), len);
    }
  }
  return out;
}

TEST(PackReaderTest, AnySplitOfTheStreamGivesTheSamePacks) {
  std::vector<std::string> bodies;
  std::string stream;
  const std::size_t sizes[] = {1, 2, 3, 4, 5, 100, 4095, 4096, 4097, 65536, 70000, 262144, 7};
  unsigned seed = 1;
  for (std::size_t n : sizes) {
    bodies.push_back(Pattern(n, seed++));
    stream += Pack(bodies.back());
  }
  const std::vector<std::vector<std::size_t>> splits = {
      {1},                  // every header split over four reads
      {2, 3},               //
      {7, 1, 4096},         //
      {1 << 20},            // as much as there is room for
      {3, 65536, 1, 9999},  //
  };
  for (const auto& split : splits) {
    PackReader r(true, kMaxPackBody);
    FeedResult got = Feed(r, stream, split);
    EXPECT_FALSE(got.bad);
    EXPECT_EQ(got.packs, bodies) << "split starting " << split[0];
    // Never more than one largest pack and one read ahead.
    EXPECT_LE(got.max_capacity, kPackHeaderSize + kMaxPackBody + PackReader::kMaxRead);
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(PackReaderTest, ManySmallPacksInOneRead) {
  std::string stream;
  for (int i = 0; i < 1000; ++i) stream += Pack("pack" + std::to_string(i));
  PackReader r(true, kMaxPackBody);
  FeedResult got = Feed(r, stream, {1 << 20});
  ASSERT_EQ(got.packs.size(), 1000u);
  EXPECT_EQ(got.packs[0], "pack0");
  EXPECT_EQ(got.packs[999], "pack999");
}

TEST(PackReaderTest, BadHeadersAreCaughtBeforeTheirBody) {
  struct Case {
    const char* name;
    std::uint32_t header;
    std::size_t max_body;
  };
  const Case cases[] = {
      {"flag bit", (1u << 22) | 5, kMaxPackBody},
      {"highest flag bit", 0x80000000u | 5, kMaxPackBody},
      {"one over the maximum", kMaxPackBody + 1, kMaxPackBody},
      {"largest length field", (1u << 22) - 1, kMaxPackBody},
      {"over a smaller maximum", 1025, 1024},
  };
  for (const auto& c : cases) {
    PackReader r(true, c.max_body);
    // A good pack first, then only the bad header: it is refused without its body.
    FeedResult got = Feed(r, Pack("ok") + Header(c.header), {1});
    EXPECT_TRUE(got.bad) << c.name;
    EXPECT_EQ(got.packs, std::vector<std::string>{"ok"}) << c.name;
  }
  PackReader exact(true, kMaxPackBody);
  FeedResult got = Feed(exact, Pack(std::string(kMaxPackBody, 'x')), {65536});
  EXPECT_FALSE(got.bad);
  ASSERT_EQ(got.packs.size(), 1u);
  EXPECT_EQ(got.packs[0].size(), kMaxPackBody);
}

// An empty body is a valid pack: it comes out empty, and the stream goes on.
TEST(PackReaderTest, EmptyPacksAreValid) {
  const std::string stream = Header(0) + Pack("a") + Header(0) + Header(0) + Pack("b") + Header(0);
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    PackReader r(true, kMaxPackBody);
    FeedResult got = Feed(r, stream, {step});
    EXPECT_FALSE(got.bad) << step;
    EXPECT_EQ(got.packs, (std::vector<std::string>{"", "a", "", "", "b", ""})) << step;
  }
}

TEST(PackReaderTest, QuietReaderHoldsNoBufferAndGrowsWithTraffic) {
  PackReader r(true, kMaxPackBody);
  EXPECT_EQ(r.capacity(), 0u);
  PackReader::Room room = r.PrepareRead();
  EXPECT_EQ(room.size, PackReader::kFirstRead);  // small at first
  r.Commit(0);
  r.ReleaseIfEmpty();
  EXPECT_EQ(r.capacity(), 0u);

  // A partial pack keeps its bytes across a release.
  std::string body = Pattern(10000, 3);
  std::string stream = Pack(body);
  room = r.PrepareRead();
  std::memcpy(room.data, stream.data(), 100);
  r.Commit(100);
  r.ReleaseIfEmpty();
  EXPECT_EQ(r.buffered(), 100u);
  FeedResult rest = Feed(r, stream.substr(100), {1 << 20});
  ASSERT_EQ(rest.packs.size(), 1u);
  EXPECT_EQ(rest.packs[0], body);
  r.ReleaseIfEmpty();
  EXPECT_EQ(r.capacity(), 0u);
}

// A header that declares a large body reserves no more than what arrived and one
// read: a connection that stops after it holds little memory.
TEST(PackReaderTest, LargePackGrowsWithWhatArrives) {
  PackReader r(true, kMaxPackBody);
  std::string stream = Pack(Pattern(kMaxPackBody, 9)) + Pack("next");
  PackReader::Room room = r.PrepareRead();
  std::memcpy(room.data, stream.data(), kPackHeaderSize);
  r.Commit(kPackHeaderSize);
  room = r.PrepareRead();
  EXPECT_LE(r.capacity(), 2 * PackReader::kFirstRead);
  // Each room still ends where the pack ends, and the rest comes out whole.
  std::memcpy(room.data, stream.data() + kPackHeaderSize, room.size);
  r.Commit(room.size);
  EXPECT_LE(r.capacity(), 4 * PackReader::kFirstRead);
  FeedResult rest = Feed(r, stream.substr(kPackHeaderSize + room.size), {1000, 70000});
  ASSERT_EQ(rest.packs.size(), 2u);
  EXPECT_EQ(rest.packs[0], Pattern(kMaxPackBody, 9));
  EXPECT_EQ(rest.packs[1], "next");
}

TEST(PackReaderTest, PlainStreamHandsOverWhatArrived) {
  PackReader r(false, kMaxPackBody);
  std::string data = Pattern(200000, 5);
  std::string got;
  std::size_t pos = 0;
  while (pos < data.size()) {
    PackReader::Room room = r.PrepareRead();
    EXPECT_LE(room.size, PackReader::kMaxRead);
    std::size_t n = std::min(room.size, data.size() - pos);
    std::memcpy(room.data, data.data() + pos, n);
    r.Commit(n);
    pos += n;
    const std::uint8_t* p = nullptr;
    std::size_t len = 0;
    ASSERT_TRUE(r.TakeAll(&p, &len));
    got.append(reinterpret_cast<const char*>(p), len);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(r.capacity(), PackReader::kMaxRead);  // full reads grew the room to the cap
}

TEST(PackReaderTest, HeaderEncoding) {
  std::uint8_t h[4];
  WritePackHeader(h, kMaxPackBody);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 4), std::string("\x00\x00\x04\x00", 4));
  WritePackHeader(h, 0x12345);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 4), std::string("\x45\x23\x01\x00", 4));
}

}  // namespace
}  // namespace portlyn::net
