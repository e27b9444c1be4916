// PayloadCodec: the per-instance transforms of visitor payload between node and
// client. Towards the client: compress, then encrypt; from the client: decrypt,
// then decompress (the client does the mirror image). Immutable; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"

namespace portlyn::server {

// A decoded pack may hold at most this much: a client transforms at most 128 KiB
// at a time; twice that leaves a margin and keeps a small compressed pack from
// claiming much memory.
inline constexpr std::size_t kMaxDecodedPack = 256u << 10;

struct PayloadCodec {
  bool compress = false;
  std::string key;  // empty = no encryption; otherwise at least 16 bytes
  std::uint32_t round_constant = common::kOuterRoundConstant;

  bool active() const { return compress || !key.empty(); }
  // Empty on failure (only when memory runs out or the key is too short).
  std::string Encode(std::string_view plain) const;
  // plain cut into packs of at most max_piece bytes, each encoded as Encode does;
  // with encryption, into as many packs as the cipher runs side by side, encrypted
  // in one pass. A pack that failed is empty.
  std::vector<std::string> EncodeChunk(std::string_view plain, std::size_t max_piece) const;
  // nullopt when the pack does not decrypt or decompress.
  std::optional<std::string> Decode(std::string_view wire) const;
};

}  // namespace portlyn::server
