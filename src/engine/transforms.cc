/*
 * Turns plain chunks into packs for the node and back, noting how much each stage changed the size
 * so that callers can count traffic per transform. ToNode and FromNode take one pack through its
 * stages; ToNodePacks and FromNodePacks hand the cipher all their packs in a single call when
 * encryption is on. A compression or decompression that fails shows up as empty data, and the
 * stage's count then covers the whole lost size. Nothing is shared between calls.
 */
#include "engine/transforms.h"

#include "common/crypto.h"
#include "common/net/zlib_codec.h"

namespace portlyn::engine {

std::string CompressPack(std::string_view chunk) {
  std::string out;
  if (chunk.empty() || !net::Compress(chunk, &out)) return {};
  return out;
}

std::string DecompressPack(std::string_view pack, std::size_t max_out, bool* over_limit) {
  // Reset before the early return, so an empty pack never leaves an old true behind.
  if (over_limit != nullptr) *over_limit = false;
  std::string out;
  if (pack.empty() || !net::Uncompress(pack, &out, max_out, over_limit)) return {};
  return out;
}

std::string ToNode(std::string_view chunk, const TransformSettings& s, TransformCounts* counts) {
  std::string data(chunk);
  TransformCounts c;
  if (s.compress) {
    std::string z = CompressPack(data);
    // Signed, so shrinking counts as negative: 1000 bytes packed into 400 give -600.
    c.compress = static_cast<std::int64_t>(z.size()) - static_cast<std::int64_t>(data.size());
    data = std::move(z);
  }
  if (s.encrypt()) {
    std::string e = common::TwoLayerCipher::Encrypt(data, s.key, s.round_constant);
    c.encrypt = static_cast<std::int64_t>(e.size()) - static_cast<std::int64_t>(data.size());
    data = std::move(e);
  }
  if (counts != nullptr) *counts = c;
  return data;
}

void ToNodePacks(std::string_view chunk, std::size_t max_piece, const TransformSettings& s,
                 std::vector<std::string>* packs, std::vector<std::size_t>* pieces,
                 std::vector<TransformCounts>* counts) {
  // max_piece must be above zero, or the loop below would not advance. Without encryption, 300 KiB
  // at a max_piece of 128 KiB gives pieces of 128, 128 and 44 KiB.
  const std::size_t step = s.encrypt() ? common::LanePieceSize(chunk.size(), max_piece) : max_piece;
  std::vector<std::string_view> plain;
  for (std::size_t off = 0; off < chunk.size(); off += step)
    plain.push_back(chunk.substr(off, step));
  const std::size_t n = plain.size();
  packs->assign(n, std::string());
  pieces->resize(n);
  std::vector<TransformCounts> c(n);
  std::vector<std::string> zipped;
  // The cipher's input: views of the chunk itself, or of zipped once compressed. Both must stay in
  // place until EncryptMany returns.
  std::vector<std::string_view> staged = plain;
  if (s.compress) {
    zipped.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      zipped[i] = CompressPack(plain[i]);
      c[i].compress =
          static_cast<std::int64_t>(zipped[i].size()) - static_cast<std::int64_t>(plain[i].size());
      staged[i] = zipped[i];
    }
  }
  if (s.encrypt()) {
    if (!common::TwoLayerCipher::EncryptMany(staged.data(), n, s.key, s.round_constant,
                                             packs->data())) {
      // A failed pass drops every pack of the chunk, so no partial output is sent. The counts
      // below then come out as minus the staged sizes.
      packs->assign(n, std::string());
    }
    for (std::size_t i = 0; i < n; ++i) {
      c[i].encrypt = static_cast<std::int64_t>((*packs)[i].size()) -
                     static_cast<std::int64_t>(staged[i].size());
    }
  } else if (s.compress) {
    // Hands over the compressed buffers without copying; staged is not read after this.
    packs->swap(zipped);
  } else {
    for (std::size_t i = 0; i < n; ++i) (*packs)[i].assign(plain[i]);
  }
  for (std::size_t i = 0; i < n; ++i) (*pieces)[i] = plain[i].size();
  if (counts != nullptr) counts->swap(c);
}

std::string FromNode(std::string_view pack, const TransformSettings& s, TransformCounts* counts) {
  std::string data(pack);
  TransformCounts c;
  if (s.encrypt()) {
    std::string d = common::TwoLayerCipher::Decrypt(data, s.key, s.round_constant);
    // Input minus output here, the reverse of ToNode, so that both directions count wire size
    // minus plain size.
    c.encrypt = static_cast<std::int64_t>(data.size()) - static_cast<std::int64_t>(d.size());
    data = std::move(d);
  }
  if (s.compress) {
    // After a failed decryption the data is empty, which gives an empty result with oversized
    // still false.
    std::string d = DecompressPack(data, kMaxInflatedPack, &c.oversized);
    c.compress = static_cast<std::int64_t>(data.size()) - static_cast<std::int64_t>(d.size());
    data = std::move(d);
  }
  if (counts != nullptr) *counts = c;
  return data;
}

// Unlike in FromNode, counts may not be null: it is written for each pack. plains needs room for n
// strings.
void FromNodePacks(const std::string_view* packs, std::size_t n, const TransformSettings& s,
                   std::string* plains, TransformCounts* counts) {
  if (!s.encrypt()) {
    for (std::size_t i = 0; i < n; ++i) plains[i] = FromNode(packs[i], s, &counts[i]);
    return;
  }
  common::TwoLayerCipher::DecryptMany(packs, n, s.key, s.round_constant, plains);
  for (std::size_t i = 0; i < n; ++i) {
    TransformCounts c;
    c.encrypt =
        static_cast<std::int64_t>(packs[i].size()) - static_cast<std::int64_t>(plains[i].size());
    if (s.compress) {
      // plains[i] holds decrypted but still compressed bytes here. The result goes to d first
      // because the count below needs the old size.
      std::string d = DecompressPack(plains[i], kMaxInflatedPack, &c.oversized);
      c.compress =
          static_cast<std::int64_t>(plains[i].size()) - static_cast<std::int64_t>(d.size());
      plains[i] = std::move(d);
    }
    counts[i] = c;
  }
}

}  // namespace portlyn::engine
