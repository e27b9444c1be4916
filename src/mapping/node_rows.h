// The rows of the node catalogue as the node page lists them: one row per node
// of a protocol read from the service's "back get_server_info" message, the
// latency texts, the four filtered lists, their order, the summary and the price
// texts that picking a line shows in the editor. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_views.h"

namespace portlyn::mapping {

inline constexpr std::string_view kLatencyPending = "获取中";
inline constexpr std::string_view kLatencyFailed = "测试失败";
inline constexpr std::int64_t kFailedSortKey = 99999;
inline constexpr std::string_view kNoLinePrices = "映射线路未选择，或不存在";
inline constexpr std::string_view kPricesPending = "正在获取限速信息";
inline constexpr std::string_view kRemoteHintPrefix = "外网端口填写范围：";
inline constexpr std::string_view kNoLineOfProtocol = "该协议的映射线路不存在";
// The most nodes read from one catalogue: "num" comes from the service.
inline constexpr std::int64_t kMaxCatalogueNodes = 4096;

using app::NodeRow;

using app::kNodeListCount;
using app::NodeListKind;

// What the account's user information says for line selection.
struct LineAccount {
  std::int64_t group_level = 0;
  std::string speed;       // static bandwidth, Mbps
  std::string buffer_num;  // dynamic bandwidth, Mbps
};

// Nodes i = 1.."num" whose "server_" + i exists and whose protocol is the one
// given, in catalogue order, latency "获取中". catalogue: the message, UTF-8 JSON.
std::vector<NodeRow> ParseNodeRows(std::string_view catalogue, app::Protocol protocol);
// The first row named line (nullptr when none).
const NodeRow* FindNode(const std::vector<NodeRow>& rows, std::string_view line);

// money × (1 + surcharge × 0.01) + " 元 / GB" (money without " 元 / GB",
// surcharge without " %").
std::string UnlimitedPrice(std::string_view money, std::string_view fm_price);
// A probe result ("-1" or milliseconds) into the latency text and sort key.
void SetLatency(NodeRow* row, std::string_view probe_result);

bool InList(const NodeRow& row, NodeListKind kind, std::int64_t group_level);
// Stable: equal latencies keep catalogue order.
void SortByLatency(std::vector<NodeRow>* rows);
std::vector<NodeRow> FilterList(const std::vector<NodeRow>& all, NodeListKind kind,
                                std::int64_t group_level);
// "当前协议：TCP，在线节点：3 个，自己可用节点：2 个，无限流量节点：0 个，VIP 节点：1 个"
std::string NodeSummary(app::Protocol protocol, const std::vector<NodeRow>& all,
                        std::int64_t group_level);

// The editor's texts for a chosen line (SelectLine): the two bandwidth options
// and the remote-port hint.
struct LineTexts {
  std::string limited;    // "静态 + 动态模式，10 + 20 Mbps，流量 1.1 元 / GB"
  std::string unlimited;  // "不限速模式，额外收费 100 %，流量 2.2 元 / GB"
  bool unlimited_offered = false;
  bool free_traffic_badge = false;  // "支持无限流量"
  bool vip_badge = false;           // "VIP 专属"
  std::string remote_hint;          // "外网端口填写范围：" + range (domain hint for HTTP)
};
// row null or without a price: both texts "映射线路未选择，或不存在".
LineTexts TextsOfLine(const NodeRow* row, const LineAccount& account, app::Protocol protocol);

}  // namespace portlyn::mapping
