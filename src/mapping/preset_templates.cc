/*
 * Splits the service's text into lines and each line into fields, both as views into the caller's
 * text, copies accepted lines into rows while counting them per protocol, then sorts the rows.
 */
#include "mapping/preset_templates.h"

#include <algorithm>
#include <optional>

namespace portlyn::mapping {
namespace {

// Gives one part more than there are separators, empty ones included: "a||b" split at "|" gives
// "a", "" and "b".
std::vector<std::string_view> SplitAt(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

}  // namespace

TemplateList ParseTemplates(std::string_view text) {
  TemplateList list;
  // Splitting an empty text would still give one empty line, and the summary would count 1; this
  // case makes it 0.
  const std::vector<std::string_view> lines =
      text.empty() ? std::vector<std::string_view>{} : SplitAt(text, "\r\n");
  int counts[3] = {0, 0, 0};
  for (std::string_view line : lines) {
    const std::vector<std::string_view> f = SplitAt(line, "|");
    const std::optional<app::Protocol> protocol =
        f.size() == 5 ? app::ParseProtocol(f[1]) : std::nullopt;
    if (!protocol) continue;
    TemplateRow row{std::string(f[0]), *protocol, std::string(f[2]), std::string(f[3]),
                    std::string(f[4])};
    ++counts[app::ProtocolIndex(row.protocol)];
    list.rows.push_back(std::move(row));
  }
  // Stable, so templates of one protocol keep the order the service sent them in.
  std::stable_sort(list.rows.begin(), list.rows.end(),
                   [](const TemplateRow& a, const TemplateRow& b) {
                     return app::ProtocolIndex(a.protocol) < app::ProtocolIndex(b.protocol);
                   });
  list.summary = "模板数量：" + std::to_string(lines.size()) + " 个，TCP：" +
                 std::to_string(counts[0]) + " 个，UDP：" + std::to_string(counts[1]) +
                 " 个，HTTP：" + std::to_string(counts[2]) + " 个";
  return list;
}

}  // namespace portlyn::mapping
