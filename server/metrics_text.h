// MetricsText: writes the Prometheus text exposition format (version 0.0.4):
// one "# HELP" and "# TYPE" per family, then its samples, label values escaped.
// Names are the caller's constants; label values may be anything (escaped here).
// One writer per scrape, one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace portlyn::server {

class MetricsText {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string>>;

  // type: "counter" or "gauge"; a counter's name ends in "_total".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // A sample of the family begun last.
  void Sample(const Labels& labels, std::int64_t value);
  std::string Take() { return std::move(text_); }

 private:
  std::string name_;
  std::string text_;
};

}  // namespace portlyn::server
