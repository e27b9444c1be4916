// Random and mutated inputs thrown at the cipher, Base64, hexadecimal decoding, our
// DER reading, the sealing and its opening: none may crash, hang or break a round trip.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/rsa_der.h"

namespace portlyn::common {
namespace {

// All randomness comes from one mt19937, so a rerun of the same build feeds the same inputs.
// Adding, removing or reordering a draw changes the inputs that follow it in that test.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1, and 0 for n == 0, where the modulo would divide by zero. Callers pass a
  // length plus one to make the end position itself reachable.
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  std::string Random(std::size_t max_len) {
    // The + 1 allows both the empty string and the full length: Random(300) gives 0 to 300 bytes.
    std::string s(Below(max_len + 1), '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

  // Text drawn mostly from the given alphabet, now and then any byte.
  std::string From(std::string_view alphabet, std::size_t max_len) {
    std::string s(Below(max_len + 1), '\0');
    for (char& c : s) {
      // About one character in sixteen is an arbitrary byte. The alphabet must not be empty, since
      // Below(0) gives 0 and that would index past its end.
      c = Below(16) == 0 ? static_cast<char>(rng_()) : alphabet[Below(alphabet.size())];
    }
    return s;
  }

  // One to four edits: flip a bit, set a byte, insert, erase, truncate, duplicate a span.
  std::string Mutate(std::string s) {
    const std::size_t edits = 1 + Below(4);
    for (std::size_t e = 0; e < edits; ++e) {
      // The position may equal the size. Insert then appends and resize keeps the whole string,
      // while the cases that need an existing byte check for it and do nothing. A mutated string
      // can therefore equal its original, so callers must not expect a difference.
      const std::size_t at = Below(s.size() + 1);
      switch (Below(6)) {
        case 0:
          // The shift picks one of the eight bits: with Below(8) == 1, 'A' (0x41) becomes 'C'
          // (0x43).
          if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << Below(8)));
          break;
        case 1:
          if (at < s.size()) s[at] = static_cast<char>(rng_());
          break;
        case 2:
          s.insert(at, 1, static_cast<char>(rng_()));
          break;
        case 3:
          if (at < s.size()) s.erase(at, 1 + Below(8));
          break;
        case 4:
          s.resize(at);
          break;
        default:
          // substr copies the span before the insertion moves any bytes, and cuts it at the end of
          // the string if fewer than the drawn 1 to 16 bytes are left.
          if (at < s.size()) s.insert(Below(s.size() + 1), s.substr(at, 1 + Below(16)));
          break;
      }
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

// Each test adds its own offset, 0 to 3, so that the four do not share one random sequence.
constexpr std::uint32_t kSeed = 20240611;
constexpr std::string_view kBase64Chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \r\n-";

TEST(Robustness, Cipher) {
  Mutator m(kSeed);
  const std::string key = "robustness key 16";
  for (int i = 0; i < 3000; ++i) {
    const std::string data = m.Random(300);
    const std::string sealed = TwoLayerCipher::Encrypt(data, key);
    ASSERT_EQ(TwoLayerCipher::Decrypt(sealed, key), data);
    const std::string mutated = m.Mutate(sealed);
    const std::string opened = TwoLayerCipher::Decrypt(mutated, key);
    // An edited text has no known plaintext, so only the length is bounded. The calls below drop
    // their results: they pass by returning.
    EXPECT_LE(opened.size(), mutated.size());
    TwoLayerCipher::Decrypt(m.Random(200), m.Random(40));
    TeaDecrypt(m.Mutate(TeaEncrypt(data, key)), key);
    TeaDecrypt(m.Random(200), m.Random(40));
  }
}

TEST(Robustness, Base64AndHex) {
  Mutator m(kSeed + 1);
  for (int i = 0; i < 5000; ++i) {
    const std::string bytes = m.Random(200);
    ASSERT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
    const std::string text = m.From(kBase64Chars, 300);
    // The parity of i alternates the second argument, so both settings see 2500 texts. Four Base64
    // characters carry at most three bytes, hence the bound.
    EXPECT_LE(Base64Decode(text, i % 2 == 0).size(), text.size());
    Base64Decode(m.Mutate(Base64Encode(bytes)));
    ASSERT_EQ(HexToBytes(BytesToHex(bytes)), bytes);
    // Two digits make one byte, so 200 characters yield at most 100.
    EXPECT_LE(HexToBytes(m.Random(200)).size(), 100u);
  }
}

class RobustSeal : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Both tests share this key pair, so they must
  // mutate copies and leave the static strings as they are.
  static void SetUpTestSuite() {
    ASSERT_TRUE(GenerateRsaKeyPair(2048, &public_pem_, &private_pem_));
  }
  static inline std::string public_pem_, private_pem_;
};

TEST_F(RobustSeal, MutatedKeysAndDer) {
  Mutator m(kSeed + 2);
  std::string crlf_pem;
  for (const char c : public_pem_) crlf_pem += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string der = PemBodyToDer(crlf_pem);
  // The unedited key has to be readable first. Otherwise the loop would only edit bytes that were
  // unreadable from the start and would prove little.
  ASSERT_TRUE(ReadRsaPublicKeyDer(der).has_value());
  for (int i = 0; i < 1000; ++i) {
    const std::string bad_der = m.Mutate(der);
    ReadRsaPublicKeyDer(bad_der);
    ReadRsaPublicKeyDer(m.Random(300));
    // Through the whole sealing: a mutated DER re-wrapped, a mutated PEM text, a
    // mutated bare body, and Base64-looking noise.
    for (const std::string& pem :
         {Base64Encode(bad_der), m.Mutate(public_pem_), m.Mutate(crlf_pem),
          m.Mutate(Base64Encode(der)),
          "-----BEGIN PUBLIC KEY-----\r\n" + m.From(kBase64Chars, 500) + "-----END PUBLIC KEY-----",
          "-----BEGIN RSA PUBLIC KEY-----\n" + m.From(kBase64Chars, 400) +
              "\n-----END RSA PUBLIC KEY-----\n"}) {
      const std::string sealed = SealWithPublicKey("x", pem);
      // Holds for either outcome: padded Base64 comes in groups of four, and an empty result has
      // size 0.
      EXPECT_EQ(sealed.size() % 4, 0u);
    }
  }
}

TEST_F(RobustSeal, MutatedSealedTextsAndPrivateKeys) {
  Mutator m(kSeed + 3);
  const std::string sealed = SealWithPublicKey(std::string(200, 's'), public_pem_);
  // Proves that the text and key open before either is damaged. The loop then varies one side at a
  // time, and leaves results unchecked because an edit may change nothing.
  ASSERT_EQ(OpenWithPrivateKey(sealed, private_pem_), std::string(200, 's'));
  for (int i = 0; i < 300; ++i) {
    OpenWithPrivateKey(m.Mutate(sealed), private_pem_);
    OpenWithPrivateKey(m.From(kBase64Chars, 700), private_pem_);
    OpenWithPrivateKey(sealed, m.Mutate(private_pem_));
  }
}

}  // namespace
}  // namespace portlyn::common
