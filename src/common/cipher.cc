// The two-layer message cipher: a TEA-style block function in an 8-byte padded
// chained mode, applied twice (16 rounds inside, 32 rounds with the outer round
// constant, a setting of the service, outside). Every relayed pack goes through it, so both layers
// run in one pass in place over one buffer.
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/cipher_lanes.h"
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

// T is one word or a vector of words, one per pack (lanes of SIMD registers): the
// same rounds serve the scalar path and every lane width.
template <typename T>
[[gnu::always_inline]] inline void EncryptBlockPair(const Key& a, const Key& b,
                                                    std::uint32_t odelta, T& iy, T& iz, T& oy,
                                                    T& oz) {
  std::uint32_t isum = 0, osum = 0;
#pragma GCC unroll 16
  for (int i = 0; i < kInnerRounds; ++i) {
    isum += kTeaDelta;
    iy += ((iz << 4) + a.k0) ^ (iz + isum) ^ ((iz >> 5) + a.k1);
    iz += ((iy << 4) + a.k2) ^ (iy + isum) ^ ((iy >> 5) + a.k3);
#pragma GCC unroll 2
    for (int j = 0; j < 2; ++j) {
      osum += odelta;
      oy += ((oz << 4) + b.k0) ^ (oz + osum) ^ ((oz >> 5) + b.k1);
      oz += ((oy << 4) + b.k2) ^ (oy + osum) ^ ((oy >> 5) + b.k3);
    }
  }
}

template <typename T>
[[gnu::always_inline]] inline void DecryptBlockPair(const Key& a, const Key& b,
                                                    std::uint32_t odelta, T& iy, T& iz, T& oy,
                                                    T& oz) {
  std::uint32_t isum = kTeaDelta * static_cast<std::uint32_t>(kInnerRounds);
  std::uint32_t osum = odelta * static_cast<std::uint32_t>(kOuterRounds);
#pragma GCC unroll 16
  for (int i = 0; i < kInnerRounds; ++i) {
    iz -= ((iy << 4) + a.k2) ^ (iy + isum) ^ ((iy >> 5) + a.k3);
    iy -= ((iz << 4) + a.k0) ^ (iz + isum) ^ ((iz >> 5) + a.k1);
    isum -= kTeaDelta;
#pragma GCC unroll 2
    for (int j = 0; j < 2; ++j) {
      oz -= ((oy << 4) + b.k2) ^ (oy + osum) ^ ((oy >> 5) + b.k3);
      oy -= ((oz << 4) + b.k0) ^ (oz + osum) ^ ((oz >> 5) + b.k1);
      osum -= odelta;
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
static_assert(2 * kSaltBytes == kCipherSaltBytes);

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

// Both layers run in one pass over one buffer. The inner stream's length is a
// multiple of 8, so the outer pad is always 6 and the inner stream starts at byte 9
// of the outer one: outer block s holds bytes of inner blocks s-2 and s-1, which
// lets step s encrypt inner block s and outer block s side by side.
constexpr std::size_t kOuterPad = PadFor(8);
constexpr std::size_t kInnerAt = 3 + kOuterPad;
static_assert(kOuterPad == 6 && kInnerAt == 9);
// Decryption undoes outer block s and inner block s - kInnerLag side by side.
constexpr std::size_t kInnerLag = 3;

struct PairKeys {
  Key inner, outer;
  std::uint32_t delta;
};

// Encryption steps [from, to) of one pack (to <= its outer block count).
void EncryptSteps(const PairKeys& k, unsigned char* buf, std::size_t inner_blocks, ChainState& is,
                  ChainState& os, std::size_t from, std::size_t to) {
  const OuterLayer outer{k.outer, k.delta};
  for (std::size_t s = from; s < to; ++s) {
    EncryptStep o(os, buf + 8 * s);
    if (s < inner_blocks) {
      EncryptStep i(is, buf + kInnerAt + 8 * s);
      EncryptBlockPair(k.inner, k.outer, k.delta, i.y, i.z, o.y, o.z);
      i.Finish();
    } else {
      EncryptBlock(outer, o.y, o.z);
    }
    o.Finish();
  }
}

// Decryption steps [from, to) of one pack (to <= its outer block count + 1).
void DecryptSteps(const PairKeys& k, unsigned char* p, std::size_t outer_blocks, ChainState& is,
                  ChainState& os, std::size_t from, std::size_t to) {
  const InnerLayer inner{k.inner};
  const OuterLayer outer{k.outer, k.delta};
  for (std::size_t s = from; s < to; ++s) {
    const bool has_outer = s < outer_blocks;
    const bool has_inner = s >= kInnerLag;
    if (has_outer && has_inner) {
      DecryptStep o(os, p + 8 * s);
      DecryptStep i(is, p + kInnerAt + 8 * (s - kInnerLag));
      DecryptBlockPair(k.inner, k.outer, k.delta, i.y, i.z, o.y, o.z);
      i.Finish();
      o.Finish();
    } else if (has_outer) {
      DecryptStep o(os, p + 8 * s);
      DecryptBlock(outer, o.y, o.z);
      o.Finish();
    } else {
      DecryptStep i(is, p + kInnerAt + 8 * (s - kInnerLag));
      DecryptBlock(inner, i.y, i.z);
      i.Finish();
    }
  }
}

// ---- several packs at once: lane j of every vector belongs to pack j

// The big-endian words at off of every lane's buffer, as one vector.
template <typename V, int L>
[[gnu::always_inline]] inline void Gather(unsigned char* const* bufs, std::size_t off, V& v) {
  alignas(64) std::uint32_t w[L];
  for (int j = 0; j < L; ++j) w[j] = LoadBe(bufs[j] + off);
  std::memcpy(&v, w, sizeof v);
}

template <typename V, int L>
[[gnu::always_inline]] inline void Scatter(unsigned char* const* bufs, std::size_t off,
                                           const V& v) {
  alignas(64) std::uint32_t w[L];
  std::memcpy(w, &v, sizeof v);
  for (int j = 0; j < L; ++j) StoreBe(bufs[j] + off, w[j]);
}

// The chain registers of L packs, one vector per register.
template <typename V, int L>
struct LaneChain {
  V cy, cz, xy, xz;
  [[gnu::always_inline]] void Load(const ChainState* st) {
    alignas(64) std::uint32_t w[4][L];
    for (int j = 0; j < L; ++j) {
      w[0][j] = st[j].cy;
      w[1][j] = st[j].cz;
      w[2][j] = st[j].xy;
      w[3][j] = st[j].xz;
    }
    std::memcpy(&cy, w[0], sizeof cy);
    std::memcpy(&cz, w[1], sizeof cz);
    std::memcpy(&xy, w[2], sizeof xy);
    std::memcpy(&xz, w[3], sizeof xz);
  }
  [[gnu::always_inline]] void Store(ChainState* st) const {
    alignas(64) std::uint32_t w[4][L];
    std::memcpy(w[0], &cy, sizeof cy);
    std::memcpy(w[1], &cz, sizeof cz);
    std::memcpy(w[2], &xy, sizeof xy);
    std::memcpy(w[3], &xz, sizeof xz);
    for (int j = 0; j < L; ++j) st[j] = ChainState{w[0][j], w[1][j], w[2][j], w[3][j]};
  }
};

// Encryption steps [from, to) of L packs that all have inner block to - 1.
template <typename V, int L>
[[gnu::always_inline]] inline void EncryptLanes(const PairKeys& k, unsigned char* const* bufs,
                                                ChainState* is, ChainState* os, std::size_t from,
                                                std::size_t to) {
  LaneChain<V, L> ic, oc;
  ic.Load(is);
  oc.Load(os);
  for (std::size_t s = from; s < to; ++s) {
    const std::size_t io = kInnerAt + 8 * s, oo = 8 * s;
    V imy, imz, omy, omz;
    Gather<V, L>(bufs, io, imy);
    Gather<V, L>(bufs, io + 4, imz);
    Gather<V, L>(bufs, oo, omy);
    Gather<V, L>(bufs, oo + 4, omz);
    imy ^= ic.cy;
    imz ^= ic.cz;
    omy ^= oc.cy;
    omz ^= oc.cz;
    V iy = imy, iz = imz, oy = omy, oz = omz;
    EncryptBlockPair(k.inner, k.outer, k.delta, iy, iz, oy, oz);
    ic.cy = iy ^ ic.xy;
    ic.cz = iz ^ ic.xz;
    ic.xy = imy;
    ic.xz = imz;
    oc.cy = oy ^ oc.xy;
    oc.cz = oz ^ oc.xz;
    oc.xy = omy;
    oc.xz = omz;
    Scatter<V, L>(bufs, io, ic.cy);
    Scatter<V, L>(bufs, io + 4, ic.cz);
    Scatter<V, L>(bufs, oo, oc.cy);
    Scatter<V, L>(bufs, oo + 4, oc.cz);
  }
  ic.Store(is);
  oc.Store(os);
}

// Decryption steps [from, to) of L packs, kInnerLag <= from and to <= every outer
// block count.
template <typename V, int L>
[[gnu::always_inline]] inline void DecryptLanes(const PairKeys& k, unsigned char* const* bufs,
                                                ChainState* is, ChainState* os, std::size_t from,
                                                std::size_t to) {
  LaneChain<V, L> ic, oc;
  ic.Load(is);
  oc.Load(os);
  for (std::size_t s = from; s < to; ++s) {
    const std::size_t io = kInnerAt + 8 * (s - kInnerLag), oo = 8 * s;
    V icy, icz, ocy, ocz;
    Gather<V, L>(bufs, io, icy);
    Gather<V, L>(bufs, io + 4, icz);
    Gather<V, L>(bufs, oo, ocy);
    Gather<V, L>(bufs, oo + 4, ocz);
    V iy = icy ^ ic.xy, iz = icz ^ ic.xz, oy = ocy ^ oc.xy, oz = ocz ^ oc.xz;
    DecryptBlockPair(k.inner, k.outer, k.delta, iy, iz, oy, oz);
    ic.xy = iy;
    ic.xz = iz;
    const V iout_y = iy ^ ic.cy, iout_z = iz ^ ic.cz;
    Scatter<V, L>(bufs, io, iout_y);
    Scatter<V, L>(bufs, io + 4, iout_z);
    ic.cy = icy;
    ic.cz = icz;
    oc.xy = oy;
    oc.xz = oz;
    const V oout_y = oy ^ oc.cy, oout_z = oz ^ oc.cz;
    Scatter<V, L>(bufs, oo, oout_y);
    Scatter<V, L>(bufs, oo + 4, oout_z);
    oc.cy = ocy;
    oc.cz = ocz;
  }
  ic.Store(is);
  oc.Store(os);
}

using LanePass = void (*)(const PairKeys&, unsigned char* const*, ChainState*, ChainState*,
                          std::size_t, std::size_t);

struct LaneKernel {
  CipherLanes lanes;
  int width;
  LanePass encrypt;
  LanePass decrypt;
};

#if defined(__x86_64__) || defined(__aarch64__)
using V4 = std::uint32_t __attribute__((vector_size(16)));
// SSE2 on every x86-64 processor; NEON on every arm64 one.
void Encrypt4(const PairKeys& k, unsigned char* const* b, ChainState* is, ChainState* os,
              std::size_t from, std::size_t to) {
  EncryptLanes<V4, 4>(k, b, is, os, from, to);
}
void Decrypt4(const PairKeys& k, unsigned char* const* b, ChainState* is, ChainState* os,
              std::size_t from, std::size_t to) {
  DecryptLanes<V4, 4>(k, b, is, os, from, to);
}
#endif

#if defined(__x86_64__)
using V8 = std::uint32_t __attribute__((vector_size(32)));
__attribute__((target("avx2"))) void Encrypt8(const PairKeys& k, unsigned char* const* b,
                                              ChainState* is, ChainState* os, std::size_t from,
                                              std::size_t to) {
  EncryptLanes<V8, 8>(k, b, is, os, from, to);
}
__attribute__((target("avx2"))) void Decrypt8(const PairKeys& k, unsigned char* const* b,
                                              ChainState* is, ChainState* os, std::size_t from,
                                              std::size_t to) {
  DecryptLanes<V8, 8>(k, b, is, os, from, to);
}
using V16 = std::uint32_t __attribute__((vector_size(64)));
__attribute__((target("avx512f"))) void Encrypt16(const PairKeys& k, unsigned char* const* b,
                                                  ChainState* is, ChainState* os,
                                                  std::size_t from, std::size_t to) {
  EncryptLanes<V16, 16>(k, b, is, os, from, to);
}
__attribute__((target("avx512f"))) void Decrypt16(const PairKeys& k, unsigned char* const* b,
                                                  ChainState* is, ChainState* os,
                                                  std::size_t from, std::size_t to) {
  DecryptLanes<V16, 16>(k, b, is, os, from, to);
}
#endif

constexpr LaneKernel kScalarKernel{CipherLanes::kScalar, 1, nullptr, nullptr};

std::optional<LaneKernel> KernelOf(CipherLanes lanes) {
  switch (lanes) {
    case CipherLanes::kScalar:
      return kScalarKernel;
#if defined(__x86_64__)
    case CipherLanes::kSse2:
      return LaneKernel{lanes, 4, Encrypt4, Decrypt4};
    case CipherLanes::kAvx2:
      if (!__builtin_cpu_supports("avx2")) return std::nullopt;
      return LaneKernel{lanes, 8, Encrypt8, Decrypt8};
    case CipherLanes::kAvx512:
      if (!__builtin_cpu_supports("avx512f")) return std::nullopt;
      return LaneKernel{lanes, 16, Encrypt16, Decrypt16};
#elif defined(__aarch64__)
    case CipherLanes::kNeon:
      return LaneKernel{lanes, 4, Encrypt4, Decrypt4};
#endif
    default:
      return std::nullopt;
  }
}

const LaneKernel& BestKernel() {
  static const LaneKernel best = [] {
    for (CipherLanes l :
         {CipherLanes::kAvx512, CipherLanes::kAvx2, CipherLanes::kSse2, CipherLanes::kNeon}) {
      if (auto k = KernelOf(l)) return *k;
    }
    return kScalarKernel;
  }();
  return best;
}

constexpr std::size_t kMaxWidth = 16;

// Packs in the order of their step counts, longest first, so that each group of
// lanes holds packs of close lengths.
std::vector<std::size_t> LongestFirst(const std::size_t* steps, std::size_t n) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [steps](std::size_t x, std::size_t y) { return steps[x] > steps[y]; });
  return order;
}

// Lanes a group does not fill run on scratch bytes whose results are dropped.
void FillLanes(std::size_t width, std::size_t count, std::size_t bytes,
               std::vector<unsigned char>& scratch, unsigned char** lanes) {
  if (count < width && scratch.size() < bytes) scratch.resize(bytes);
  for (std::size_t j = count; j < width; ++j) lanes[j] = scratch.data();
}

using AloneSteps = void (*)(const PairKeys&, unsigned char*, std::size_t, ChainState&, ChainState&,
                            std::size_t, std::size_t);

// One direction of the pass: its steps for one pack alone, its lane pass, the first
// step the lanes may run and how many steps a pack of b blocks has past b.
struct Direction {
  AloneSteps alone;
  LanePass LaneKernel::*lanes;
  std::size_t lane_from;
  std::size_t extra_steps;
};
// Encryption counts a pack's inner blocks; the outer stream has 2 more.
constexpr Direction kEncrypt{EncryptSteps, &LaneKernel::encrypt, 0, 2};
// Decryption counts outer blocks; the last inner block follows them.
constexpr Direction kDecrypt{DecryptSteps, &LaneKernel::decrypt, kInnerLag, 1};

// Runs one direction over n packs in place. Groups of up to the kernel's width run
// through the lanes for the steps they all have; each pack's other steps run alone.
void RunPass(const LaneKernel& kernel, const Direction& dir, const PairKeys& k,
             unsigned char* const* bufs, const std::size_t* blocks, std::size_t n) {
  const std::size_t width = static_cast<std::size_t>(kernel.width);
  if (width < 2 || n < 2) {
    for (std::size_t i = 0; i < n; ++i) {
      ChainState is, os;
      dir.alone(k, bufs[i], blocks[i], is, os, 0, blocks[i] + dir.extra_steps);
    }
    return;
  }
  const std::vector<std::size_t> order = LongestFirst(blocks, n);
  std::vector<unsigned char> scratch;
  for (std::size_t g = 0; g < n; g += width) {
    const std::size_t count = std::min(width, n - g);
    const std::size_t* idx = order.data() + g;
    const std::size_t shared = count < 2 ? 0 : blocks[idx[count - 1]];
    ChainState is[kMaxWidth], os[kMaxWidth];
    std::size_t from = 0;
    if (shared > dir.lane_from) {
      unsigned char* lanes[kMaxWidth];
      for (std::size_t j = 0; j < count; ++j) {
        lanes[j] = bufs[idx[j]];
        dir.alone(k, lanes[j], blocks[idx[j]], is[j], os[j], 0, dir.lane_from);
      }
      FillLanes(width, count, 8 * shared + 32, scratch, lanes);
      (kernel.*dir.lanes)(k, lanes, is, os, dir.lane_from, shared);
      from = shared;
    }
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t i = idx[j];
      dir.alone(k, bufs[i], blocks[i], is[j], os[j], from, blocks[i] + dir.extra_steps);
    }
  }
}

PairKeys KeysOf(std::string_view key, std::uint32_t outer_constant) {
  return PairKeys{MakeKey(key), MakeKey(key), outer_constant};
}

// Encrypts n packs with the given padding and salt bytes (2 * kSaltBytes a pack).
void EncryptWith(const LaneKernel& kernel, const std::string_view* plains, std::size_t n,
                 std::string_view key, std::uint32_t outer_constant, const unsigned char* salts,
                 std::string* outs) {
  const PairKeys k = KeysOf(key, outer_constant);
  std::vector<unsigned char*> bufs(n);
  std::vector<std::size_t> inner_blocks(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t len = plains[i].size();
    const std::size_t inner_len = StreamLength(len);
    outs[i].assign(StreamLength(inner_len), '\0');
    unsigned char* buf = Bytes(outs[i]);
    if (len != 0) std::memcpy(buf + kInnerAt + 3 + PadFor(len), plains[i].data(), len);
    const unsigned char* salt = salts + 2 * kSaltBytes * i;
    FrameAround(buf + kInnerAt, len, salt);
    FrameAround(buf, inner_len, salt + kSaltBytes);
    bufs[i] = buf;
    inner_blocks[i] = inner_len / 8;
  }
  RunPass(kernel, kEncrypt, k, bufs.data(), inner_blocks.data(), n);
}

// Decrypts n packs; a pack that fails any check gives empty bytes.
void DecryptWith(const LaneKernel& kernel, const std::string_view* packs, std::size_t n,
                 std::string_view key, std::uint32_t outer_constant, std::string* outs) {
  const PairKeys k = KeysOf(key, outer_constant);
  std::vector<unsigned char*> bufs;
  std::vector<std::size_t> outer_blocks, which;
  bufs.reserve(n);
  outer_blocks.reserve(n);
  which.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t m = packs[i].size();
    // Shorter than 32 bytes leaves an inner stream under 16 bytes.
    if (key.size() < kKeyBytes || m % 8 != 0 || m < 32) {
      outs[i].clear();
      continue;
    }
    outs[i].assign(packs[i]);
    bufs.push_back(Bytes(outs[i]));
    outer_blocks.push_back(m / 8);
    which.push_back(i);
  }
  RunPass(kernel, kDecrypt, k, bufs.data(), outer_blocks.data(), bufs.size());
  for (std::size_t w = 0; w < which.size(); ++w) {
    std::string& buf = outs[which[w]];
    unsigned char* p = Bytes(buf);
    const std::size_t m = buf.size();
    // Any outer pad but 6 leaves an inner stream whose length is no multiple of 8.
    std::size_t data_off = 0, data_len = 0;
    if ((p[0] & 7) != kOuterPad || !CheckStream(p, m, &data_off, &data_len) ||
        !CheckStream(p + kInnerAt, m - 16, &data_off, &data_len)) {
      buf.clear();
      continue;
    }
    std::memmove(p, p + kInnerAt + data_off, data_len);
    buf.resize(data_len);
  }
}

}  // namespace

std::string TwoLayerCipher::Encrypt(std::string_view data, std::string_view key,
                                    std::uint32_t outer_constant) {
  if (key.size() < kKeyBytes) return {};
  unsigned char salt[kCipherSaltBytes];
  if (!FillSalt(salt, sizeof salt)) return {};
  std::string out;
  EncryptWith(kScalarKernel, &data, 1, key, outer_constant, salt, &out);
  return out;
}

std::string TwoLayerCipher::Decrypt(std::string_view data, std::string_view key,
                                    std::uint32_t outer_constant) {
  std::string out;
  DecryptWith(kScalarKernel, &data, 1, key, outer_constant, &out);
  return out;
}

bool TwoLayerCipher::EncryptMany(const std::string_view* plains, std::size_t n,
                                 std::string_view key, std::uint32_t outer_constant,
                                 std::string* outs) {
  if (key.size() < kKeyBytes) return false;
  if (n == 0) return true;
  std::vector<unsigned char> salts(n * kCipherSaltBytes);
  if (!FillSalt(salts.data(), salts.size())) return false;
  EncryptWith(BestKernel(), plains, n, key, outer_constant, salts.data(), outs);
  return true;
}

void TwoLayerCipher::DecryptMany(const std::string_view* packs, std::size_t n, std::string_view key,
                                 std::uint32_t outer_constant, std::string* outs) {
  DecryptWith(BestKernel(), packs, n, key, outer_constant, outs);
}

std::size_t TwoLayerCipher::Lanes() { return static_cast<std::size_t>(BestKernel().width); }

std::size_t LanePieceSize(std::size_t len, std::size_t max_piece) {
  constexpr std::size_t kMinLanePiece = 4096;
  const std::size_t lanes = TwoLayerCipher::Lanes();
  if (lanes < 2 || len < 2 * kMinLanePiece || max_piece < kMinLanePiece) return max_piece;
  const std::size_t n = std::min(lanes, len / kMinLanePiece);
  const std::size_t piece = ((len + n - 1) / n + 7) / 8 * 8;
  return std::min(piece, max_piece);
}

const char* CipherLanesName(CipherLanes lanes) {
  switch (lanes) {
    case CipherLanes::kScalar:
      return "scalar";
    case CipherLanes::kSse2:
      return "sse2";
    case CipherLanes::kAvx2:
      return "avx2";
    case CipherLanes::kAvx512:
      return "avx512";
    case CipherLanes::kNeon:
      return "neon";
  }
  return "?";
}

std::vector<CipherLanes> SupportedCipherLanes() {
  std::vector<CipherLanes> out;
  for (CipherLanes l :
       {CipherLanes::kScalar, CipherLanes::kSse2, CipherLanes::kAvx2, CipherLanes::kAvx512,
        CipherLanes::kNeon}) {
    if (KernelOf(l)) out.push_back(l);
  }
  return out;
}

std::size_t CipherLaneWidth(CipherLanes lanes) {
  const auto k = KernelOf(lanes);
  return k ? static_cast<std::size_t>(k->width) : 0;
}

bool EncryptPacksOn(CipherLanes lanes, const std::string_view* plains, std::size_t n,
                    std::string_view key, std::uint32_t outer_constant, const unsigned char* salts,
                    std::string* outs) {
  const auto k = KernelOf(lanes);
  if (!k || key.size() < kKeyBytes) return false;
  EncryptWith(*k, plains, n, key, outer_constant, salts, outs);
  return true;
}

bool DecryptPacksOn(CipherLanes lanes, const std::string_view* packs, std::size_t n,
                    std::string_view key, std::uint32_t outer_constant, std::string* outs) {
  const auto k = KernelOf(lanes);
  if (!k) return false;
  DecryptWith(*k, packs, n, key, outer_constant, outs);
  return true;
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
