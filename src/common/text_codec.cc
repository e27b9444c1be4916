#include "common/text_codec.h"

#include <errno.h>
#include <iconv.h>

#include <cstddef>
#include <cstdint>

namespace portlyn::common {
namespace {

// One converter per thread and direction: opening a converter costs far more than a
// short conversion, and an iconv_t must not be shared between threads.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

bool IsAscii(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    __builtin_memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i) {
    if (p[i] & 0x80) return false;
  }
  return true;
}

// Bytes of the UTF-8 character starting with lead (1 for a byte that cannot start one).
std::size_t Utf8SequenceLength(unsigned char lead, std::size_t available) {
  std::size_t len = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  }
  return len <= available ? len : available;
}

// Skips a character the target cannot hold (or a malformed sequence) and writes "?".
using SkipRule = std::size_t (*)(const char* in, std::size_t left);

std::size_t SkipUtf8(const char* in, std::size_t left) {
  std::size_t len = Utf8SequenceLength(static_cast<unsigned char>(in[0]), left);
  // A malformed sequence: skip only the lead byte when a continuation byte is wrong.
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(in[i]) & 0xC0) != 0x80) return i;
  }
  return len;
}

std::size_t SkipOneByte(const char*, std::size_t) { return 1; }

std::string Convert(const Converter& conv, std::string_view input, SkipRule skip) {
  std::string out;
  if (!conv.ok()) {
    out.reserve(input.size());
    for (unsigned char c : input) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
  }
  iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);  // fresh shift state
  out.resize(input.size() + input.size() / 2 + 16);
  char* in = const_cast<char*>(input.data());
  std::size_t in_left = input.size();
  std::size_t used = 0;
  while (in_left > 0) {
    char* dst = out.data() + used;
    std::size_t out_left = out.size() - used;
    std::size_t rc = iconv(conv.get(), &in, &in_left, &dst, &out_left);
    used = out.size() - out_left;
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ (not representable / malformed) or EINVAL (cut off at the end).
    if (used == out.size()) out.resize(out.size() * 2);
    out[used++] = '?';
    std::size_t n = skip(in, in_left);
    in += n;
    in_left -= n;
    iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(used);
  return out;
}

}  // namespace

std::string Utf8ToGbk(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  thread_local const Converter conv("GBK", "UTF-8");
  return Convert(conv, utf8, SkipUtf8);
}

std::string GbkToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) return std::string(gbk);
  thread_local const Converter conv("UTF-8", "GBK");
  return Convert(conv, gbk, SkipOneByte);
}

std::size_t GbkLength(std::string_view utf8) {
  if (IsAscii(utf8)) return utf8.size();
  return Utf8ToGbk(utf8).size();
}

}  // namespace portlyn::common
