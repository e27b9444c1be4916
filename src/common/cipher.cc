// The two-layer message cipher: a TEA-style block function in an 8-byte padded
// chained mode, applied twice (16 rounds inside, 32 rounds with the outer constant
// outside). Every relayed pack goes through it, so both layers work in place in
// one output buffer.
#include <openssl/rand.h>

#include <cstring>

#include "common/crypto.h"

namespace portlyn::common {
namespace {

constexpr std::uint32_t kTeaDelta = 0x9E3779B9;
constexpr int kInnerRounds = 16;
constexpr int kOuterRounds = 32;
// Head byte, two salt bytes and the zero tail around the data.
constexpr std::size_t kStreamOverhead = 10;
constexpr std::size_t kZeroTail = 7;
constexpr std::size_t kKeyBytes = 16;

struct Layer {
  std::uint32_t k0, k1, k2, k3;
  std::uint32_t delta;
  int rounds;
};

inline std::uint32_t LoadBe(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void StoreBe(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

Layer MakeLayer(std::string_view key, std::uint32_t delta, int rounds) {
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  return Layer{LoadBe(k), LoadBe(k + 4), LoadBe(k + 8), LoadBe(k + 12), delta, rounds};
}

inline void EncryptBlock(const Layer& l, std::uint32_t& y, std::uint32_t& z) {
  std::uint32_t sum = 0;
  for (int i = 0; i < l.rounds; ++i) {
    sum += l.delta;
    y += ((z << 4) + l.k0) ^ (z + sum) ^ ((z >> 5) + l.k1);
    z += ((y << 4) + l.k2) ^ (y + sum) ^ ((y >> 5) + l.k3);
  }
}

inline void DecryptBlock(const Layer& l, std::uint32_t& y, std::uint32_t& z) {
  std::uint32_t sum = l.delta * static_cast<std::uint32_t>(l.rounds);
  for (int i = 0; i < l.rounds; ++i) {
    z -= ((y << 4) + l.k2) ^ (y + sum) ^ ((y >> 5) + l.k3);
    y -= ((z << 4) + l.k0) ^ (z + sum) ^ ((z >> 5) + l.k1);
    sum -= l.delta;
  }
}

std::size_t PadFor(std::size_t n) { return (8 - (n + kStreamOverhead) % 8) % 8; }

std::size_t StreamLength(std::size_t n) { return n + kStreamOverhead + PadFor(n); }

// Chains a plain stream (length a multiple of 8) into cipher text in place.
void ChainEncrypt(const Layer& l, unsigned char* buf, std::size_t len) {
  std::uint32_t cy = 0, cz = 0, xy = 0, xz = 0;
  for (std::size_t off = 0; off < len; off += 8) {
    const std::uint32_t my = LoadBe(buf + off) ^ cy;
    const std::uint32_t mz = LoadBe(buf + off + 4) ^ cz;
    std::uint32_t y = my, z = mz;
    EncryptBlock(l, y, z);
    cy = y ^ xy;
    cz = z ^ xz;
    xy = my;
    xz = mz;
    StoreBe(buf + off, cy);
    StoreBe(buf + off + 4, cz);
  }
}

void ChainDecrypt(const Layer& l, unsigned char* buf, std::size_t len) {
  std::uint32_t cy = 0, cz = 0, xy = 0, xz = 0;
  for (std::size_t off = 0; off < len; off += 8) {
    const std::uint32_t in_y = LoadBe(buf + off);
    const std::uint32_t in_z = LoadBe(buf + off + 4);
    std::uint32_t y = in_y ^ xy, z = in_z ^ xz;
    DecryptBlock(l, y, z);
    xy = y;
    xz = z;
    StoreBe(buf + off, y ^ cy);
    StoreBe(buf + off + 4, z ^ cz);
    cy = in_y;
    cz = in_z;
  }
}

// Writes the plain stream around data already placed at buf + 3 + pad: head byte,
// pad random bytes, 2 salt bytes (before the data), zero tail (after it).
// salt holds at least 1 + 7 + 2 random bytes.
void FrameAround(unsigned char* buf, std::size_t n, const unsigned char* salt) {
  const std::size_t pad = PadFor(n);
  buf[0] = static_cast<unsigned char>((salt[0] & 0xF8) | pad);
  std::memcpy(buf + 1, salt + 1, pad + 2);
  std::memset(buf + 3 + pad + n, 0, kZeroTail);
}

void EncryptLayer(const Layer& l, unsigned char* buf, std::size_t n, const unsigned char* salt) {
  FrameAround(buf, n, salt);
  ChainEncrypt(l, buf, StreamLength(n));
}

// Decrypts one layer in place; on success sets the data's offset and length.
bool DecryptLayer(const Layer& l, unsigned char* buf, std::size_t len, std::size_t* data_off,
                  std::size_t* data_len) {
  if (len % 8 != 0 || len < 16) return false;
  ChainDecrypt(l, buf, len);
  const std::size_t pad = buf[0] & 7;
  if (len < pad + kStreamOverhead) return false;
  for (std::size_t i = len - kZeroTail; i < len; ++i) {
    if (buf[i] != 0) return false;
  }
  *data_off = 3 + pad;
  *data_len = len - pad - kStreamOverhead;
  return true;
}

constexpr std::size_t kSaltBytes = 1 + 7 + 2;

bool FillSalt(unsigned char* salt, std::size_t n) {
  return RAND_bytes(salt, static_cast<int>(n)) == 1;
}

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Keeps [off, off + len) of s, without a second allocation.
std::string KeepRange(std::string s, std::size_t off, std::size_t len) {
  std::memmove(s.data(), s.data() + off, len);
  s.resize(len);
  return s;
}

}  // namespace

std::string TwoLayerCipher::Encrypt(std::string_view data, std::string_view key) {
  if (key.size() < kKeyBytes) return {};
  const Layer inner = MakeLayer(key, kTeaDelta, kInnerRounds);
  const Layer outer = MakeLayer(key, kOuterRoundConstant, kOuterRounds);
  unsigned char salt[2 * kSaltBytes];
  if (!FillSalt(salt, sizeof salt)) return {};

  const std::size_t n = data.size();
  const std::size_t inner_len = StreamLength(n);
  const std::size_t inner_off = 3 + PadFor(inner_len);
  std::string out(StreamLength(inner_len), '\0');
  unsigned char* buf = Bytes(out);
  if (n != 0) std::memcpy(buf + inner_off + 3 + PadFor(n), data.data(), n);
  EncryptLayer(inner, buf + inner_off, n, salt);
  EncryptLayer(outer, buf, inner_len, salt + kSaltBytes);
  return out;
}

std::string TwoLayerCipher::Decrypt(std::string_view data, std::string_view key) {
  if (key.size() < kKeyBytes || data.size() % 8 != 0 || data.size() < 16) return {};
  const Layer inner = MakeLayer(key, kTeaDelta, kInnerRounds);
  const Layer outer = MakeLayer(key, kOuterRoundConstant, kOuterRounds);
  std::string buf(data);
  std::size_t inner_off = 0, inner_len = 0, data_off = 0, data_len = 0;
  if (!DecryptLayer(outer, Bytes(buf), buf.size(), &inner_off, &inner_len)) return {};
  if (!DecryptLayer(inner, Bytes(buf) + inner_off, inner_len, &data_off, &data_len)) return {};
  return KeepRange(std::move(buf), inner_off + data_off, data_len);
}

std::string TeaEncrypt(std::string_view data, std::string_view key) {
  if (key.size() < kKeyBytes) return {};
  const Layer inner = MakeLayer(key, kTeaDelta, kInnerRounds);
  unsigned char salt[kSaltBytes];
  if (!FillSalt(salt, sizeof salt)) return {};
  const std::size_t n = data.size();
  std::string out(StreamLength(n), '\0');
  if (n != 0) std::memcpy(Bytes(out) + 3 + PadFor(n), data.data(), n);
  EncryptLayer(inner, Bytes(out), n, salt);
  return out;
}

std::string TeaDecrypt(std::string_view data, std::string_view key) {
  if (key.size() < kKeyBytes || data.size() % 8 != 0 || data.size() < 16) return {};
  const Layer inner = MakeLayer(key, kTeaDelta, kInnerRounds);
  std::string buf(data);
  std::size_t off = 0, len = 0;
  if (!DecryptLayer(inner, Bytes(buf), buf.size(), &off, &len)) return {};
  return KeepRange(std::move(buf), off, len);
}

}  // namespace portlyn::common
