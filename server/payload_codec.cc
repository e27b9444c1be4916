/*
 * Encodes payload by compressing and then encrypting, either step being optional, and decodes in
 * the reverse order. Compression comes first because encrypted bytes hardly shrink. EncodeChunk
 * does the same to a longer text cut into pieces, handing them to the cipher together when there
 * is a key.
 */
#include "server/payload_codec.h"

#include "common/crypto.h"
#include "common/net/zlib_codec.h"

namespace portlyn::server {

std::string PayloadCodec::Encode(std::string_view plain) const {
  std::string data;
  if (compress && !plain.empty()) {
    if (!net::Compress(plain, &data)) return {};
  } else if (!compress) {
    data.assign(plain);
  }
  if (!key.empty()) return common::TwoLayerCipher::Encrypt(data, key, round_constant);
  return data;
}

std::vector<std::string> PayloadCodec::EncodeChunk(std::string_view plain,
                                                   std::size_t max_piece) const {
  const std::size_t step = key.empty() ? max_piece : common::LanePieceSize(plain.size(), max_piece);
  std::vector<std::string_view> pieces;
  for (std::size_t off = 0; off < plain.size(); off += step)
    pieces.push_back(plain.substr(off, step));
  std::vector<std::string> packs(pieces.size());
  // Without a key the pieces fail independently; with one, a failure in either step empties every
  // pack.
  if (key.empty()) {
    for (std::size_t i = 0; i < pieces.size(); ++i) packs[i] = Encode(pieces[i]);
    return packs;
  }
  std::vector<std::string> zipped;
  if (compress) {
    // Sized once, before views into it are taken: growing it later would move the strings they
    // point at.
    zipped.resize(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (!net::Compress(pieces[i], &zipped[i])) return std::vector<std::string>(pieces.size());
      pieces[i] = zipped[i];
    }
  }
  if (!common::TwoLayerCipher::EncryptMany(pieces.data(), pieces.size(), key, round_constant,
                                           packs.data())) {
    return std::vector<std::string>(pieces.size());
  }
  return packs;
}

std::optional<std::string> PayloadCodec::Decode(std::string_view wire) const {
  std::string data;
  if (!key.empty()) {
    data = common::TwoLayerCipher::Decrypt(wire, key, round_constant);
    if (data.empty()) return std::nullopt;
  } else {
    data.assign(wire);
  }
  // Empty data gets here only without a key and passes as a valid empty pack, since Encode skips
  // the compressor for empty input.
  if (!compress || data.empty()) return data;
  std::string plain;
  if (!net::Uncompress(data, &plain, kMaxDecodedPack, nullptr)) return std::nullopt;
  return plain;
}

}  // namespace portlyn::server
