// The views of the service panels: notices and activity texts, check-in, the
// shop (balance, products, histories, the pending top-up with its countdown, the
// pending purchase, the refund offer) and the traffic history. Values, copied
// out by control::ServicePanels; announced as ViewId::kPanels.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace portlyn::app {

inline constexpr std::string_view kAskPendingTopUp = "当前有笔充值订单未支付，确定要重复下单吗？";
inline constexpr std::string_view kAmountPlaceholder = "在此输入充值金额";
inline constexpr std::string_view kAlipayFileName = "alipay.html";

// One entry of a list text or of an indexed list: member -> value.
using PanelRow = std::map<std::string, std::string>;

struct NoticeEntry {
  std::string id;
  std::string title;
  std::string text;
  std::string time;
};

struct PanelsView {
  std::uint64_t changes = 0;  // every update counts one

  std::vector<NoticeEntry> notices;
  std::vector<std::string> activity_texts;  // check_in_txt1, check_in_txt2, real_name_auth_txt1
  bool check_in_enabled = true;

  std::string balance_caption;  // "12.34 元"
  std::string total_caption;    // "累计充值 … 元，获得能量星 … 点"
  PanelRow shop_limits;         // money_scale, star_scale, min_money, max_money
  std::vector<PanelRow>
      products;  // pid, pname, pmoney, pnum, pstatus, prefund, ptxt, tid, plimited
  std::string products_caption = "获取商品列表";
  std::vector<PanelRow> pay_history;
  std::vector<PanelRow> shop_history;

  // The pending top-up.
  std::string pay_id;
  std::int64_t pay_seconds_left = 0;  // the one-second countdown
  std::string pay_text;               // "订单号 …，实付金额 … 元，…"
  std::string alipay_path;            // the written payment page
  std::string wx_qrcode;              // the text to draw as a QR picture
  std::string amount_field = std::string(kAmountPlaceholder);
  std::uint64_t payments_completed = 0;

  // The pending purchase and its outcome.
  std::string oid;
  PanelRow order;  // pname, method, price, is_refund, amount, timeout, pl_star_cost
  std::string order_outcome;

  // The refund offer.
  std::string refund_oid;
  PanelRow refund;  // pname, method, price, amount, refund_amount

  // The traffic history of one day.
  std::vector<PanelRow> flow;
  std::string flow_message;
  std::int64_t flow_bytes = 0;
  std::int64_t flow_seconds = 0;
};

}  // namespace portlyn::app
