// Error code mapping, zlib helpers and name resolution.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <string>

#include "common/net/name_lookup.h"
#include "common/net/socket_kit.h"
#include "net/net_test_util.h"

namespace portlyn::net {
namespace {

TEST(NetUtilsTest, ErrnoMapsToWindowsSocketCodes) {
  const std::pair<int, int> cases[] = {
      {0, 0},
      {ECONNREFUSED, 10061},
      {ETIMEDOUT, 10060},
      {ECONNABORTED, 10053},
      {ECONNRESET, 10054},
      {EPIPE, 10054},
      {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {ENOTCONN, 10057},
      {EPERM, EPERM},  // no twin: reported as itself
      {ENOENT, ENOENT},
  };
  for (auto [err, code] : cases) EXPECT_EQ(MapErrno(err), code) << err;
  EXPECT_EQ(ErrorDescription(10061), "connection refused");
  EXPECT_EQ(ErrorDescription(0), "ok");
  EXPECT_FALSE(ErrorDescription(EPERM).empty());
}

TEST(NetUtilsTest, CompressRoundTrips) {
  const std::string inputs[] = {
      "",
      "a",
      test::Pattern(1000, 1),       // does not shrink
      std::string(1 << 20, 'z'),    // shrinks a thousandfold
      std::string(10 << 20, '\0'),  // the output has to grow many times
      "{\"type\":\"heart\"}" + test::Pattern(70000, 2),
  };
  for (const auto& in : inputs) {
    std::string packed;
    ASSERT_TRUE(Compress(in, &packed));
    EXPECT_LE(packed.size(), GuessCompressBound(in.size()));
    std::string back;
    ASSERT_TRUE(Uncompress(packed, &back)) << in.size();
    EXPECT_TRUE(back == in) << in.size();
  }
  // The zlib format (RFC 1950): a default-level header.
  std::string packed;
  ASSERT_TRUE(Compress("hello", &packed));
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x9C);
  EXPECT_EQ(GuessCompressBound(1000), compressBound(1000));
}

TEST(NetUtilsTest, UncompressRefusesWhatIsNotOneWholeStream) {
  std::string good;
  ASSERT_TRUE(Compress(test::Pattern(5000, 3), &good));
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
// does not; a stream of exactly the cap is whole.
TEST(NetUtilsTest, CappedUncompressTellsOverLimitFromInvalid) {
  constexpr std::size_t kCap = 1 << 20;
  std::string exact, over, good;
  ASSERT_TRUE(Compress(std::string(kCap, 'x'), &exact));
  ASSERT_TRUE(Compress(std::string(kCap + 1, 'x'), &over));
  ASSERT_TRUE(Compress(test::Pattern(5000, 3), &good));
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
      {"truncated", good.substr(0, good.size() / 2), false, false, 0},
      {"garbage", "not zlib", false, false, 0},
  };
  for (const Case& c : cases) {
    std::string out;
    bool over_limit = !c.over_limit;
    EXPECT_EQ(Uncompress(c.in, &out, kCap, &over_limit), c.ok) << c.name;
    EXPECT_EQ(over_limit, c.over_limit) << c.name;
    if (c.ok) EXPECT_EQ(out.size(), c.size) << c.name;
  }
}

TEST(NetUtilsTest, GetIpAddressGivesTheFirstAddressIpv4First) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"", ""},
  };
  for (const auto& [host, address] : cases) EXPECT_EQ(GetIpAddress(host), address) << host;
}

}  // namespace
}  // namespace portlyn::net
