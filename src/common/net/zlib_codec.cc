// Pack compression with libdeflate: the sampling that picks stored blocks, the
// stored-block writer, and decompression into an output set aside up front.
#include "common/net/zlib_codec.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/thread_annotations.h"

namespace portlyn::net {
namespace {

constexpr std::size_t kMaxUncompressed = 64u << 20;
constexpr int kMaxLevel = 12;
// A stored block holds at most this many bytes.
constexpr std::size_t kStoredBlock = 65535;
// Buffers from this size on are judged by a sample: four slices spread over the
// buffer, compressed at the fastest level. One that saves less than 1/32 of its size
// marks the buffer incompressible.
constexpr std::size_t kSampleFrom = 16 * 1024;
constexpr std::size_t kSampleSlice = 1024;
constexpr std::size_t kSampleSlices = 4;
constexpr std::size_t kSampleBytes = kSampleSlice * kSampleSlices;
// Samples with fewer bits per byte than this are taken to shrink without trying.
constexpr double kFlatEntropy = 7.5;
// Compressor and decompressor states kept for reuse, per kind.
constexpr std::size_t kKeptStates = 8;

// libdeflate's states cost from a few KB (decompressor) to about a megabyte (the
// higher levels), so they are reused instead of allocated per call. A lock guards
// only the free lists: a state is taken, used without it and given back.
class StateCache {
 public:
  ~StateCache() {
    for (auto& list : compressors_) {
      for (auto* c : list) libdeflate_free_compressor(c);
    }
    for (auto* d : decompressors_) libdeflate_free_decompressor(d);
  }

  libdeflate_compressor* TakeCompressor(int level) {
    {
      common::MutexLock lock(mu_);
      auto& list = compressors_[level];
      if (!list.empty()) {
        auto* c = list.back();
        list.pop_back();
        return c;
      }
    }
    return libdeflate_alloc_compressor(level);
  }
  void GiveCompressor(int level, libdeflate_compressor* c) {
    {
      common::MutexLock lock(mu_);
      auto& list = compressors_[level];
      if (list.size() < kKeptStates) {
        list.push_back(c);
        return;
      }
    }
    libdeflate_free_compressor(c);
  }

  libdeflate_decompressor* TakeDecompressor() {
    {
      common::MutexLock lock(mu_);
      if (!decompressors_.empty()) {
        auto* d = decompressors_.back();
        decompressors_.pop_back();
        return d;
      }
    }
    return libdeflate_alloc_decompressor();
  }
  void GiveDecompressor(libdeflate_decompressor* d) {
    {
      common::MutexLock lock(mu_);
      if (decompressors_.size() < kKeptStates) {
        decompressors_.push_back(d);
        return;
      }
    }
    libdeflate_free_decompressor(d);
  }

 private:
  common::Mutex mu_;
  std::array<std::vector<libdeflate_compressor*>, kMaxLevel + 1> compressors_ GUARDED_BY(mu_);
  std::vector<libdeflate_decompressor*> decompressors_ GUARDED_BY(mu_);
};

StateCache& Cache() {
  static StateCache cache;
  return cache;
}

class CompressorLease {
 public:
  explicit CompressorLease(int level) : level_(level), c_(Cache().TakeCompressor(level)) {}
  ~CompressorLease() {
    if (c_ != nullptr) Cache().GiveCompressor(level_, c_);
  }
  CompressorLease(const CompressorLease&) = delete;
  CompressorLease& operator=(const CompressorLease&) = delete;
  libdeflate_compressor* get() const { return c_; }

 private:
  int level_;
  libdeflate_compressor* c_;
};

class DecompressorLease {
 public:
  DecompressorLease() : d_(Cache().TakeDecompressor()) {}
  ~DecompressorLease() {
    if (d_ != nullptr) Cache().GiveDecompressor(d_);
  }
  DecompressorLease(const DecompressorLease&) = delete;
  DecompressorLease& operator=(const DecompressorLease&) = delete;
  libdeflate_decompressor* get() const { return d_; }

 private:
  libdeflate_decompressor* d_;
};

// The zlib header of the fastest level (no preset dictionary, 32 KiB window).
constexpr unsigned char kStoredHeader[2] = {0x78, 0x01};

// The stream of stored blocks: header, blocks of at most 65535 bytes, Adler-32.
void WriteStored(std::string_view in, std::string* out) {
  const std::size_t n = in.size();
  const std::size_t blocks = std::max<std::size_t>(1, (n + kStoredBlock - 1) / kStoredBlock);
  std::string s;
  s.reserve(sizeof kStoredHeader + n + 5 * blocks + 4);
  s.append(reinterpret_cast<const char*>(kStoredHeader), sizeof kStoredHeader);
  std::size_t off = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t len = std::min(kStoredBlock, n - off);
    const char head[5] = {static_cast<char>(b + 1 == blocks ? 1 : 0), static_cast<char>(len),
                          static_cast<char>(len >> 8), static_cast<char>(~len),
                          static_cast<char>(~len >> 8)};
    s.append(head, sizeof head);
    s.append(in.data() + off, len);
    off += len;
  }
  const std::uint32_t adler = libdeflate_adler32(1, in.data(), n);
  const char tail[4] = {static_cast<char>(adler >> 24), static_cast<char>(adler >> 16),
                        static_cast<char>(adler >> 8), static_cast<char>(adler)};
  s.append(tail, sizeof tail);
  *out = std::move(s);
}

bool WriteCompressed(std::string_view in, int level, std::string* out) {
  CompressorLease c(level);
  if (c.get() == nullptr) return false;
  std::string s(libdeflate_zlib_compress_bound(c.get(), in.size()), '\0');
  const std::size_t got =
      libdeflate_zlib_compress(c.get(), in.data(), in.size(), s.data(), s.size());
  if (got == 0) return false;
  s.resize(got);
  *out = std::move(s);
  return true;
}

// Bits per byte of the sample's byte frequencies: about 8 for random or already
// compressed bytes, 4 to 6 for text.
double ByteEntropy(const char* p, std::size_t n) {
  std::array<std::uint32_t, 256> counts{};
  for (std::size_t i = 0; i < n; ++i) ++counts[static_cast<unsigned char>(p[i])];
  double sum = 0;
  for (std::uint32_t c : counts) {
    if (c != 0) sum += c * std::log2(static_cast<double>(c));
  }
  return std::log2(static_cast<double>(n)) - sum / static_cast<double>(n);
}

// True when four slices spread over in do not shrink by 1/32 at the fastest level.
// The byte frequencies tell most buffers that shrink at once (text) for the cost of
// counting them; only a sample that looks random is tried.
bool SampleIncompressible(std::string_view in) {
  char sample[kSampleBytes];
  const std::size_t step = (in.size() - kSampleSlice) / (kSampleSlices - 1);
  for (std::size_t i = 0; i < kSampleSlices; ++i) {
    std::copy_n(in.data() + i * step, kSampleSlice, sample + i * kSampleSlice);
  }
  if (ByteEntropy(sample, kSampleBytes) < kFlatEntropy) return false;
  CompressorLease c(1);
  if (c.get() == nullptr) return false;
  char packed[kSampleBytes];
  // libdeflate gives up (0) as soon as the output does not fit the room.
  const std::size_t room = kSampleBytes - kSampleBytes / 32;
  return libdeflate_zlib_compress(c.get(), sample, kSampleBytes, packed, room) == 0;
}

// The output size of a stream made only of stored blocks, read from their headers;
// nullopt for any other stream (libdeflate then judges it as it decompresses).
std::optional<std::size_t> StoredSize(std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  if (n < 2 + 5 + 4 || (p[0] & 0x0F) != 8 || (p[1] & 0x20) != 0) return std::nullopt;
  std::size_t pos = 2, total = 0;
  for (;;) {
    if (pos + 5 > n - 4 || ((p[pos] >> 1) & 3) != 0) return std::nullopt;
    const std::size_t len = p[pos + 1] | (std::size_t{p[pos + 2]} << 8);
    const std::size_t nlen = p[pos + 3] | (std::size_t{p[pos + 4]} << 8);
    if ((len ^ nlen) != 0xFFFF) return std::nullopt;
    const bool last = (p[pos] & 1) != 0;
    pos += 5 + len;
    total += len;
    if (last) break;
  }
  if (pos + 4 != n) return std::nullopt;
  return total;
}

}  // namespace

std::size_t GuessCompressBound(std::size_t len) {
  return static_cast<std::size_t>(compressBound(static_cast<uLong>(len)));
}

bool CompressAtLevel(std::string_view in, int level, std::string* out) {
  if (out == nullptr || level < 0 || level > kMaxLevel) return false;
  if (level == 0) {
    WriteStored(in, out);
    return true;
  }
  return WriteCompressed(in, level, out);
}

bool Compress(std::string_view in, std::string* out) {
  if (out == nullptr) return false;
  if (in.size() >= kSampleFrom && SampleIncompressible(in)) {
    WriteStored(in, out);
    return true;
  }
  return WriteCompressed(in, kPackLevel, out);
}

bool Uncompress(std::string_view in, std::string* out) {
  return Uncompress(in, out, kMaxUncompressed, nullptr);
}

bool Uncompress(std::string_view in, std::string* out, std::size_t max_out, bool* over_limit) {
  if (over_limit != nullptr) *over_limit = false;
  if (out == nullptr || in.empty() || max_out == 0) return false;
  // libdeflate writes into room set aside up front: the exact size for stored blocks,
  // otherwise a guess that grows fourfold up to the cap (at most a third more work
  // than one pass at the cap).
  const std::optional<std::size_t> stored = StoredSize(in);
  if (stored && *stored > max_out) {
    if (over_limit != nullptr) *over_limit = true;
    return false;
  }
  std::size_t room =
      stored ? *stored : std::min(max_out, std::max<std::size_t>(4096, in.size() * 4));
  DecompressorLease d;
  if (d.get() == nullptr) return false;
  for (;;) {
    std::string buf(room, '\0');
    std::size_t used_in = 0, produced = 0;
    const libdeflate_result r = libdeflate_zlib_decompress_ex(
        d.get(), in.data(), in.size(), buf.data(), buf.size(), &used_in, &produced);
    if (r == LIBDEFLATE_SUCCESS) {
      if (used_in != in.size()) return false;  // trailing bytes
      buf.resize(produced);
      *out = std::move(buf);
      return true;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return false;
    if (room >= max_out) {
      if (over_limit != nullptr) *over_limit = true;
      return false;
    }
    room = std::min(max_out, room * 4);
  }
}

}  // namespace portlyn::net
