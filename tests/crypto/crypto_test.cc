// The message cipher against an independent textbook implementation, the sealing
// with real key pairs, and the Base64, MD5, hexadecimal and random helpers.
#include "common/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cipher_lanes.h"
#include "common/lcg.h"
#include "common/rsa_der.h"

namespace portlyn::common {
namespace {

// ---- an independent reference of TEA in the 8-byte padded chained mode ----
// Written from the textbook description with its own data layout (byte vectors,
// explicit salt) so that it shares nothing with the code under test.

using Bytes = std::vector<std::uint8_t>;

struct RefTea {
  std::uint32_t key[4];
  std::uint32_t delta;
  int rounds;

  explicit RefTea(const std::string& k, std::uint32_t d = 0x9E3779B9, int r = 16)
      : delta(d), rounds(r) {
    for (int i = 0; i < 4; ++i) {
      key[i] = 0;
      for (int j = 0; j < 4; ++j) key[i] = key[i] * 256 + static_cast<std::uint8_t>(k[4 * i + j]);
    }
  }

  static std::uint64_t Word64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
  }
  static void Put64(std::uint64_t v, std::uint8_t* p) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
  }

  std::uint64_t Block(std::uint64_t in, bool forward) const {
    std::uint32_t v0 = static_cast<std::uint32_t>(in >> 32);
    std::uint32_t v1 = static_cast<std::uint32_t>(in);
    std::uint32_t sum = forward ? 0 : delta * static_cast<std::uint32_t>(rounds);
    for (int i = 0; i < rounds; ++i) {
      if (forward) {
        sum += delta;
        v0 += ((v1 << 4) + key[0]) ^ (v1 + sum) ^ ((v1 >> 5) + key[1]);
        v1 += ((v0 << 4) + key[2]) ^ (v0 + sum) ^ ((v0 >> 5) + key[3]);
      } else {
        v1 -= ((v0 << 4) + key[2]) ^ (v0 + sum) ^ ((v0 >> 5) + key[3]);
        v0 -= ((v1 << 4) + key[0]) ^ (v1 + sum) ^ ((v1 >> 5) + key[1]);
        sum -= delta;
      }
    }
    return (std::uint64_t{v0} << 32) | v1;
  }

  // salt: head random byte, then the pad bytes, then the 2 salt bytes.
  Bytes Encrypt(const Bytes& data, const Bytes& salt) const {
    const int pad = static_cast<int>((8 - (data.size() + 10) % 8) % 8);
    Bytes plain;
    plain.push_back(static_cast<std::uint8_t>((salt[0] & 0xF8) | pad));
    for (int i = 0; i < pad + 2; ++i) plain.push_back(salt[1 + i]);
    plain.insert(plain.end(), data.begin(), data.end());
    plain.insert(plain.end(), 7, 0);
    Bytes out(plain.size());
    std::uint64_t prev_cipher = 0, prev_mixed = 0;
    for (std::size_t i = 0; i < plain.size(); i += 8) {
      const std::uint64_t mixed = Word64(&plain[i]) ^ prev_cipher;
      const std::uint64_t c = Block(mixed, true) ^ prev_mixed;
      Put64(c, &out[i]);
      prev_cipher = c;
      prev_mixed = mixed;
    }
    return out;
  }

  // Empty on any failure.
  Bytes Decrypt(const Bytes& in) const {
    if (in.size() % 8 != 0 || in.size() < 16) return {};
    Bytes plain(in.size());
    std::uint64_t prev_cipher = 0, prev_mixed = 0;
    for (std::size_t i = 0; i < in.size(); i += 8) {
      const std::uint64_t c = Word64(&in[i]);
      const std::uint64_t mixed = Block(c ^ prev_mixed, false);
      Put64(mixed ^ prev_cipher, &plain[i]);
      prev_cipher = c;
      prev_mixed = mixed;
    }
    const int pad = plain[0] & 7;
    const long len = static_cast<long>(in.size()) - pad - 10;
    if (len < 0) return {};
    for (std::size_t i = in.size() - 7; i < in.size(); ++i) {
      if (plain[i] != 0) return {};
    }
    return Bytes(plain.begin() + 3 + pad, plain.begin() + 3 + pad + len);
  }
};

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Pattern(std::size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return s;
}

const std::string kKey = "0123456789abcdef";

TEST(RefTea, MatchesThePublishedTeaVector) {
  // Textbook TEA (32 rounds), all-zero key and block.
  const RefTea tea(std::string(16, '\0'), 0x9E3779B9, 32);
  EXPECT_EQ(tea.Block(0, true), 0x41EA3A0A94BAA940ull);
  EXPECT_EQ(tea.Block(0x41EA3A0A94BAA940ull, false), 0u);
}

TEST(Cipher, LengthsOfBothLayers) {
  struct Case {
    std::size_t data, inner, outer;
  };
  for (const Case& c : {Case{6, 16, 32}, Case{7, 24, 40}, Case{0, 16, 32}, Case{1, 16, 32},
                        Case{14, 24, 40}, Case{65536, 65552, 65568}}) {
    SCOPED_TRACE(c.data);
    const std::string data = Pattern(c.data);
    const std::string inner = TeaEncrypt(data, kKey);
    const std::string both = TwoLayerCipher::Encrypt(data, kKey);
    EXPECT_EQ(inner.size(), c.inner);
    EXPECT_EQ(both.size(), c.outer);
    EXPECT_GE(both.size(), data.size() + 20);
    EXPECT_EQ(TeaDecrypt(inner, kKey), data);
    EXPECT_EQ(TwoLayerCipher::Decrypt(both, kKey), data);
  }
}

TEST(Cipher, FailuresGiveEmptyBytes) {
  const std::string data = "a message of some length";
  const std::string sealed = TwoLayerCipher::Encrypt(data, kKey);
  const std::string inner = TeaEncrypt(data, kKey);
  ASSERT_FALSE(sealed.empty());

  EXPECT_EQ(TwoLayerCipher::Encrypt(data, "fifteen bytes!!"), "");
  EXPECT_EQ(TeaEncrypt(data, "short"), "");
  EXPECT_EQ(TwoLayerCipher::Decrypt(sealed, "fifteen bytes!!"), "");

  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"one byte short", sealed.substr(0, sealed.size() - 1)},
      {"one byte more", sealed + "x"},
      {"eight bytes", sealed.substr(0, 8)},
      {"nothing", ""},
      {"last block dropped", sealed.substr(0, sealed.size() - 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TwoLayerCipher::Decrypt(c.bytes, kKey), "");
    EXPECT_EQ(TeaDecrypt(c.bytes, kKey), "");
  }
  // A wrong key fails the zero tail (a false pass has odds of 2^-56 per key).
  for (int i = 0; i < 64; ++i) {
    std::string wrong = kKey;
    wrong[i % 16] = static_cast<char>(wrong[i % 16] ^ (1 + i / 16));
    EXPECT_EQ(TwoLayerCipher::Decrypt(sealed, wrong), "") << i;
    EXPECT_EQ(TeaDecrypt(inner, wrong), "") << i;
  }
  // A flipped bit in the last block breaks the tail of both layers' streams.
  std::string flipped = sealed;
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  EXPECT_EQ(TwoLayerCipher::Decrypt(flipped, kKey), "");
}

TEST(Cipher, InnerLayerInteroperatesWithTextbookTea) {
  const std::string key = "K3y-text/16bytes";
  const RefTea ref(key);
  const Bytes salt = {0xA7, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (std::size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    const std::string data = Pattern(n, static_cast<int>(n));
    // Theirs to ours.
    const Bytes theirs = ref.Encrypt(ToBytes(data), salt);
    EXPECT_EQ(TeaDecrypt(ToString(theirs), key), data);
    // Ours to theirs.
    const std::string ours = TeaEncrypt(data, key);
    EXPECT_EQ(ToString(ref.Decrypt(ToBytes(ours))), data);
  }
}

TEST(Cipher, OuterLayerWrapsTheInnerStream) {
  const RefTea outer(kKey, kOuterRoundConstant, 32);
  const RefTea inner(kKey);
  for (std::size_t n : {0u, 6u, 7u, 100u}) {
    SCOPED_TRACE(n);
    const std::string data = Pattern(n);
    const Bytes inner_stream = outer.Decrypt(ToBytes(TwoLayerCipher::Encrypt(data, kKey)));
    ASSERT_EQ(inner_stream.size(), TeaEncrypt(data, kKey).size());
    EXPECT_EQ(ToString(inner.Decrypt(inner_stream)), data);
    // And the other way round: two reference layers open with the cipher.
    const Bytes salt = {0x13, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    const Bytes wrapped = outer.Encrypt(inner.Encrypt(ToBytes(data), salt), salt);
    EXPECT_EQ(TwoLayerCipher::Decrypt(ToString(wrapped), kKey), data);
  }
}

TEST(Cipher, OuterLayerAroundNoValidInnerStreamFails) {
  const RefTea outer(kKey, kOuterRoundConstant, 32);
  const RefTea inner(kKey);
  const Bytes salt = {0x55, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Bytes bad_tail = inner.Encrypt(ToBytes("payload"), salt);
  bad_tail.back() ^= 0x40;  // the inner stream's tail no longer decrypts to zeros
  struct Case {
    const char* what;
    Bytes wrapped;
  };
  const std::vector<Case> cases = {
      {"13 bytes inside (outer pad 1)", outer.Encrypt(ToBytes(Pattern(13)), salt)},
      {"8 bytes inside (too short an inner stream)", outer.Encrypt(ToBytes(Pattern(8)), salt)},
      {"16 random bytes inside", outer.Encrypt(ToBytes(Pattern(16)), salt)},
      {"inner stream with a broken tail", outer.Encrypt(bad_tail, salt)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TwoLayerCipher::Decrypt(ToString(c.wrapped), kKey), "") << c.what;
  }
}

TEST(Cipher, OnlyTheFirstSixteenKeyBytesCount) {
  const std::string longer = kKey + "and whatever follows";
  const std::string data = "interchangeable keys";
  EXPECT_EQ(TwoLayerCipher::Decrypt(TwoLayerCipher::Encrypt(data, kKey), longer), data);
  EXPECT_EQ(TwoLayerCipher::Decrypt(TwoLayerCipher::Encrypt(data, longer), kKey), data);
  EXPECT_EQ(TeaDecrypt(TeaEncrypt(data, longer), kKey), data);
}

// The outer round constant is the service's setting: both ends must share it.
TEST(Cipher, OuterRoundConstantMustMatch) {
  const std::string data = "a message of another operator's service";
  const std::uint32_t other = 0x12345678;
  const std::string sealed = TwoLayerCipher::Encrypt(data, kKey, other);
  EXPECT_EQ(TwoLayerCipher::Decrypt(sealed, kKey, other), data);
  EXPECT_EQ(TwoLayerCipher::Decrypt(sealed, kKey), "");
  EXPECT_EQ(TwoLayerCipher::Decrypt(TwoLayerCipher::Encrypt(data, kKey), kKey, other), "");
  // The default is the constant the layer has always had.
  const RefTea outer(kKey, kOuterRoundConstant, 32);
  const Bytes inner_stream = outer.Decrypt(ToBytes(TwoLayerCipher::Encrypt(data, kKey)));
  EXPECT_FALSE(inner_stream.empty());
  const RefTea outer_other(kKey, other, 32);
  EXPECT_FALSE(outer_other.Decrypt(ToBytes(sealed)).empty());
}

TEST(Cipher, RoundConstantTexts) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"0x7F4A7C15", 0x7F4A7C15},   {"0x7f4a7c15", 0x7F4A7C15},
      {"2135587861", 0x7F4A7C15},   {"0X1", 1},
      {"0xFFFFFFFF", 0xFFFFFFFF},   {"0x100000000", std::nullopt},
      {"4294967296", std::nullopt}, {"0", std::nullopt},
      {"0x0", std::nullopt},        {"0x", std::nullopt},
      {"", std::nullopt},           {"-1", std::nullopt},
      {"12ab", std::nullopt},       {" 5", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseRoundConstant(text), value) << text;
  EXPECT_EQ(RoundConstantText(kOuterRoundConstant), "0x7F4A7C15");
  EXPECT_EQ(ParseRoundConstant(RoundConstantText(0xABCDEF)), 0xABCDEFu);
}

TEST(Cipher, SameDataEncryptsDifferently) {
  const std::string data = "same";
  EXPECT_NE(TwoLayerCipher::Encrypt(data, kKey), TwoLayerCipher::Encrypt(data, kKey));
}

TEST(Cipher, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::array<int, 4> failures{};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string key = Pattern(16, t + 10);
      for (int i = 0; i < 300; ++i) {
        const std::string data = Pattern(static_cast<std::size_t>(i), t);
        if (TwoLayerCipher::Decrypt(TwoLayerCipher::Encrypt(data, key), key) != data) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, (std::array<int, 4>{}));
}

// ---- several packs at once: every lane path against the reference ----

// Batches of packs with seeded random lengths: every lane count from 1 to past the
// widest path, every remainder of a length modulo 8, equal lengths (a split chunk)
// and lengths up to the largest pack.
std::vector<std::vector<std::size_t>> LaneBatches() {
  std::vector<std::vector<std::size_t>> batches;
  std::uint32_t x = 12345;
  auto next = [&x](std::size_t bound) {
    x = x * 1664525u + 1013904223u;
    return static_cast<std::size_t>((x >> 8) % (bound + 1));
  };
  for (std::size_t n = 1; n <= 17; ++n) {  // one past the widest path
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < n; ++i) lengths.push_back(next(4096));
    batches.push_back(lengths);
  }
  std::vector<std::size_t> remainders;
  for (std::size_t r = 0; r < 24; ++r) remainders.push_back(r);
  batches.push_back(remainders);
  batches.push_back(std::vector<std::size_t>(8, 8192));
  batches.push_back(std::vector<std::size_t>(16, 8192));
  batches.push_back({8191, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199});
  for (int b = 0; b < 4; ++b) {
    std::vector<std::size_t> lengths;
    const std::size_t n = 2 + next(10);
    for (std::size_t i = 0; i < n; ++i) lengths.push_back(next(262144));
    batches.push_back(lengths);
  }
  return batches;
}

std::string SeededBytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

TEST(CipherLanes, EveryPathMatchesTheReferenceByteForByte) {
  const RefTea inner(kKey);
  const RefTea outer(kKey, kOuterRoundConstant, 32);
  const std::vector<CipherLanes> paths = SupportedCipherLanes();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), CipherLanes::kScalar);
  std::uint32_t seed = 1;
  for (const auto& lengths : LaneBatches()) {
    const std::size_t n = lengths.size();
    SCOPED_TRACE(testing::Message() << n << " packs, the first " << lengths[0] << " bytes");
    std::vector<std::string> plains;
    for (std::size_t len : lengths) plains.push_back(SeededBytes(len, ++seed));
    const std::vector<std::string_view> views(plains.begin(), plains.end());
    const std::string salts = SeededBytes(n * kCipherSaltBytes, ++seed);
    const auto* salt = reinterpret_cast<const unsigned char*>(salts.data());

    std::vector<std::string> expected(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Bytes s(salt + i * kCipherSaltBytes, salt + (i + 1) * kCipherSaltBytes);
      const Bytes inner_salt(s.begin(), s.begin() + 10), outer_salt(s.begin() + 10, s.end());
      expected[i] =
          ToString(outer.Encrypt(inner.Encrypt(ToBytes(plains[i]), inner_salt), outer_salt));
    }
    for (CipherLanes path : paths) {
      SCOPED_TRACE(CipherLanesName(path));
      std::vector<std::string> sealed(n);
      ASSERT_TRUE(
          EncryptPacksOn(path, views.data(), n, kKey, kOuterRoundConstant, salt, sealed.data()));
      for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(sealed[i] == expected[i]) << "pack " << i;
      const std::vector<std::string_view> wire(sealed.begin(), sealed.end());
      std::vector<std::string> opened(n);
      ASSERT_TRUE(DecryptPacksOn(path, wire.data(), n, kKey, kOuterRoundConstant, opened.data()));
      for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(opened[i] == plains[i]) << "pack " << i;
    }
  }
}

// A wrong key or round constant fails every pack on every path; one damaged pack in
// a batch fails alone.
TEST(CipherLanes, WrongKeysAndDamageFailPackByPack) {
  const std::size_t n = 11;
  std::vector<std::string> plains;
  for (std::size_t i = 0; i < n; ++i) plains.push_back(SeededBytes(1000 + 8 * i, 40 + i));
  const std::vector<std::string_view> views(plains.begin(), plains.end());
  std::vector<std::string> sealed(n);
  ASSERT_TRUE(
      TwoLayerCipher::EncryptMany(views.data(), n, kKey, kOuterRoundConstant, sealed.data()));
  sealed[5][sealed[5].size() / 2] ^= 1;
  const std::vector<std::string_view> wire(sealed.begin(), sealed.end());
  for (CipherLanes path : SupportedCipherLanes()) {
    SCOPED_TRACE(CipherLanesName(path));
    std::vector<std::string> opened(n, "untouched");
    ASSERT_TRUE(DecryptPacksOn(path, wire.data(), n, "another key 16by", kOuterRoundConstant,
                               opened.data()));
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(opened[i], "") << "wrong key, pack " << i;
    ASSERT_TRUE(DecryptPacksOn(path, wire.data(), n, kKey, kOuterRoundConstant + 2, opened.data()));
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(opened[i], "") << "wrong constant, pack " << i;
    ASSERT_TRUE(DecryptPacksOn(path, wire.data(), n, kKey, kOuterRoundConstant, opened.data()));
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(opened[i], i == 5 ? "" : plains[i]) << "pack " << i;
    }
  }
}

// Packs from EncryptMany open one by one and the other way round: the wire is the
// same whichever side runs lanes.
TEST(CipherLanes, ManyAndOneAtATimeInteroperate) {
  const std::size_t n = 9;
  std::vector<std::string> plains;
  for (std::size_t i = 0; i < n; ++i) plains.push_back(SeededBytes(8192 - i, 70 + i));
  const std::vector<std::string_view> views(plains.begin(), plains.end());
  std::vector<std::string> many(n), one(n);
  ASSERT_TRUE(TwoLayerCipher::EncryptMany(views.data(), n, kKey, kOuterRoundConstant, many.data()));
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(TwoLayerCipher::Decrypt(many[i], kKey), plains[i]);
    one[i] = TwoLayerCipher::Encrypt(plains[i], kKey);
  }
  const std::vector<std::string_view> wire(one.begin(), one.end());
  std::vector<std::string> opened(n);
  TwoLayerCipher::DecryptMany(wire.data(), n, kKey, kOuterRoundConstant, opened.data());
  EXPECT_EQ(opened, plains);
  EXPECT_GE(TwoLayerCipher::Lanes(), 1u);
  EXPECT_FALSE(
      TwoLayerCipher::EncryptMany(views.data(), n, "short", kOuterRoundConstant, many.data()));
}

// ---- hashing, Base64, hexadecimal ----

TEST(Md5, KnownDigests) {
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  struct Case {
    bool utf8, lower, middle;
    const char* want;
  };
  for (const Case& c :
       {Case{true, false, false, "900150983CD24FB0D6963F7D28E17F72"},
        Case{true, true, false, "900150983cd24fb0d6963f7d28e17f72"},
        Case{true, true, true, "3cd24fb0d6963f7d"}, Case{false, false, true, "3CD24FB0D6963F7D"},
        Case{false, true, true, "3cd24fb0d6963f7d"}}) {
    EXPECT_EQ(Md5Text("abc", c.utf8, c.lower, c.middle), c.want) << c.utf8 << c.lower << c.middle;
  }
}

TEST(Md5, ChineseTextDigestsItsUtf8OrGbkBytes) {
  const std::string text = "中文";  // GBK: D6 D0 CE C4
  const std::string utf8 = Md5Text(text, true, true, false);
  const std::string gbk = Md5Text(text, false, true, false);
  EXPECT_NE(utf8, gbk);
  EXPECT_EQ(utf8, Md5Hex(text));
  EXPECT_EQ(gbk, Md5Hex("\xD6\xD0\xCE\xC4"));
}

TEST(Base64, EncodeTable) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foobar", "Zm9vYmFy"}, Case{std::string("\0\xff\xfe", 3), "AP/+"}}) {
    EXPECT_EQ(Base64Encode(c.in), c.out) << c.out;
    EXPECT_EQ(Base64Decode(c.out), c.in) << c.out;
  }
  const std::string all = Pattern(1000);
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

TEST(Base64, DecodeTable) {
  struct Case {
    std::string in;
    bool trim;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Zm9v YmFy", false, "foobar"},                // spaces removed
      {"Zm9v\r\nYmFy\r\n", false, "foobar"},         // CR LF pairs removed
      {"Zm9v\nYmFy", false, "foo"},                  // a lone LF ends decoding
      {"Zm9v\rYmFy", false, "foo"},                  // so does a lone CR
      {"Zg==Zm9v", false, "f"},                      // decoding ends at "="
      {"Zm9vY", false, "foo"},                       // one character fills no byte
      {"Zm9vYm", false, "foob"},                     // unpadded short groups
      {"Zm9vYmE", false, "fooba"},                   //
      {"Zm9v!YmFy", false, "foo"},                   // any other character ends it
      {"Zm9vAA==", false, std::string("foo\0", 4)},  //
      {"Zm9vAA==", true, "foo"},                     // trim drops trailing zero bytes
      {"AAAA", true, ""},                            //
      {"AGZvbwAA", true, std::string("\0foo", 4)},   // only trailing zeros go
      {"", false, ""},
      {"====", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Decode(c.in, c.trim), c.out) << c.in << " trim " << c.trim;
  }
}

TEST(Hex, Table) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"", ""}, Case{"00ff7F", std::string("\0\xff\x7f", 3)},
                        Case{"#1E90FF", "\x1e\x90\xff"}, Case{"de:ad be-ef", "\xde\xad\xbe\xef"},
                        Case{"ab\r\ncd", "\xab\xcd"}, Case{"abc", "\xab"}, Case{"xyz", ""}}) {
    EXPECT_EQ(HexToBytes(c.in), c.out) << c.in;
  }
  EXPECT_EQ(BytesToHex(std::string("\x00\x1e\xff", 3)), "001eff");
  const std::string all = Pattern(256);
  EXPECT_EQ(HexToBytes(BytesToHex(all)), all);
}

TEST(SecureRandom, GivesFreshBytes) {
  EXPECT_EQ(SecureRandomBytes(0), "");
  const std::string a = SecureRandomBytes(32), b = SecureRandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// ---- random source ----

TEST(Random, StepAndMapArithmetic) {
  // Values computed independently with IEEE double arithmetic.
  struct Step {
    std::int32_t in, out;
  };
  for (const Step& s :
       {Step{0, 12345}, Step{12345, -740551042}, Step{-1, -1103502900}, Step{INT32_MAX, 1043980800},
        Step{INT32_MIN, -2147471360}, Step{1103527590, -1770082048}}) {
    EXPECT_EQ(LcgStep(s.in), s.out) << s.in;
  }
  struct Map {
    std::int32_t state;
    int lo, hi, want;
  };
  for (const Map& m : {Map{INT32_MIN, 1, 3, 1}, Map{0, 1, 3, 2}, Map{0, 100000, 999999, 550000},
                       Map{-123456789, 100000, 999999, 524129}, Map{INT32_MAX, 1, 3, 3},
                       Map{INT32_MAX, 100000, 999999, 999999}, Map{5, 7, 7, 7}}) {
    EXPECT_EQ(LcgMap(m.state, m.lo, m.hi), m.want) << m.state << " " << m.lo << ".." << m.hi;
  }
}

TEST(Random, IntStaysInRange) {
  struct Range {
    int lo, hi;
  };
  for (const Range& r :
       {Range{1, 3}, Range{0, 0}, Range{-5, 5}, Range{100000, 999999}, Range{INT_MIN, INT_MAX}}) {
    std::vector<int> seen;
    for (int i = 0; i < 5000; ++i) {
      const int v = RandomInt(r.lo, r.hi);
      ASSERT_GE(v, r.lo);
      ASSERT_LE(v, r.hi);
      if (r.hi - static_cast<long>(r.lo) < 16) seen.push_back(v);
    }
    if (!seen.empty()) {
      for (int v = r.lo; v <= r.hi; ++v) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), v), seen.end()) << v;
      }
    }
  }
}

TEST(Random, TextHasAThirdOfDigits) {
  EXPECT_EQ(RandomText(0), "");
  EXPECT_EQ(RandomText(32).size(), 32u);
  EXPECT_NE(RandomText(32), RandomText(32));
  const std::string text = RandomText(30000);
  int digits = 0, upper = 0, lower = 0;
  for (const char c : text) {
    digits += c >= '0' && c <= '9';
    upper += c >= 'A' && c <= 'Z';
    lower += c >= 'a' && c <= 'z';
  }
  EXPECT_EQ(digits + upper + lower, 30000);
  for (int count : {digits, upper, lower}) {
    EXPECT_GT(count, 9000);
    EXPECT_LT(count, 11000);
  }
}

// ---- sealing ----

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

std::unique_ptr<EVP_PKEY, Free> ReadPublic(const std::string& pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<EVP_PKEY, Free>(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

std::string Der(EVP_PKEY* key, bool pkcs1) {
  unsigned char* der = nullptr;
  const int len = pkcs1 ? i2d_PublicKey(key, &der) : i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string BigNumber(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// A PEM text in 64-character lines with the given line end.
std::string Pem(const std::string& label, const std::string& der, const std::string& eol) {
  const std::string body = Base64Encode(der);
  std::string out = "-----BEGIN " + label + "-----" + eol;
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + eol;
  return out + "-----END " + label + "-----" + eol;
}

class Seal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(GenerateRsaKeyPair(2048, &public_pem_, &private_pem_));
    key_ = ReadPublic(public_pem_).release();
    ASSERT_NE(key_, nullptr);
  }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }

  static std::string Open(const std::string& sealed) {
    return OpenWithPrivateKey(sealed, private_pem_);
  }

  static inline std::string public_pem_, private_pem_;
  static inline EVP_PKEY* key_ = nullptr;
};

TEST_F(Seal, GeneratedPairIsSpkiAndPkcs8) {
  EXPECT_NE(public_pem_.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
  EXPECT_NE(private_pem_.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  std::string a, b;
  EXPECT_FALSE(GenerateRsaKeyPair(100, &a, &b));
  EXPECT_FALSE(GenerateRsaKeyPair(2048, nullptr, &b));
}

TEST_F(Seal, BlockCountsAndRoundTrip) {
  struct Case {
    std::size_t plain, sealed_bytes;
  };
  for (const Case& c : {Case{32, 256}, Case{117, 256}, Case{118, 512}, Case{300, 768}}) {
    SCOPED_TRACE(c.plain);
    const std::string plain = Pattern(c.plain, 3);
    const std::string sealed = SealWithPublicKey(plain, public_pem_);
    EXPECT_EQ(Base64Decode(sealed).size(), c.sealed_bytes);
    EXPECT_EQ(Open(sealed), plain);
  }
  const std::string key32 = RandomText(32);
  const std::string sealed = SealWithPublicKey(key32, public_pem_);
  EXPECT_EQ(sealed.size(), 344u);
  EXPECT_EQ(Open(sealed), key32);
  EXPECT_NE(SealWithPublicKey(key32, public_pem_), sealed);  // random padding
}

// A sealer reads its key once and each thread keeps its encryption context: two
// sealers with different keys, used in turn on several threads at once, must each
// seal with their own key; a sealer of a refused key seals nothing.
TEST_F(Seal, SealersKeepTheirOwnKeysAcrossThreads) {
  std::string other_public, other_private;
  ASSERT_TRUE(GenerateRsaKeyPair(1024, &other_public, &other_private));
  const PublicKeySealer mine(public_pem_), other(other_public), broken("garbage");
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(broken.Seal("x"), "");
  PrivateKeyOpener my_opener(private_pem_), other_opener(other_private);
  std::vector<std::vector<std::pair<std::string, bool>>> sealed(4);  // (text, by mine)
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < sealed.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const bool by_mine = (i + t) % 2 == 0;
        const std::string plain = "wid " + std::to_string(t) + "/" + std::to_string(i);
        sealed[t].emplace_back((by_mine ? mine : other).Seal(plain), by_mine);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < sealed.size(); ++t) {
    for (std::size_t i = 0; i < sealed[t].size(); ++i) {
      const auto& [text, by_mine] = sealed[t][i];
      const std::string plain = "wid " + std::to_string(t) + "/" + std::to_string(i);
      EXPECT_EQ((by_mine ? my_opener : other_opener).Open(text), plain);
      EXPECT_EQ((by_mine ? other_opener : my_opener).Open(text), "");
    }
  }
  EXPECT_EQ(SealWithPublicKey("x", "garbage"), "");
}

TEST_F(Seal, EveryKeyTextFormWorks) {
  const std::string spki = Der(key_, false);
  const std::string pkcs1 = Der(key_, true);
  const std::string crlf_pem = Pem("PUBLIC KEY", spki, "\r\n");
  const std::string crlf_body = crlf_pem.substr(
      crlf_pem.find("\r\n") + 2, crlf_pem.find("-----END") - crlf_pem.find("\r\n") - 2);
  struct Case {
    const char* what;
    std::string pem;
  };
  const std::vector<Case> cases = {
      {"SPKI PEM with LF (as OpenSSL writes it)", public_pem_},
      {"SPKI PEM with CR LF, no final CR LF", crlf_pem.substr(0, crlf_pem.size() - 2)},
      {"SPKI PEM with CR LF", crlf_pem},
      {"body without markers, CR LF lines", crlf_body},
      {"body without markers, one line", Base64Encode(spki)},
      {"PKCS#1 PEM with LF", Pem("RSA PUBLIC KEY", pkcs1, "\n")},
      {"PKCS#1 PEM with CR LF", Pem("RSA PUBLIC KEY", pkcs1, "\r\n")},
      {"PKCS#1 body without markers", Base64Encode(pkcs1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sealed = SealWithPublicKey("the channel key of thirty-two ch", c.pem);
    EXPECT_EQ(sealed.size(), 344u);
    EXPECT_EQ(Open(sealed), "the channel key of thirty-two ch");
  }
}

TEST_F(Seal, LibraryReadingCoversWhatOurReadingRefuses) {
  // An exponent beyond 32 bits cannot travel our own way; the PEM readers take it.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
  ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) > 0);
  BIGNUM* e = nullptr;
  ASSERT_TRUE(BN_hex2bn(&e, "10000000001"));  // 2^40 + 1
  ASSERT_GT(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e), 0);
  BN_free(e);
  ASSERT_GT(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048), 0);
  EVP_PKEY* raw = nullptr;
  ASSERT_GT(EVP_PKEY_generate(ctx.get(), &raw), 0);
  std::unique_ptr<EVP_PKEY, Free> key(raw);

  const std::string spki = Der(key.get(), false);
  EXPECT_FALSE(ReadRsaPublicKeyDer(spki).has_value());
  std::unique_ptr<BIO, Free> pub(BIO_new(BIO_s_mem())), priv(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
            1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(priv.get(), &data);
  const std::string private_pem(data, static_cast<std::size_t>(len));

  for (const std::string& pem :
       {Pem("PUBLIC KEY", spki, "\r\n"), Pem("RSA PUBLIC KEY", Der(key.get(), true), "\r\n")}) {
    const std::string sealed = SealWithPublicKey("secret", pem);
    EXPECT_EQ(OpenWithPrivateKey(sealed, private_pem), "secret");
  }
}

TEST_F(Seal, GarbageGivesEmptyText) {
  const std::string spki = Der(key_, false);
  const std::vector<std::string> garbage = {
      "",
      "hello",
      "-----BEGIN PUBLIC KEY-----\r\nAAAA\r\n-----END PUBLIC KEY-----\r\n",
      "-----BEGIN PUBLIC KEY-----\r\n-----END PUBLIC KEY-----",
      "-----BEGIN RSA PUBLIC KEY-----\r\nMAA=\r\n-----END RSA PUBLIC KEY-----\r\n",
      private_pem_,
      Pem("PUBLIC KEY", spki.substr(0, spki.size() - 1), "\r\n"),
      Pem("PUBLIC KEY", spki.substr(0, 100), "\r\n"),
      std::string(5000, 'A'),
      std::string("\0\xff-----\0", 8),
  };
  for (const std::string& pem : garbage) {
    EXPECT_EQ(SealWithPublicKey("secret", pem), "") << pem.substr(0, 80);
  }
  EXPECT_EQ(Open("not base64 at all"), "");
  EXPECT_EQ(Open(Base64Encode(std::string(255, 'x'))), "");
  EXPECT_EQ(Open(SealWithPublicKey("x", public_pem_).substr(4)), "");
  EXPECT_EQ(OpenWithPrivateKey(SealWithPublicKey("x", public_pem_), public_pem_), "");
  EXPECT_EQ(OpenWithPrivateKey(SealWithPublicKey("x", public_pem_), "garbage"), "");
}

// ---- our own DER reading ----

// DER element with the given tag and a length in the requested form.
std::string Element(unsigned char tag, const std::string& content, int length_bytes = 0) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  if (length_bytes == 0) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(0x80 | length_bytes);
    for (int i = length_bytes - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  return out + content;
}

TEST_F(Seal, DerReadingMatchesTheKey) {
  const std::string modulus = BigNumber(key_, OSSL_PKEY_PARAM_RSA_N);
  for (bool pkcs1 : {false, true}) {
    const auto numbers = ReadRsaPublicKeyDer(Der(key_, pkcs1));
    ASSERT_TRUE(numbers.has_value()) << pkcs1;
    EXPECT_EQ(numbers->modulus, modulus);
    EXPECT_EQ(numbers->modulus.size(), 256u);
    EXPECT_EQ(numbers->exponent, std::string("\x01\x00\x01", 3));
  }
  EXPECT_EQ(PemBodyToDer(Pem("PUBLIC KEY", Der(key_, false), "\r\n")), Der(key_, false));
  EXPECT_EQ(PemBodyToDer("no markers"), "");
}

TEST(DerReading, LengthFormsAndRefusals) {
  const std::string mod = std::string(1, '\0') + std::string(100, '\xC1');
  const std::string exp("\x01\x00\x01", 3);
  const std::string ints = Element(0x02, mod) + Element(0x02, exp);
  const std::string alg = Element(
      0x30, Element(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01") + std::string("\x05\x00", 2));
  auto spki = [&](int outer_len, int inner_len) {
    return Element(0x30, alg + Element(0x03, std::string(1, '\0') + Element(0x30, ints, inner_len)),
                   outer_len);
  };
  struct Case {
    const char* what;
    std::string der;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"bare, short lengths", Element(0x30, ints), true},
      {"bare, 0x81 length", Element(0x30, ints, 1), true},
      {"bare, 0x82 length", Element(0x30, ints, 2), true},
      {"bare, 0x83 length", Element(0x30, ints, 3), false},
      {"SPKI, 0x81 lengths", spki(1, 1), true},
      {"SPKI, 0x82 lengths", spki(2, 2), true},
      {"SPKI, 0x84 length", spki(4, 1), false},
      {"indefinite length", std::string("\x30\x80", 2) + ints + std::string(2, '\0'), false},
      {"not a sequence", Element(0x31, ints), false},
      {"truncated", Element(0x30, ints).substr(0, 50), false},
      {"length beyond the end", Element(0x30, ints, 2).substr(0, 3) + "\xff", false},
      {"modulus only", Element(0x30, Element(0x02, mod)), false},
      {"exponent of 5 bytes",
       Element(0x30, Element(0x02, mod) + Element(0x02, std::string("\x01\x00\x00\x00\x01", 5))),
       false},
      {"empty bit string", Element(0x30, alg + Element(0x03, "")), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto numbers = ReadRsaPublicKeyDer(c.der);
    ASSERT_EQ(numbers.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(numbers->modulus, mod.substr(1));  // the sign byte dropped
      EXPECT_EQ(numbers->exponent, exp);
    }
  }
}

}  // namespace
}  // namespace portlyn::common
