/*
 * Makes one pass over the UTF-8 bytes, counting characters instead of bytes, and gives up at the
 * first one that is not allowed.
 */
#include "common/mapping_name.h"

#include <cstddef>
#include <cstdint>

namespace portlyn::common {

bool IsMappingName(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return false;
      ++i;
      continue;
    }
    // A Chinese character of the basic block is three bytes: 1110xxxx 10xxxxxx 10xxxxxx.
    if ((c >> 4) != 0xE || i + 3 > s.size()) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    const auto c2 = static_cast<unsigned char>(s[i + 2]);
    if ((c1 >> 6) != 2 || (c2 >> 6) != 2) return false;
    // Bytes E4 B8 80 give 0x4000 + 0xE00 + 0 = 0x4E00, the lowest code point accepted.
    const std::uint32_t cp = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
    if (cp < 0x4E00 || cp > 0x9FA5) return false;
    i += 3;
  }
  // Two Chinese characters are six bytes but count as 2; an empty name counts 0 and fails.
  return count >= 2 && count <= 32;
}

}  // namespace portlyn::common
