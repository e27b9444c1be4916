#include "server/payload_codec.h"

#include "common/crypto.h"
#include "server/zlib_chunk.h"

namespace portlyn::server {

std::string PayloadCodec::Encode(std::string_view plain) const {
  std::string data;
  if (compress) {
    if (!DeflateChunk(plain, &data)) return {};
  } else {
    data.assign(plain);
  }
  if (!key.empty()) return common::TwoLayerCipher::Encrypt(data, key, round_constant);
  return data;
}

std::optional<std::string> PayloadCodec::Decode(std::string_view wire) const {
  std::string data;
  if (!key.empty()) {
    data = common::TwoLayerCipher::Decrypt(wire, key, round_constant);
    if (data.empty()) return std::nullopt;
  } else {
    data.assign(wire);
  }
  if (!compress) return data;
  std::string plain;
  if (!InflateChunk(data, kMaxDecodedPack, &plain)) return std::nullopt;
  return plain;
}

}  // namespace portlyn::server
