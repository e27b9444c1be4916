// Payload transforms of visitor packs between the client and the node: zlib
// compression and the two-layer cipher, each pack on its own. Towards the node:
// compress, then encrypt; from the node: decrypt, then decompress. Pure functions,
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  bool oversized = false;  // a pack from the node that inflates past the cap
};

// What one pack from the node may inflate to: a node sends one read of its visitor
// per pack, never more than a pack's body, so four bodies leave a wide margin.
inline constexpr std::size_t kMaxInflatedPack = 1u << 20;

// zlib stream of the chunk (empty for an empty chunk; empty as well when zlib fails,
// which only happens when memory runs out).
std::string CompressPack(std::string_view chunk);
// The bytes of one whole zlib stream; empty for an empty or invalid pack, and for
// one that inflates past max_out (*over_limit, when given, then reads true).
std::string DecompressPack(std::string_view pack, std::size_t max_out = kMaxInflatedPack,
                           bool* over_limit = nullptr);

// Local service -> node. counts gets (compressed - plain) and (encrypted - compressed).
std::string ToNode(std::string_view chunk, const TransformSettings& s, TransformCounts* counts);
// Local service -> node for a whole chunk read from the local service: the chunk is
// cut into packs of at most max_piece plain bytes (with encryption on, into as many
// packs as the cipher runs side by side, so that one pass encrypts them all) and each
// is transformed as ToNode does. pieces gets the plain size of each pack, counts
// (when given) each pack's counts.
void ToNodePacks(std::string_view chunk, std::size_t max_piece, const TransformSettings& s,
                 std::vector<std::string>* packs, std::vector<std::size_t>* pieces,
                 std::vector<TransformCounts>* counts);
// Node -> local service. counts gets (pack - decrypted) and (decrypted - plain).
// A pack that fails a stage gives empty data; one that would inflate past
// kMaxInflatedPack gives empty data and counts->oversized.
std::string FromNode(std::string_view pack, const TransformSettings& s, TransformCounts* counts);
// FromNode for n packs at once, decrypted side by side: plains[i] and counts[i] are
// what FromNode gives for packs[i].
void FromNodePacks(const std::string_view* packs, std::size_t n, const TransformSettings& s,
                   std::string* plains, TransformCounts* counts);

}  // namespace portlyn::engine
