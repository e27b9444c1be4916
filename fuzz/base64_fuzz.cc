// Base64 and hexadecimal decoding of arbitrary text, and their round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace portlyn::common;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Base64Decode(bytes, false);
  Base64Decode(bytes, true);
  HexToBytes(bytes);
  if (Base64Decode(Base64Encode(bytes)) != bytes) std::abort();
  if (HexToBytes(BytesToHex(bytes)) != bytes) std::abort();
  return 0;
}
