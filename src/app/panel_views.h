// The views of the service panels: notices and activity texts, check-in, the
// shop (balance, products, histories, the pending top-up with its countdown, the
// pending purchase, the refund offer), the traffic history, identity
// verification with its reward and texts, the membership card and invitations. Values, copied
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
inline constexpr std::string_view kAskFaceDone = "是否确认支付宝上已经完成人脸验证？";
inline constexpr std::string_view kAskFaceCancel =
    "是否确认取消人脸验证？取消后不会返还实名认证次数！";
inline constexpr std::string_view kAskWithdraw = "是否确认提现到软件消费金，本次提现无需手续费";
inline constexpr std::string_view kInviteBindPlaceholder = "在此输入他人邀请码";
inline constexpr std::string_view kFailed = "获取失败";

// The invitation panel's requests that take nothing but the button.
enum class InviteCall {
  kApplyId,       // "申请开通"
  kSeeReward,     // the reward split, asked back as a two-button box
  kInfo,          // the six figures
  kLogs,          // the promotion records
  kWithdrawLogs,  // the withdrawal records
  kRule,
  kWithdrawInfo,  // the withdrawal totals
};

struct AuthText {
  std::string title;  // the text between "【" and "】"
  std::string text;
};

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
  std::uint64_t flow_replies = 0;

  // The "msg" of the last reply of the identity, card and invitation panels.
  std::string member_msg;
  std::uint64_t member_replies = 0;

  // Identity verification.
  bool verified = false;
  std::string verify_result;     // the last "back real_name_auth" result ("ok", "wait", ...)
  std::string verify_name_line;  // "恭喜…，你的实名认证已通过"
  std::string verify_id_line;    // "身份证号：…，认证渠道：…"
  std::string face_id;           // the face check in progress
  std::string face_text;    // "姓名：…，身份证号码：…，验证过期时间：…"
  std::string face_qrcode;  // drawn as a QR picture
  std::string reward_caption = "立即领取";
  std::vector<AuthText> auth_texts;
  std::uint64_t auth_text_replies = 0;

  // The membership card.
  std::string card_caption = "开启会员卡";
  std::string card_start_time;
  std::string card_hours;
  std::vector<PanelRow> card_logs;  // start_time, end_time, hours
  std::string card_log_caption = "刷新";

  // Invitations.
  std::string invite_code;  // from the user information
  std::string invite_apply_caption = "申请开通";
  std::string invite_id_text;       // "正在生成 ID" once applied
  std::string invite_reward_offer;  // the question the two-button box asks
  std::string invite_change_caption = "随机更换";
  std::string invite_reward;
  std::string invite_bind_caption = "提交申请";
  std::string invite_bind_field = std::string(kInviteBindPlaceholder);
  std::string invite_bound_user;
  std::string invite_bound_reward;
  std::vector<std::string> invite_figures;  // "1" … "6"
  std::vector<PanelRow> invite_logs;        // invite_time, invite_uid, msg, my_reward
  std::string invite_logs_note;
  std::vector<PanelRow> withdraw_logs;  // out_time, out_money, out_method, status
  std::string withdraw_logs_note;
  std::vector<PanelRow> ranking;  // uid, invite_success_count
  std::string ranking_note;
  std::string my_rank;
  std::string invite_rule;
  std::vector<std::string> withdraw_totals;  // out_money, app_money, zfb_money
};

}  // namespace portlyn::app
