// Payload transforms of visitor packs between the client and the node: zlib
// compression and the two-layer cipher, each pack on its own. Towards the node:
// compress, then encrypt; from the node: decrypt, then decompress. Pure functions,
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto.h"

namespace portlyn::engine {

// The transforms of one engine instance, fixed at its start.
struct TransformSettings {
  bool compress = false;
  std::string key;  // cipher key bytes; empty = no encryption
  std::uint32_t round_constant = common::kOuterRoundConstant;  // the service's
  bool encrypt() const { return !key.empty(); }
  bool any() const { return compress || !key.empty(); }
};

// What a pack's stages changed: wire size minus plain size, per stage.
struct TransformCounts {
  std::int64_t compress = 0;
  std::int64_t encrypt = 0;
};

// zlib stream of the chunk (empty for an empty chunk; empty as well when zlib fails,
// which only happens when memory runs out).
std::string CompressPack(std::string_view chunk);
// The bytes of one whole zlib stream; empty for an empty or invalid pack.
std::string DecompressPack(std::string_view pack);

// Local service -> node. counts gets (compressed - plain) and (encrypted - compressed).
std::string ToNode(std::string_view chunk, const TransformSettings& s, TransformCounts* counts);
// Node -> local service. counts gets (pack - decrypted) and (decrypted - plain).
// A pack that fails a stage gives empty data.
std::string FromNode(std::string_view pack, const TransformSettings& s, TransformCounts* counts);

}  // namespace portlyn::engine
