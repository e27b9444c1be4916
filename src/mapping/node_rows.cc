#include "mapping/node_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/json_doc.h"
#include "common/keyed_store.h"

namespace portlyn::mapping {
namespace {

constexpr std::string_view kPriceUnit = " 元 / GB";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The leading number of a text such as "1.1 元 / GB" or "100 %"; 0 when none.
double LeadingNumber(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '.' || (digits.empty() && (c == '-' || c == '+'))) {
      digits += c;
    } else if (c == ' ' && digits.empty()) {
      continue;
    } else {
      break;
    }
  }
  if (digits.empty()) return 0;
  double value = 0;
  if (std::sscanf(digits.c_str(), "%lf", &value) != 1 || !std::isfinite(value)) return 0;
  return value;
}

// A price as people write it: at most four decimals, without trailing zeros.
std::string NumberText(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", value);
  std::string text = buffer;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text == "-0") text = "0";
  return text;
}

}  // namespace

std::vector<NodeRow> ParseNodeRows(std::string_view catalogue, app::Protocol protocol) {
  std::vector<NodeRow> rows;
  common::JsonDoc doc;
  if (!doc.Parse(catalogue)) return rows;
  const std::int64_t count = std::min(common::TextToInt(doc.GetText("num")), kMaxCatalogueNodes);
  for (std::int64_t i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    if (!doc.Has("server_" + n) || app::ParseProtocol(doc.GetText("protocol_" + n)) != protocol) {
      continue;
    }
    NodeRow row;
    row.name = doc.GetText("server_" + n);
    row.latency = std::string(kLatencyPending);
    row.open_port = doc.GetText("open_port_" + n);
    row.natnum = doc.GetText("natnum_" + n);
    row.money = doc.GetText("money_" + n);
    row.resources = doc.GetText("resources_" + n);
    row.star = doc.GetText("star_" + n);
    row.mbps = doc.GetText("mbps_" + n);
    row.buffer = doc.GetText("buffer_" + n);
    row.ip = doc.GetText("ip_" + n);
    row.port = doc.GetText("port_" + n);
    row.fm_price = doc.GetText("fm_price_" + n);
    row.flow_star = doc.GetText("flow_star_" + n);
    row.unlimited_price = UnlimitedPrice(row.money, row.fm_price);
    row.domain_hint = doc.GetText("domaintxt_" + n);
    row.protocol = protocol;
    rows.push_back(std::move(row));
  }
  return rows;
}

const NodeRow* FindNode(const std::vector<NodeRow>& rows, std::string_view line) {
  if (line.empty()) return nullptr;
  for (const NodeRow& row : rows) {
    if (row.name == line) return &row;
  }
  return nullptr;
}

std::string UnlimitedPrice(std::string_view money, std::string_view fm_price) {
  const double price = LeadingNumber(money) * (1 + LeadingNumber(fm_price) * 0.01);
  return NumberText(price) + std::string(kPriceUnit);
}

void SetLatency(NodeRow* row, std::string_view probe_result) {
  const std::int64_t ms = common::TextToInt(probe_result);
  if (probe_result.empty() || probe_result == "-1" || ms < 0) {
    row->latency = std::string(kLatencyFailed);
    row->sort_key = kFailedSortKey;
    return;
  }
  row->latency = std::to_string(ms) + " ms";
  row->sort_key = ms;
}

bool InList(const NodeRow& row, NodeListKind kind, std::int64_t group_level) {
  switch (kind) {
    case NodeListKind::kAll:
      return true;
    case NodeListKind::kOwn:
      return common::TextToInt(row.star) <= group_level;
    case NodeListKind::kFreeTraffic:
      return !row.flow_star.empty();
    case NodeListKind::kVip:
      return common::TextToInt(row.star) > 1;
  }
  return false;
}

void SortByLatency(std::vector<NodeRow>* rows) {
  std::stable_sort(rows->begin(), rows->end(),
                   [](const NodeRow& a, const NodeRow& b) { return a.sort_key < b.sort_key; });
}

std::vector<NodeRow> FilterList(const std::vector<NodeRow>& all, NodeListKind kind,
                                std::int64_t group_level) {
  std::vector<NodeRow> rows;
  for (const NodeRow& row : all) {
    if (InList(row, kind, group_level)) rows.push_back(row);
  }
  SortByLatency(&rows);
  return rows;
}

std::string NodeSummary(app::Protocol protocol, const std::vector<NodeRow>& all,
                        std::int64_t group_level) {
  int own = 0;
  int free_traffic = 0;
  int vip = 0;
  for (const NodeRow& row : all) {
    own += InList(row, NodeListKind::kOwn, group_level) ? 1 : 0;
    free_traffic += InList(row, NodeListKind::kFreeTraffic, group_level) ? 1 : 0;
    vip += InList(row, NodeListKind::kVip, group_level) ? 1 : 0;
  }
  return "当前协议：" + std::string(app::ProtocolText(protocol)) + "，在线节点：" +
         std::to_string(all.size()) + " 个，自己可用节点：" + std::to_string(own) +
         " 个，无限流量节点：" + std::to_string(free_traffic) + " 个，VIP 节点：" +
         std::to_string(vip) + " 个";
}

LineTexts TextsOfLine(const NodeRow* row, const LineAccount& account, app::Protocol protocol) {
  LineTexts texts;
  if (row == nullptr) {
    texts.limited = texts.unlimited = std::string(kNoLinePrices);
    texts.remote_hint = std::string(kNoLineOfProtocol);
    return texts;
  }
  texts.free_traffic_badge = !row->flow_star.empty();
  texts.vip_badge = common::TextToInt(row->star) > 1;
  texts.remote_hint = std::string(kRemoteHintPrefix) +
                      (protocol == app::Protocol::kHttp ? row->domain_hint : row->open_port);
  if (row->money.empty()) {
    texts.limited = texts.unlimited = std::string(kNoLinePrices);
    return texts;
  }
  std::string money = row->money;
  // Levels compare as numbers: level 10 reaches a free-traffic level of 9.
  if (!row->flow_star.empty() && account.group_level >= common::TextToInt(row->flow_star)) {
    money = "0" + std::string(kPriceUnit);
  }
  texts.limited =
      "静态 + 动态模式，" + account.speed + " + " + account.buffer_num + " Mbps，流量 " + money;
  if (Contains(row->fm_price, "%")) {
    texts.unlimited_offered = true;
    texts.unlimited =
        "不限速模式，额外收费 " + row->fm_price + "，流量 " + UnlimitedPrice(money, row->fm_price);
  }
  return texts;
}

}  // namespace portlyn::mapping
