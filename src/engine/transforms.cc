#include "engine/transforms.h"

#include "common/crypto.h"
#include "common/net/socket_kit.h"

namespace portlyn::engine {

std::string CompressPack(std::string_view chunk) {
  std::string out;
  if (chunk.empty() || !net::Compress(chunk, &out)) return {};
  return out;
}

std::string DecompressPack(std::string_view pack, std::size_t max_out, bool* over_limit) {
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

std::string FromNode(std::string_view pack, const TransformSettings& s, TransformCounts* counts) {
  std::string data(pack);
  TransformCounts c;
  if (s.encrypt()) {
    std::string d = common::TwoLayerCipher::Decrypt(data, s.key, s.round_constant);
    c.encrypt = static_cast<std::int64_t>(data.size()) - static_cast<std::int64_t>(d.size());
    data = std::move(d);
  }
  if (s.compress) {
    std::string d = DecompressPack(data, kMaxInflatedPack, &c.oversized);
    c.compress = static_cast<std::int64_t>(data.size()) - static_cast<std::int64_t>(d.size());
    data = std::move(d);
  }
  if (counts != nullptr) *counts = c;
  return data;
}

}  // namespace portlyn::engine
