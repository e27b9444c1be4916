#include "mapping/option_text.h"

#include "common/crypto.h"

namespace portlyn::mapping {
namespace {

void RemoveAll(std::string* text, std::string_view word) {
  if (word.empty()) return;
  for (std::size_t at = text->find(word); at != std::string::npos; at = text->find(word, at)) {
    text->erase(at, word.size());
  }
}

bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

std::string TrimTrailingBlanks(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string(text.substr(0, end));
}

std::string BuildOptionText(const MappingOptions& options) {
  std::string text;
  if (options.black) text += "black_";
  if (options.white) text += "white_";
  if (options.compress) text += "compress_";
  if (options.encrypt) text += "encrypt_";
  if (!options.auto_start) text += "autoStart_";
  text += TrimTrailingBlanks(options.advanced);
  return text;
}

MappingOptions ReadOptionText(std::string_view text) {
  MappingOptions options;
  options.black = Contains(text, "black");
  options.white = Contains(text, "white");
  options.compress = Contains(text, "compress");
  options.encrypt = Contains(text, "encrypt");
  options.auto_start = !Contains(text, "autoStart");
  if (!options.black && !options.white) options.black = true;
  std::string advanced(text);
  for (std::string_view word : {"black", "white", "compress", "encrypt", "autoStart"}) {
    RemoveAll(&advanced, word);
  }
  RemoveAll(&advanced, "_");
  options.advanced = std::move(advanced);
  return options;
}

std::string ApplyBandwidthMode(std::string_view advanced, bool unlimited) {
  std::string text(advanced);
  RemoveAll(&text, "-fm=1");
  if (!unlimited) return text;
  text = TrimTrailingBlanks(text);
  return text.empty() ? std::string("-fm=1") : text + " -fm=1";
}

ChangeFingerprints Fingerprint(const control::MappingRecord& r) {
  return ChangeFingerprints{
      common::Md5Hex(r.nat_name),
      common::Md5Hex(r.n_ip + r.n_port + r.w_port + std::string(app::ProtocolText(r.protocol)) +
                     r.server + r.setting + r.domain)};
}

}  // namespace portlyn::mapping
