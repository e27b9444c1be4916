// The receive buffer on arbitrary bytes arriving in arbitrary read sizes: packed
// connections give whole packs within the body maximum or a bad header, and never
// more bytes than arrived; plain connections give back exactly what arrived.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/net/pack_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using portlyn::net::PackReader;
  if (size < 2) return 0;
  const bool packed = (data[0] & 1) != 0;
  const std::size_t max_body = 1 + (data[1] % 64) * 1024;  // up to 63 KiB + 1
  std::size_t pos = 2;
  PackReader reader(packed, max_body);
  std::size_t taken = 0;
  std::string plain;
  std::uint8_t step = 1;
  while (pos < size) {
    PackReader::Room room = reader.PrepareRead();
    if (room.size == 0) std::abort();
    // Read sizes vary with the input so packs straddle reads in every way.
    step = static_cast<std::uint8_t>(step * 31 + data[pos]);
    std::size_t n = std::min<std::size_t>({room.size, size - pos, std::size_t(step) + 1});
    std::memcpy(room.data, data + pos, n);
    reader.Commit(n);
    pos += n;
    if (packed) {
      const std::uint8_t* body = nullptr;
      std::size_t len = 0;
      for (;;) {
        PackReader::Next next = reader.NextPack(&body, &len);
        if (next == PackReader::Next::kBadHeader) return 0;  // the connection closes here
        if (next == PackReader::Next::kNeedMore) break;
        if (len > max_body) std::abort();
        taken += 4 + len;
        if (len > 0 && body == nullptr) std::abort();
        if (len > 0) {
          volatile std::uint8_t edges = body[0] ^ body[len - 1];  // both ends are readable
          (void)edges;
        }
      }
      if (taken + reader.buffered() != pos - 2) std::abort();
    } else {
      const std::uint8_t* bytes = nullptr;
      std::size_t len = 0;
      if (reader.TakeAll(&bytes, &len)) plain.append(reinterpret_cast<const char*>(bytes), len);
      if (plain.size() != pos - 2 || std::memcmp(plain.data(), data + 2, plain.size()) != 0) {
        std::abort();
      }
    }
    if ((step & 7) == 0) reader.ReleaseIfEmpty();
  }
  return 0;
}
