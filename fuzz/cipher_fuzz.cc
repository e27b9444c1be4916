// Arbitrary bytes as cipher text must decrypt to empty or to something, never crash;
// as plain text they must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace portlyn::common;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view key = "fuzzing key 16by";
  TwoLayerCipher::Decrypt(bytes, key);
  TeaDecrypt(bytes, key);
  // The first 16 bytes as the key, the rest as cipher text.
  if (size >= 16) TwoLayerCipher::Decrypt(bytes.substr(16), bytes.substr(0, 16));
  if (TwoLayerCipher::Decrypt(TwoLayerCipher::Encrypt(bytes, key), key) != bytes) std::abort();
  return 0;
}
