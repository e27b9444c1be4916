// Base64, MD5 and hexadecimal helpers and the process-wide random source.
#include "common/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "common/lcg.h"
#include "common/text_codec.h"
#include "common/thread_annotations.h"

namespace portlyn::common {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

constexpr std::array<signed char, 256> MakeBase64Values() {
  std::array<signed char, 256> values{};
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
  }
  return values;
}
constexpr std::array<signed char, 256> kBase64Values = MakeBase64Values();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToHex(const unsigned char* bytes, std::size_t n, const char* digits) {
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

bool Md5(std::string_view bytes, unsigned char (&digest)[16]) {
  unsigned int len = 0;
  return EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

// The linear congruential source shared by the whole process.
class LcgSource {
 public:
  LcgSource() : state_(static_cast<std::int32_t>(Seed())) {}

  int Next(int lo, int hi) {
    std::int32_t state;
    {
      MutexLock lock(mu_);
      state_ = LcgStep(state_);
      state = state_;
    }
    return LcgMap(state, lo, hi);
  }

 private:
  static std::uint32_t Seed() {
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return static_cast<std::uint32_t>(now) + static_cast<std::uint32_t>(now >> 32) +
           static_cast<std::uint32_t>(thread) + static_cast<std::uint32_t>(thread >> 32);
  }

  Mutex mu_;
  std::int32_t state_ GUARDED_BY(mu_);
};

LcgSource& Source() {
  static LcgSource source;
  return source;
}

// Uniform draws from the cryptographic source, for texts that become keys.
class SecureDraws {
 public:
  // A number in 0..count-1 (count <= 256) without modulo bias; -1 when the source fails.
  int Below(int count) {
    const int limit = 256 - 256 % count;
    for (;;) {
      if (next_ == buf_.size()) {
        if (RAND_bytes(buf_.data(), static_cast<int>(buf_.size())) != 1) return -1;
        next_ = 0;
      }
      const int b = buf_[next_++];
      if (b < limit) return b % count;
    }
  }

 private:
  std::array<unsigned char, 64> buf_{};
  std::size_t next_ = buf_.size();
};

}  // namespace

// Computed in double precision on purpose: the sequence is part of the system's
// behaviour (|next| < 2^62, so the truncation to 64 bits cannot overflow).
std::int32_t LcgStep(std::int32_t state) {
  const double next = static_cast<double>(state) * 1103515245.0 + 12345.0;
  const auto wide = static_cast<std::int64_t>(next);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(wide & 0xFFFFFFFF));
}

int LcgMap(std::int32_t state, int lo, int hi) {
  if (hi <= lo) return lo;
  const std::int64_t span = static_cast<std::int64_t>(hi) - lo + 1;
  const double scaled =
      (static_cast<double>(state) + 2147483648.0) / 4294967295.0 * static_cast<double>(span);
  // The topmost state maps exactly onto hi + 1; keep the promise of lo..hi.
  return static_cast<int>(std::min<std::int64_t>(lo + static_cast<std::int64_t>(scaled), hi));
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    const std::uint32_t v =
        (std::uint32_t{p[i]} << 16) | (rest == 2 ? std::uint32_t{p[i + 1]} << 8 : 0);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text, bool trim) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t group = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ') continue;
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    const int v = kBase64Values[static_cast<unsigned char>(c)];
    if (v < 0) break;  // decoding ends at the first character outside the alphabet
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8);
      out += static_cast<char>(group);
      group = 0;
      count = 0;
    }
  }
  // A short last group yields only the bytes its characters fill.
  if (count == 2) {
    out += static_cast<char>(group >> 4);
  } else if (count == 3) {
    out += static_cast<char>(group >> 10);
    out += static_cast<char>(group >> 2);
  }
  if (trim) {
    while (!out.empty() && out.back() == '\0') out.pop_back();
  }
  return out;
}

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[16];
  return Md5(bytes, digest) ? ToHex(digest, sizeof digest, kHexLower) : std::string();
}

std::string Md5Text(std::string_view text, bool utf8, bool lower, bool middle) {
  unsigned char digest[16];
  const bool ok = utf8 ? Md5(text, digest) : Md5(Utf8ToGbk(text), digest);
  if (!ok) return {};
  std::string hex = ToHex(digest, sizeof digest, lower ? kHexLower : kHexUpper);
  return middle ? hex.substr(8, 16) : hex;
}

std::string HexToBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  int high = -1;
  for (const char c : text) {
    const int v = HexValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>((high << 4) | v);
      high = -1;
    }
  }
  return out;
}

std::string BytesToHex(std::string_view bytes) {
  return ToHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), kHexLower);
}

std::string SecureRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  constexpr std::size_t kStep = 1 << 20;
  for (std::size_t off = 0; off < n; off += kStep) {
    const std::size_t len = std::min(kStep, n - off);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()) + off, static_cast<int>(len)) !=
        1) {
      return {};
    }
  }
  return out;
}

int RandomInt(int lo, int hi) { return Source().Next(lo, hi); }

// The texts made here become session keys, so the characters come from the
// cryptographic source; the classes keep their shape: one of digit, upper-case or
// lower-case letter with equal odds, then a character of that class.
std::string RandomText(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  SecureDraws draws;
  for (int i = 0; i < n; ++i) {
    int c = draws.Below(3);
    int code = -1;
    if (c == 0) code = draws.Below(10);
    if (c > 0) code = draws.Below(26);
    if (c < 0 || code < 0) {
      // Only when the cryptographic source fails: fall back to the shared source.
      c = RandomInt(1, 3) - 1;
      code = c == 0 ? RandomInt(0, 9) : RandomInt(0, 25);
    }
    out += static_cast<char>((c == 0 ? '0' : c == 1 ? 'A' : 'a') + code);
  }
  return out;
}

}  // namespace portlyn::common
