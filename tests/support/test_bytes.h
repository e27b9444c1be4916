// Test payloads and their checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace portlyn::support {

// Half random, half runs of one letter: something for the compressor to work on.
inline std::string TestBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] =
        (i / 4096) % 2 == 0 ? static_cast<char>(gen()) : static_cast<char>('a' + (i / 8192) % 26);
  }
  return s;
}

// FNV-1a over the bytes: enough to compare megabytes in a failure message.
inline std::uint64_t Checksum(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace portlyn::support
