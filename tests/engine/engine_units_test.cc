// The engine's pure parts: byte and duration texts, PROXY headers, transforms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.h"
#include "engine/descriptor_budget.h"
#include "engine/engine_texts.h"
#include "engine/proxy_header.h"
#include "engine/transforms.h"
#include "server/payload_codec.h"

namespace portlyn::engine {
namespace {

// Checks the engine's pure functions against fixed values, with no engine instance running.
// Expected texts and headers are written out in full, while the transforms are run both ways and
// against the node's own codec, with the size change of each stage checked on the way. The
// descriptor figures are compared with a table worked out per limit. Bytes builds the expected
// binary strings from integers, so that zeros and values above 0x7F can be written plainly.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// The unit changes a little below 1024: 1000 still reads in bytes, 1023 already as 1 KB. Two
// decimals are kept and trailing zeros dropped: 1264 / 1024 = 1.234 gives 1.23, and 1049000 /
// 1048576 = 1.0004 gives 1. A negative count takes its unit from its magnitude.
TEST(EngineTextsTest, ByteText) {
  struct Case {
    std::int64_t v;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1000, "1000 B"},
      {1023, "1 KB"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {1048576, "1 MB"},
      {12582912, "12 MB"},
      {-2048, "-2 KB"},
      {-40, "-40 B"},
      {1073741824, "1 GB"},
      {1099511627776LL * 3 / 2, "1.5 TB"},
      {1049000, "1 MB"},
      {1264, "1.23 KB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteText(c.v), c.text) << c.v;
}

TEST(EngineTextsTest, Durations) {
  EXPECT_EQ(ShortDuration(1), "0d 0h 0m 1s");
  // 90061 = 86400 + 3600 + 60 + 1, one of each unit.
  EXPECT_EQ(ShortDuration(90061), "1d 1h 1m 1s");
  EXPECT_EQ(ClockDuration(1), "00:00:00:01");
  EXPECT_EQ(ClockDuration(11 * 86400 + 23 * 3600 + 59 * 60 + 5), "11:23:59:05");
}

TEST(EngineTextsTest, DateTimeTexts) {
  // Read once and passed to every call, so a second that passes during the test changes nothing.
  std::time_t now = std::time(nullptr);
  std::string text = LocalDateTimeText(now);
  ASSERT_EQ(text.size(), 19u);
  EXPECT_EQ(ParseDateTimeText(text), now);
  EXPECT_EQ(OnlineSeconds(LocalDateTimeText(now - 5), now), 5);
  EXPECT_EQ(OnlineSeconds(text, now), 1);  // at least 1
  EXPECT_EQ(OnlineSeconds("", now), 1);
  // A time that cannot be read falls back to the minimum instead of failing.
  EXPECT_EQ(OnlineSeconds("not a time", now), 1);
  EXPECT_EQ(OnlineSeconds(std::to_string(now - 30), now), 30);
  // The same moment in milliseconds must give the same 30 s, so the parser has to tell the two
  // scales apart by size.
  EXPECT_EQ(OnlineSeconds(std::to_string((now - 30) * 1000LL), now), 30);
  std::string slashed = text;
  slashed[4] = slashed[7] = '/';
  EXPECT_EQ(ParseDateTimeText(slashed), now);
  // Both sides are parsed in the same zone, so the comparison holds wherever the test runs.
  EXPECT_EQ(ParseDateTimeText("2024年11月16日13时05分09秒"),
            ParseDateTimeText("2024-11-16 13:05:09"));
  // Month 13 must be refused; mktime alone would roll it over into January of the next year.
  EXPECT_EQ(ParseDateTimeText("2024-13-16 13:05:09"), -1);
}

TEST(ProxyHeaderTest, Version2IPv4) {
  std::string h =
      BuildProxyHeader(2, ProxyTransport::kStream, "203.0.113.7", 51000, "192.168.1.10", 80);
  EXPECT_EQ(h, Bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49,
                      0x54, 0x0A, 0x21, 0x11, 0x00, 0x0C, 0xCB, 0x00, 0x71, 0x07,
                      0xC0, 0xA8, 0x01, 0x0A, 0xC7, 0x38, 0x00, 0x50}));
  std::string u =
      BuildProxyHeader(2, ProxyTransport::kDatagram, "203.0.113.7", 51000, "192.168.1.10", 80);
  // 16 fixed bytes, then two IPv4 addresses and two ports: 16 + 4 + 4 + 2 + 2 = 28.
  ASSERT_EQ(u.size(), 28u);
  EXPECT_EQ(u[13], 0x12);
  // Apart from the family and transport byte at 13, a datagram header carries the same length,
  // addresses and ports.
  EXPECT_EQ(u.substr(14), h.substr(14));
}

TEST(ProxyHeaderTest, Version1Lines) {
  struct Case {
    ProxyTransport t;
    const char *src, *dst;
    const char* line;
  } cases[] = {
      {ProxyTransport::kStream, "203.0.113.7", "192.168.1.10",
       "PROXY TCP4 203.0.113.7 192.168.1.10 51000 80\r\n"},
      {ProxyTransport::kDatagram, "203.0.113.7", "192.168.1.10",
       "PROXY UDP4 203.0.113.7 192.168.1.10 51000 80\r\n"},
      {ProxyTransport::kStream, "2001:db8::7", "2001:db8::10",
       "PROXY TCP6 2001:db8::7 2001:db8::10 51000 80\r\n"},
      // One IPv6 side: the other is written in its IPv4-mapped form.
      {ProxyTransport::kStream, "2001:db8::7", "192.168.1.10",
       "PROXY TCP6 2001:db8::7 ::ffff:192.168.1.10 51000 80\r\n"},
      {ProxyTransport::kStream, "visitor.example", "192.168.1.10", "PROXY UNKNOWN\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildProxyHeader(1, c.t, c.src, 51000, c.dst, 80), c.line) << c.src;
  }
  // A version that is neither 1 nor 2 gives no header at all.
  EXPECT_EQ(BuildProxyHeader(3, ProxyTransport::kStream, "1.2.3.4", 1, "1.2.3.4", 2), "");
}

TEST(ProxyHeaderTest, Version2IPv6AndUnknown) {
  std::string h =
      BuildProxyHeader(2, ProxyTransport::kStream, "2001:db8::7", 51000, "127.0.0.1", 80);
  // The address block is two 16-byte addresses and two 2-byte ports, 36 bytes, which is the 0x24
  // in the length field.
  ASSERT_EQ(h.size(), 16u + 36u);
  EXPECT_EQ(h[12], 0x21);
  EXPECT_EQ(h[13], 0x21);
  EXPECT_EQ(h.substr(14, 2), Bytes({0x00, 0x24}));
  EXPECT_EQ(h.substr(16, 2), Bytes({0x20, 0x01}));
  // One IPv6 side makes the whole header IPv6, so the IPv4 destination is widened to its mapped
  // form.
  EXPECT_EQ(h.substr(32, 16), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}));
  EXPECT_EQ(h.substr(48), Bytes({0xC7, 0x38, 0x00, 0x50}));
  std::string u = BuildProxyHeader(2, ProxyTransport::kDatagram, "::1", 1, "::1", 2);
  EXPECT_EQ(u[13], 0x22);
  std::string unknown = BuildProxyHeader(2, ProxyTransport::kStream, "", 1, "127.0.0.1", 2);
  // Without a usable source address only the fixed 16 bytes remain, and their length field is 0.
  ASSERT_EQ(unknown.size(), 16u);
  EXPECT_EQ(unknown.substr(12), Bytes({0x20, 0x00, 0x00, 0x00}));
}

TEST(ProxyHeaderTest, OptionMarkers) {
  EXPECT_EQ(ProxyVersionFromOptions(""), 0);
  EXPECT_EQ(ProxyVersionFromOptions("compress_ -pp=1"), 1);
  EXPECT_EQ(ProxyVersionFromOptions("-pp=2"), 2);
  // With both markers present version 2 is used.
  EXPECT_EQ(ProxyVersionFromOptions("-pp=1 -pp=2"), 2);
}

TEST(TransformsTest, CompressionOfARun) {
  TransformSettings s;
  s.compress = true;
  TransformCounts c;
  std::string run(1000, 'A');
  std::string z = ToNode(run, s, &c);
  ASSERT_GE(z.size(), 2u);
  // A zlib header (RFC 1950: deflate, and a check that makes it a multiple of 31).
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
  EXPECT_EQ((0x78 * 256 + static_cast<unsigned char>(z[1])) % 31, 0);
  EXPECT_LT(z.size(), 40u);
  // The count is wire size minus plain size, so a saving is negative: 20 bytes for this run would
  // count as -980. FromNode reports the same figure with the same sign.
  EXPECT_EQ(c.compress, static_cast<std::int64_t>(z.size()) - 1000);
  TransformCounts back;
  EXPECT_EQ(FromNode(z, s, &back), run);
  EXPECT_EQ(back.compress, static_cast<std::int64_t>(z.size()) - 1000);
}

TEST(TransformsTest, FailuresGiveEmptyData) {
  TransformSettings z;
  z.compress = true;
  TransformCounts c;
  EXPECT_EQ(FromNode("not zlib at all", z, &c), "");
  // Nothing came out of 15 wire bytes, so the whole input counts as growth: 15 - 0.
  EXPECT_EQ(c.compress, 15);
  EXPECT_EQ(ToNode("", z, &c), "");
  // Back to 0 from 15: each call sets the counts afresh and does not add to them.
  EXPECT_EQ(c.compress, 0);
  EXPECT_EQ(FromNode("", z, &c), "");

  TransformSettings e;
  e.key = "0123456789abcdef";
  EXPECT_EQ(FromNode("garbage that is not a cipher text", e, &c), "");
  TransformSettings short_key;
  short_key.key = "short";
  // A key that is too short gives empty data; the payload is not passed on unencrypted.
  EXPECT_EQ(ToNode("payload", short_key, &c), "");
}

TEST(TransformsTest, BothStagesInOrder) {
  TransformSettings s;
  s.compress = true;
  s.key = "0123456789abcdef-and-more";
  std::string plain(5000, 'x');
  plain += "tail";
  TransformCounts c;
  std::string wire = ToNode(plain, s, &c);
  // Encrypted last: decrypting alone gives the zlib stream.
  std::string inner = common::TwoLayerCipher::Decrypt(wire, s.key);
  ASSERT_GE(inner.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(inner[0]), 0x78);
  // 5004 is the run of 5000 plus the 4 bytes of the tail.
  EXPECT_EQ(c.compress, static_cast<std::int64_t>(inner.size()) - 5004);
  // Encryption is counted from the compressed size, so the two counts add up: plain size +
  // compress + encrypt = wire size.
  EXPECT_EQ(c.encrypt, static_cast<std::int64_t>(wire.size() - inner.size()));
  TransformCounts back;
  EXPECT_EQ(FromNode(wire, s, &back), plain);
  EXPECT_EQ(back.encrypt, c.encrypt);
  EXPECT_EQ(back.compress, c.compress);
  // A large pack decompresses in one go.
  std::string big(256 * 1024, 'q');
  EXPECT_EQ(FromNode(ToNode(big, s, nullptr), s, nullptr), big);
}

// A chunk cut into packs for the cipher's lanes, both ways: every pack the client
// sends opens with the node's codec and every pack the node sends opens with the
// client's one-at-a-time FromNode, in order, with the counts of each pack.
TEST(TransformsTest, SplitPacksInteroperateWithTheNodesCodec) {
  constexpr std::size_t kMaxPiece = 128 * 1024;
  const std::string key = "0123456789abcdef";
  struct Mode {
    const char* name;
    bool compress;
    bool encrypt;
  };
  const Mode modes[] = {
      {"compressed", true, false}, {"encrypted", false, true}, {"both", true, true}};
  // From a single byte to 300000, which exceeds two pieces of 131072 and so needs at least three
  // packs.
  const std::size_t lengths[] = {1, 4095, 8192, 65536, 65539, 300000};
  std::string source;
  std::uint32_t x = 99;
  while (source.size() < 300000) {
    // A fixed seed and wrapping unsigned arithmetic give the same source on each run. Repeated
    // phrases mixed with scattered bytes leave the compressor something to save without making the
    // data trivial.
    x = x * 1103515245u + 12345u;
    source += (x >> 20) % 3 == 0 ? std::string("visitor bytes, ")
                                 : std::string(1, static_cast<char>(x >> 16));
  }
  for (const Mode& m : modes) {
    TransformSettings s;
    s.compress = m.compress;
    if (m.encrypt) s.key = key;
    const server::PayloadCodec codec{m.compress, m.encrypt ? key : std::string()};
    for (std::size_t len : lengths) {
      SCOPED_TRACE(testing::Message() << m.name << ", " << len << " bytes");
      const std::string_view chunk = std::string_view(source).substr(0, len);
      std::vector<std::string> packs;
      std::vector<std::size_t> pieces;
      std::vector<TransformCounts> counts;
      // The three vectors run in parallel: entry i of each describes the same pack, with pieces
      // holding its plain size.
      ToNodePacks(chunk, kMaxPiece, s, &packs, &pieces, &counts);
      ASSERT_EQ(packs.size(), pieces.size());
      ASSERT_EQ(packs.size(), counts.size());
      // With several lanes a 64 KiB chunk is expected to split into exactly one pack per lane.
      // Compression alone does not use the cipher, so that mode is left out.
      if (m.encrypt && common::TwoLayerCipher::Lanes() > 1 && len == 65536) {
        EXPECT_EQ(packs.size(), common::TwoLayerCipher::Lanes());
      }
      std::string to_node;
      for (std::size_t i = 0; i < packs.size(); ++i) {
        EXPECT_LE(pieces[i], kMaxPiece);
        const auto opened = codec.Decode(packs[i]);
        ASSERT_TRUE(opened.has_value()) << "pack " << i;
        EXPECT_EQ(opened->size(), pieces[i]);
        to_node += *opened;
        TransformCounts back;
        EXPECT_EQ(FromNode(packs[i], s, &back).size(), pieces[i]);
        EXPECT_EQ(back.compress, counts[i].compress);
        EXPECT_EQ(back.encrypt, counts[i].encrypt);
      }
      // Comparing inside EXPECT_TRUE keeps a failure from printing up to 300000 bytes of binary
      // data.
      EXPECT_TRUE(to_node == chunk);

      std::string from_node;
      for (const std::string& pack : codec.EncodeChunk(chunk, kMaxPiece)) {
        const std::string plain = FromNode(pack, s, nullptr);
        // The chunk is never empty here, so an empty result can only mean that the pack failed to
        // open.
        ASSERT_FALSE(plain.empty());
        from_node += plain;
      }
      EXPECT_TRUE(from_node == chunk);
    }
  }
}

// A pack from the node that inflates past the cap gives nothing and says so; one of
// exactly the cap is whole.
TEST(TransformsTest, InflationPastTheCapIsRefused) {
  TransformSettings s;
  s.compress = true;
  TransformCounts counts;
  EXPECT_EQ(FromNode(CompressPack(std::string(kMaxInflatedPack + 1, 'z')), s, &counts), "");
  EXPECT_TRUE(counts.oversized);
  // The same counts object is passed again on purpose: oversized must be cleared by a call that
  // succeeds.
  EXPECT_EQ(FromNode(CompressPack(std::string(kMaxInflatedPack, 'z')), s, &counts).size(),
            kMaxInflatedPack);
  EXPECT_FALSE(counts.oversized);
  EXPECT_EQ(FromNode("not zlib", s, &counts), "");
  // Corrupt input also gives empty data, and the flag is what tells it apart from a pack over the
  // cap.
  EXPECT_FALSE(counts.oversized);
}

// What visitors may take of a descriptor limit: the reserve stays for the control
// channel, node links and log files, one instance takes a quarter of the rest.
TEST(DescriptorBudgetTest, ReserveAndDefaultCap) {
  struct Case {
    std::size_t limit, reserve, visitors, cap;
  };
  // The figures follow limit / 8 + 256 for the reserve and an eighth of the rest for the cap, held
  // between 16 and 4096. For 1024: 128 + 256 = 384 reserved, 640 left, 640 / 8 = 80. For 300 only
  // 7 are left, and 7 / 8 = 0 is raised to 16.
  const Case cases[] = {
      {300, 293, 7, 16},                 // almost nothing left: the smallest cap
      {1024, 384, 640, 80},              // the usual soft limit
      {20000, 2756, 17244, 2155},        // a limit raised for many visitors
      {1u << 20, 131328, 917248, 4096},  // a generous hard limit: the largest cap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::ReservedDescriptors(c.limit), c.reserve) << c.limit;
    EXPECT_EQ(engine::VisitorDescriptors(c.limit), c.visitors) << c.limit;
    EXPECT_EQ(engine::DefaultVisitorCap(c.limit), c.cap) << c.limit;
  }
  // The reserve is larger than this limit; the result must stop at 0, as an unsigned subtraction
  // would wrap to a huge number.
  EXPECT_EQ(engine::VisitorDescriptors(100), 0u);
}

}  // namespace
}  // namespace portlyn::engine
