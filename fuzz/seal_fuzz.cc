// Arbitrary key texts and DER for the sealing, arbitrary sealed texts for the opening.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/rsa_der.h"

namespace {

const std::string& PrivatePem() {
  static const std::string pem = [] {
    std::string pub, priv;
    portlyn::common::GenerateRsaKeyPair(2048, &pub, &priv);
    return priv;
  }();
  return pem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace portlyn::common;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ReadRsaPublicKeyDer(bytes);
  SealWithPublicKey("channel key", bytes);
  SealWithPublicKey("channel key", Base64Encode(bytes));  // as a bare body of DER
  OpenWithPrivateKey(bytes, PrivatePem());
  return 0;
}
