// The two-layer message cipher: a TEA-style block function in an 8-byte padded
// chained mode, applied twice (16 rounds inside, 32 rounds with the outer round
// constant, a setting of the service, outside). Every relayed pack goes through it, so both layers
// run in one pass in place over one buffer.
#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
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

struct Key {
  std::uint32_t k0, k1, k2, k3;
};

// The inner layer's round count and constant are part of its type, so its rounds
// unroll with their running sums as constants; the outer constant is configured.
template <std::uint32_t Delta, int Rounds>
struct Layer {
  Key key;
};
using InnerLayer = Layer<kTeaDelta, kInnerRounds>;
struct OuterLayer {
  Key key;
  std::uint32_t delta;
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

Key MakeKey(std::string_view key) {
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  return Key{LoadBe(k), LoadBe(k + 4), LoadBe(k + 8), LoadBe(k + 12)};
}

template <std::uint32_t Delta, int Rounds>
inline void EncryptBlock(const Layer<Delta, Rounds>& l, std::uint32_t& y, std::uint32_t& z) {
  const Key& k = l.key;
  std::uint32_t sum = 0;
#pragma GCC unroll 32
  for (int i = 0; i < Rounds; ++i) {
    sum += Delta;
    y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
    z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
  }
}

template <std::uint32_t Delta, int Rounds>
inline void DecryptBlock(const Layer<Delta, Rounds>& l, std::uint32_t& y, std::uint32_t& z) {
  const Key& k = l.key;
  std::uint32_t sum = Delta * static_cast<std::uint32_t>(Rounds);
#pragma GCC unroll 32
  for (int i = 0; i < Rounds; ++i) {
    z -= ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
    y -= ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
    sum -= Delta;
  }
}

inline void EncryptBlock(const OuterLayer& l, std::uint32_t& y, std::uint32_t& z) {
  const Key& k = l.key;
  std::uint32_t sum = 0;
#pragma GCC unroll 32
  for (int i = 0; i < kOuterRounds; ++i) {
    sum += l.delta;
    y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
    z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
  }
}

inline void DecryptBlock(const OuterLayer& l, std::uint32_t& y, std::uint32_t& z) {
  const Key& k = l.key;
  std::uint32_t sum = l.delta * static_cast<std::uint32_t>(kOuterRounds);
#pragma GCC unroll 32
  for (int i = 0; i < kOuterRounds; ++i) {
    z -= ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
    y -= ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
    sum -= l.delta;
  }
}

// One inner and one outer block at once. Every round depends on the one before, so a
// single block leaves the processor idle between steps; interleaving the rounds of two
// independent blocks lets them overlap (the outer chain sets the pace).
static_assert(kOuterRounds == 2 * kInnerRounds);

inline void EncryptBlockPair(const InnerLayer& in, std::uint32_t& iy, std::uint32_t& iz,
                             const OuterLayer& out, std::uint32_t& oy, std::uint32_t& oz) {
  const Key& a = in.key;
  const Key& b = out.key;
  std::uint32_t isum = 0, osum = 0;
#pragma GCC unroll 16
  for (int i = 0; i < kInnerRounds; ++i) {
    isum += kTeaDelta;
    iy += ((iz << 4) + a.k0) ^ (iz + isum) ^ ((iz >> 5) + a.k1);
    iz += ((iy << 4) + a.k2) ^ (iy + isum) ^ ((iy >> 5) + a.k3);
    for (int j = 0; j < 2; ++j) {
      osum += out.delta;
      oy += ((oz << 4) + b.k0) ^ (oz + osum) ^ ((oz >> 5) + b.k1);
      oz += ((oy << 4) + b.k2) ^ (oy + osum) ^ ((oy >> 5) + b.k3);
    }
  }
}

inline void DecryptBlockPair(const InnerLayer& in, std::uint32_t& iy, std::uint32_t& iz,
                             const OuterLayer& out, std::uint32_t& oy, std::uint32_t& oz) {
  const Key& a = in.key;
  const Key& b = out.key;
  std::uint32_t isum = kTeaDelta * static_cast<std::uint32_t>(kInnerRounds);
  std::uint32_t osum = out.delta * static_cast<std::uint32_t>(kOuterRounds);
#pragma GCC unroll 16
  for (int i = 0; i < kInnerRounds; ++i) {
    iz -= ((iy << 4) + a.k2) ^ (iy + isum) ^ ((iy >> 5) + a.k3);
    iy -= ((iz << 4) + a.k0) ^ (iz + isum) ^ ((iz >> 5) + a.k1);
    isum -= kTeaDelta;
    for (int j = 0; j < 2; ++j) {
      oz -= ((oy << 4) + b.k2) ^ (oy + osum) ^ ((oy >> 5) + b.k3);
      oy -= ((oz << 4) + b.k0) ^ (oz + osum) ^ ((oz >> 5) + b.k1);
      osum -= out.delta;
    }
  }
}

constexpr std::size_t PadFor(std::size_t n) { return (8 - (n + kStreamOverhead) % 8) % 8; }

constexpr std::size_t StreamLength(std::size_t n) { return n + kStreamOverhead + PadFor(n); }

// The registers of one layer's chaining: the previous cipher block (c) and the
// previous mixed block (x), both zero at the start.
struct ChainState {
  std::uint32_t cy = 0, cz = 0, xy = 0, xz = 0;
};

// One block of chained encryption in place: load and mix, then (after the block
// function has run on y and z) unmix and store.
struct EncryptStep {
  EncryptStep(ChainState& state, unsigned char* at)
      : st(state), p(at), my(LoadBe(at) ^ state.cy), mz(LoadBe(at + 4) ^ state.cz), y(my), z(mz) {}
  void Finish() {
    st.cy = y ^ st.xy;
    st.cz = z ^ st.xz;
    st.xy = my;
    st.xz = mz;
    StoreBe(p, st.cy);
    StoreBe(p + 4, st.cz);
  }
  ChainState& st;
  unsigned char* p;
  const std::uint32_t my, mz;
  std::uint32_t y, z;
};

struct DecryptStep {
  DecryptStep(ChainState& state, unsigned char* at)
      : st(state),
        p(at),
        in_y(LoadBe(at)),
        in_z(LoadBe(at + 4)),
        y(in_y ^ state.xy),
        z(in_z ^ state.xz) {}
  void Finish() {
    st.xy = y;
    st.xz = z;
    StoreBe(p, y ^ st.cy);
    StoreBe(p + 4, z ^ st.cz);
    st.cy = in_y;
    st.cz = in_z;
  }
  ChainState& st;
  unsigned char* p;
  const std::uint32_t in_y, in_z;
  std::uint32_t y, z;
};

// Chains a plain stream (length a multiple of 8) into cipher text in place.
template <typename L>
void ChainEncrypt(const L& l, unsigned char* buf, std::size_t len) {
  ChainState st;
  for (std::size_t off = 0; off < len; off += 8) {
    EncryptStep step(st, buf + off);
    EncryptBlock(l, step.y, step.z);
    step.Finish();
  }
}

template <typename L>
void ChainDecrypt(const L& l, unsigned char* buf, std::size_t len) {
  ChainState st;
  for (std::size_t off = 0; off < len; off += 8) {
    DecryptStep step(st, buf + off);
    DecryptBlock(l, step.y, step.z);
    step.Finish();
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

template <typename L>
void EncryptLayer(const L& l, unsigned char* buf, std::size_t n, const unsigned char* salt) {
  FrameAround(buf, n, salt);
  ChainEncrypt(l, buf, StreamLength(n));
}

// Checks a decrypted stream's pad and zero tail; on success sets the data's offset
// and length.
bool CheckStream(const unsigned char* buf, std::size_t len, std::size_t* data_off,
                 std::size_t* data_len) {
  const std::size_t pad = buf[0] & 7;
  if (len < pad + kStreamOverhead) return false;
  for (std::size_t i = len - kZeroTail; i < len; ++i) {
    if (buf[i] != 0) return false;
  }
  *data_off = 3 + pad;
  *data_len = len - pad - kStreamOverhead;
  return true;
}

// Decrypts one layer in place; on success sets the data's offset and length.
template <typename L>
bool DecryptLayer(const L& l, unsigned char* buf, std::size_t len, std::size_t* data_off,
                  std::size_t* data_len) {
  if (len % 8 != 0 || len < 16) return false;
  ChainDecrypt(l, buf, len);
  return CheckStream(buf, len, data_off, data_len);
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

// Both layers run in one pass over one buffer. The inner stream's length is a
// multiple of 8, so the outer pad is always 6 and the inner stream starts at byte 9
// of the outer one: outer block s holds bytes of inner blocks s-2 and s-1, which
// lets step s encrypt inner block s and outer block s side by side.
constexpr std::size_t kOuterPad = PadFor(8);
constexpr std::size_t kInnerAt = 3 + kOuterPad;
static_assert(kOuterPad == 6 && kInnerAt == 9);

std::string TwoLayerCipher::Encrypt(std::string_view data, std::string_view key,
                                    std::uint32_t outer_constant) {
  if (key.size() < kKeyBytes) return {};
  const InnerLayer inner{MakeKey(key)};
  const OuterLayer outer{MakeKey(key), outer_constant};
  unsigned char salt[2 * kSaltBytes];
  if (!FillSalt(salt, sizeof salt)) return {};

  const std::size_t n = data.size();
  const std::size_t inner_len = StreamLength(n);
  std::string out(StreamLength(inner_len), '\0');
  unsigned char* buf = Bytes(out);
  if (n != 0) std::memcpy(buf + kInnerAt + 3 + PadFor(n), data.data(), n);
  FrameAround(buf + kInnerAt, n, salt);
  FrameAround(buf, inner_len, salt + kSaltBytes);

  const std::size_t inner_blocks = inner_len / 8;
  const std::size_t outer_blocks = out.size() / 8;
  ChainState is, os;
  for (std::size_t s = 0; s < outer_blocks; ++s) {
    EncryptStep o(os, buf + 8 * s);
    if (s < inner_blocks) {
      EncryptStep i(is, buf + kInnerAt + 8 * s);
      EncryptBlockPair(inner, i.y, i.z, outer, o.y, o.z);
      i.Finish();
    } else {
      EncryptBlock(outer, o.y, o.z);
    }
    o.Finish();
  }
  return out;
}

// Outer block s and inner block s-3 (which needs outer blocks s-2 and s-1) are
// undone side by side; the checks of both layers follow the pass.
std::string TwoLayerCipher::Decrypt(std::string_view data, std::string_view key,
                                    std::uint32_t outer_constant) {
  const std::size_t m = data.size();
  // Shorter than 32 bytes leaves an inner stream under 16 bytes.
  if (key.size() < kKeyBytes || m % 8 != 0 || m < 32) return {};
  const InnerLayer inner{MakeKey(key)};
  const OuterLayer outer{MakeKey(key), outer_constant};
  std::string buf(data);
  unsigned char* p = Bytes(buf);

  const std::size_t outer_blocks = m / 8;
  ChainState is, os;
  for (std::size_t s = 0; s <= outer_blocks; ++s) {
    const bool has_outer = s < outer_blocks;
    const bool has_inner = s >= 3;
    if (has_outer && has_inner) {
      DecryptStep o(os, p + 8 * s);
      DecryptStep i(is, p + kInnerAt + 8 * (s - 3));
      DecryptBlockPair(inner, i.y, i.z, outer, o.y, o.z);
      i.Finish();
      o.Finish();
    } else if (has_outer) {
      DecryptStep o(os, p + 8 * s);
      DecryptBlock(outer, o.y, o.z);
      o.Finish();
    } else {
      DecryptStep i(is, p + kInnerAt + 8 * (s - 3));
      DecryptBlock(inner, i.y, i.z);
      i.Finish();
    }
  }

  // Any outer pad but 6 leaves an inner stream whose length is no multiple of 8.
  std::size_t data_off = 0, data_len = 0;
  if ((p[0] & 7) != kOuterPad || !CheckStream(p, m, &data_off, &data_len)) return {};
  unsigned char* in = p + kInnerAt;
  if (!CheckStream(in, m - 16, &data_off, &data_len)) return {};
  return KeepRange(std::move(buf), kInnerAt + data_off, data_len);
}

std::optional<std::uint32_t> ParseRoundConstant(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

std::string RoundConstantText(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

std::string TeaEncrypt(std::string_view data, std::string_view key) {
  if (key.size() < kKeyBytes) return {};
  const InnerLayer inner{MakeKey(key)};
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
  const InnerLayer inner{MakeKey(key)};
  std::string buf(data);
  std::size_t off = 0, len = 0;
  if (!DecryptLayer(inner, Bytes(buf), buf.size(), &off, &len)) return {};
  return KeepRange(std::move(buf), off, len);
}

}  // namespace portlyn::common
