/*
 * Answers the panel requests of a client's account: notices, daily check-in, top-ups, purchases,
 * refunds and traffic history. Handle finds the message type in kRoutes and calls that method, or
 * passes the message on to members_; the method reads text fields from the JSON, works on the
 * panel store and replies through send. Money moves in two steps: PayShopMoney creates a payment
 * that is confirmed elsewhere, Buy creates an order that BuySure settles from the balance, and
 * RefundOffer shows what RefundEvent then carries out. Sums are whole fen inside and yuan text in
 * messages.
 */
#include "server/panel_requests.h"

#include <ctime>

#include "common/crypto.h"
#include "common/text_codec.h"
#include "server/text_util.h"

namespace portlyn::server {

using common::JsonDoc;

namespace {

// Serves both as the number of "time_N" fields read from the client and as the number of notices
// listed, so the client can name as many notices as it may be sent.
constexpr int kNoticesShown = 7;
// Sets a payment's expiry and goes to the client as "timeout". The reply text in PayShopMoney
// spells out 15 minutes, so the two must be changed together.
constexpr std::int64_t kPaymentSeconds = 15 * 60;
// How long an order from Buy may wait for BuySure; the client receives it as "timeout", 300
// seconds.
constexpr std::int64_t kOrderSeconds = 5 * 60;
// The largest quantity a single order may ask for.
constexpr std::int64_t kMaxProductNum = 120;
constexpr std::int64_t kDaySeconds = 24 * 3600;
constexpr std::string_view kTryLater = "操作失败，请稍后再试";

std::string Reply(std::string_view type) { return "back " + std::string(type); }

// Keeps the first 10 characters of "YYYY-MM-DD HH:MM:SS". The day is in local time, so a new
// check-in day begins at local midnight.
std::string DayText(std::int64_t epoch) { return TimeText(epoch).substr(0, 10); }

// "YYYY-MM-DD" -> local midnight; nullopt when malformed.
std::optional<std::int64_t> DayStart(std::string_view day) {
  std::tm tm{};
  const std::string text(day);
  const char* end = strptime(text.c_str(), "%Y-%m-%d", &tm);
  // strptime stops after the last character it needs, so the end is checked too: "2024-05-01x" is
  // refused.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // -1 lets mktime work out whether daylight saving time applies on that day; the zero left by
  // tm{} would state that it does not.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// "date" of the history buttons: months back ("1", "3", "12", "24").
std::int64_t SinceMonths(std::string_view date, std::int64_t now) {
  // A date that is none of the known values, an empty one included, counts as one month.
  std::int64_t months = 1;
  if (date == "3") months = 3;
  if (date == "12") months = 12;
  if (date == "24") months = 24;
  // A month counts as 31 days, so the span is not shorter than the calendar one: "3" reaches back
  // 93 days and "12" 372.
  return now - months * 31 * kDaySeconds;
}

}  // namespace

// Formats in the time zone of the process. localtime_r fills a local tm, so threads do not share a
// result, and the usual 19 characters fit into buf.
std::string TimeText(std::int64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Joins the objects with commas but adds no brackets: two entries give "{...},{...}" and none
// gives an empty string. Callers put the result into one text field of the reply.
std::string ListText(const std::vector<JsonDoc>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ",";
    out += e.Serialise();
  }
  return out;
}

// Braces mark where an entry of ListText begins and ends, so free text such as a product or line
// name passes through here before it goes into one. Replacing byte by byte does not damage UTF-8,
// whose multi-byte characters contain no ASCII bytes.
std::string NoBraces(std::string text) {
  for (char& c : text) {
    if (c == '{' || c == '}') c = ' ';
  }
  return text;
}

// A constant that is not a whole number from 0 to INT64_MAX / 4 gives the fallback. A stored "0"
// is valid and is returned as 0.
std::int64_t StorageConstant(Storage& storage, std::string_view key, std::int64_t fallback) {
  auto value = ParseStrictInt(storage.GetConstant(key), 0, INT64_MAX / 4);
  return value ? *value : fallback;
}

std::string FenText(std::int64_t fen) {
  const bool negative = fen < 0;
  // The magnitude is taken in unsigned arithmetic because negating the smallest int64 would
  // overflow.
  const std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(fen) : fen;
  std::string cents = std::to_string(v % 100);
  // Pads the fen to two digits: -5 has v = 5, so the cents become "05" and the result is "-0.05".
  if (cents.size() < 2) cents.insert(0, "0");
  return (negative ? "-" : "") + std::to_string(v / 100) + "." + cents;
}

// Reads an amount without floating point, so no fen is lost to rounding. "9.9" gives yuan = 9 and
// fen = 9 * 10 = 90, together 990; "9.90" gives the same. Signs, spaces and a third decimal are
// refused.
std::optional<std::int64_t> ParseYuan(std::string_view text) {
  std::int64_t yuan = 0;
  std::size_t i = 0;
  // Twelve characters bound the value: 999999999999 yuan is about 10^14 fen, which fits into 64
  // bits, so the loop needs no overflow check.
  if (text.empty() || text.size() > 12) return std::nullopt;
  for (; i < text.size() && text[i] != '.'; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    yuan = yuan * 10 + (text[i] - '0');
  }
  // At least one digit must stand before the point: ".5" is refused.
  if (i == 0) return std::nullopt;
  std::int64_t fen = 0;
  if (i < text.size()) {
    const std::string_view decimals = text.substr(i + 1);
    // A point must be followed by one or two digits: "9." is refused.
    if (decimals.empty() || decimals.size() > 2) return std::nullopt;
    for (char c : decimals) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    fen = (decimals[0] - '0') * 10 + (decimals.size() == 2 ? decimals[1] - '0' : 0);
  }
  return yuan * 100 + fen;
}

// Both Handles and Handle search this table, so a new request needs one entry here and its method.
// Types must be unique, since the search stops at the first match.
const PanelRequests::Route PanelRequests::kRoutes[] = {
    {"get_notice", &PanelRequests::GetNotice},
    {"check_in", &PanelRequests::CheckIn},
    {"get_shop_money_list", &PanelRequests::ProductList},
    {"get_pay_list", &PanelRequests::PayList},
    {"get_shop_list", &PanelRequests::ShopList},
    {"pay_shop_money", &PanelRequests::PayShopMoney},
    {"close_pay_id", &PanelRequests::ClosePayId},
    {"replenishment", &PanelRequests::Replenishment},
    {"buy_shop_money", &PanelRequests::Buy},
    {"buy_shop_money_sure", &PanelRequests::BuySure},
    {"close_buy_shop_money", &PanelRequests::CloseBuy},
    {"refund_product", &PanelRequests::RefundOffer},
    {"refund_product_event", &PanelRequests::RefundEvent},
    {"get_flow_use_info", &PanelRequests::FlowUse},
};

// Must agree with Handle: a type is claimed if the table has it or members_ does.
bool PanelRequests::Handles(std::string_view type) const {
  for (const Route& r : kRoutes) {
    if (r.type == type) return true;
  }
  return members_.Handles(type);
}

// The account comes from the caller and not from the message, and it is what the methods pass to
// the store.
void PanelRequests::Handle(std::int64_t account, const JsonDoc& doc, const Send& send) {
  const std::string type = doc.GetText("type");
  for (const Route& r : kRoutes) {
    if (r.type == type) {
      (this->*r.handler)(account, doc, send);
      return;
    }
  }
  members_.Handle(account, doc, send);
}

std::int64_t PanelRequests::Constant(std::string_view key, std::int64_t fallback) {
  return StorageConstant(storage_, key, fallback);
}

// ---- Sections ----

std::string PanelRequests::ShopInfoMessage(std::int64_t account_id) {
  const Balance b = storage_.panels().BalanceOf(account_id);
  JsonDoc r;
  r.SetText("type", "back get_shop_info");
  r.SetText("shop_money", FenText(b.money));
  r.SetText("shop_all_money", FenText(b.topped_up));
  // One star per whole yuan topped up; the division drops the rest, so 1299 fen give 12.
  r.SetText("shop_star", std::to_string(b.topped_up / 100));
  r.SetText("money_scale", "1");
  r.SetText("star_scale", "1");
  // PayShopMoney checks amounts against these keys with the same fallbacks. Keep both places
  // equal, or the client shows limits that are not the ones applied; the fallbacks read "1.00" and
  // "5000.00".
  r.SetText("min_money", FenText(Constant("min_money", 100)));
  r.SetText("max_money", FenText(Constant("max_money", 500000)));
  return r.Serialise();
}

std::string PanelRequests::ActivityInfoMessage() {
  JsonDoc r;
  r.SetText("type", "back get_activity_info");
  r.SetText("check_in_txt1",
            "每日签到可获得 " + FenText(Constant("checkin_reward", 10)) + " 元消费金");
  r.SetText("check_in_txt2", "每个账号每天可签到一次");
  r.SetText("real_name_auth_txt1", "完成实名认证后可领取奖励");
  return r.Serialise();
}

// Pairs the key of a section with its complete message. Both messages are built anew on each call,
// so they show the current constants and balance.
std::vector<std::pair<std::string, std::string>> PanelRequests::Sections(std::int64_t account_id) {
  return {{"ac_md5", ActivityInfoMessage()}, {"shop_md5", ShopInfoMessage(account_id)}};
}

// ---- Notices and check-in ----

void PanelRequests::GetNotice(std::int64_t, const JsonDoc& doc, const Send& send) {
  std::vector<std::string> held;
  // The client names the notices it already has by their time text, in "time_1" to "time_7".
  for (int i = 1; i <= kNoticesShown; ++i) held.push_back(doc.GetText("time_" + std::to_string(i)));
  for (const Notice& n : storage_.panels().ListNotices(kNoticesShown)) {
    bool known = false;
    // A notice is recognised by an exact match of its time, so the time must be sent out just as
    // it is stored.
    for (const auto& t : held) known = known || t == n.time;
    if (known) continue;
    JsonDoc r;
    r.SetText("type", "back get_notice");
    r.SetText("id", std::to_string(n.id));
    r.SetText("title", n.title);
    r.SetText("text", n.text);
    r.SetText("time", n.time);
    // Sends one message per notice; a client that holds them all gets no reply.
    send(r.Serialise());
  }
}

void PanelRequests::CheckIn(std::int64_t account, const JsonDoc& doc, const Send& send) {
  // The clock is read once, so the day and the timestamp handed to the store cannot fall on
  // different sides of midnight.
  const std::int64_t now = NowEpochSeconds();
  const std::int64_t reward = Constant("checkin_reward", 10);
  const MoneyResult result = storage_.panels().CheckIn(account, DayText(now), reward, now);
  JsonDoc r;
  r.SetText("type", Reply(doc.GetText("type")));
  r.SetText("result", result == MoneyResult::kDone ? "ok" : "error");
  r.SetText("msg", result == MoneyResult::kDone ? "签到成功，获得 " + FenText(reward) + " 元消费金"
                   : result == MoneyResult::kAlready ? std::string("今天已经签到过了，明天再来吧")
                                                     : std::string(kTryLater));
  send(r.Serialise());
  // A successful check-in changes the balance, so the shop section follows as a second message.
  if (result == MoneyResult::kDone) send(ShopInfoMessage(account));
}

// ---- Shop ----

void PanelRequests::ProductList(std::int64_t, const JsonDoc& doc, const Send& send) {
  JsonDoc r;
  r.SetText("type", "back get_shop_money_list");
  r.SetText("result", "ok");
  // The client asks by itself ("真") or from its button ("假"); both are answered.
  r.SetText("msg", doc.GetText("auto") == "真" ? "" : "商品列表已更新");
  int i = 0;
  for (const Product& p : storage_.panels().ListProducts()) {
    // Products are numbered from 1 in the field names ("pid_1", "pname_1"), and "num" tells the
    // client how many there are; without products it is "0". The value of "pid_N" is what Buy
    // expects back as "pid".
    const std::string n = std::to_string(++i);
    r.SetText("pid_" + n, std::to_string(p.id));
    r.SetText("pname_" + n, p.name);
    r.SetText("pmoney_" + n, FenText(p.price));
    r.SetText("pnum_" + n, "1");
    r.SetText("pstatus_" + n, "1");
    r.SetText("prefund_" + n, p.refundable ? "1" : "0");
    r.SetText("ptxt_" + n, p.text);
    r.SetText("tid_" + n, p.plan);
    r.SetText("plimited_" + n, "0");
  }
  r.SetText("num", std::to_string(i));
  send(r.Serialise());
}

void PanelRequests::PayList(std::int64_t account, const JsonDoc& doc, const Send& send) {
  const std::int64_t since = SinceMonths(doc.GetText("date"), NowEpochSeconds());
  std::vector<JsonDoc> entries;
  for (const Payment& p : storage_.panels().PaymentsSince(account, since)) {
    JsonDoc e;
    e.SetText("pay_id", p.pay_id);
    // A payment has a single amount, so "money" here and "pay_amount" below carry the same figure.
    e.SetText("money", FenText(p.amount));
    e.SetText("pay_time", TimeText(p.created));
    e.SetText("method", p.method);
    e.SetText("pay_amount", FenText(p.amount));
    entries.push_back(std::move(e));
  }
  JsonDoc r;
  r.SetText("type", "back get_pay_list");
  r.SetText("result", "ok");
  r.SetText("data", ListText(entries));
  send(r.Serialise());
}

void PanelRequests::ShopList(std::int64_t account, const JsonDoc& doc, const Send& send) {
  const std::int64_t since = SinceMonths(doc.GetText("date"), NowEpochSeconds());
  std::vector<JsonDoc> entries;
  for (const Order& o : storage_.panels().OrdersSince(account, since)) {
    JsonDoc e;
    e.SetText("shop_oid", o.oid);
    e.SetText("shop_pname", NoBraces(o.pname));
    e.SetText("shop_buy_num", std::to_string(o.num));
    e.SetText("shop_method", "余额");
    e.SetText("shop_amount", FenText(o.amount));
    e.SetText("shop_time", TimeText(o.created));
    // Only "refunded" is told apart; an order in another state is shown as paid.
    e.SetText("shop_status", o.state == "refunded" ? "已退款" : "已支付");
    entries.push_back(std::move(e));
  }
  JsonDoc r;
  r.SetText("type", "back get_shop_list");
  r.SetText("result", "ok");
  r.SetText("data", ListText(entries));
  send(r.Serialise());
}

// No real provider takes money here: the order waits for the operator's
// "pay confirm", which the owner's client hears as "back pay_shop_money_id".
void PanelRequests::PayShopMoney(std::int64_t account, const JsonDoc& doc, const Send& send) {
  JsonDoc r;
  r.SetText("type", "back pay_shop_money");
  const std::string method = doc.GetText("pay_type");
  // Text that is not an amount leaves this empty and gets the same answer as an amount out of
  // range.
  const auto amount = ParseYuan(doc.GetText("amount"));
  const std::int64_t low = Constant("min_money", 100);
  const std::int64_t high = Constant("max_money", 500000);
  // The two names are compared literally, as the client sends them; the chosen one is stored and
  // decides the form of the reply below.
  if (method != "支付宝" && method != "微信") {
    r.SetText("result", "error");
    r.SetText("msg", "请选择支付方式");
  } else if (!amount || *amount < low || *amount > high) {
    r.SetText("result", "error");
    r.SetText("msg", "充值金额须在 " + FenText(low) + " 元到 " + FenText(high) + " 元之间");
  } else {
    const std::int64_t now = NowEpochSeconds();
    // The payment expires 900 seconds from now, the same span that "timeout" gives the client.
    auto p = storage_.panels().CreatePayment(account, *amount, method, now, now + kPaymentSeconds);
    if (!p) {
      r.SetText("result", "error");
      r.SetText("msg", kTryLater);
    } else {
      r.SetText("result", "ok");
      r.SetText("msg", "订单已创建，请在 15 分钟内完成付款");
      r.SetText("pay_type", method);
      const std::string page_text = "订单号 " + p->pay_id + "，金额 " + FenText(p->amount) +
                                    " 元。本服务的付款由运营人员确认到账。";
      // One method gets a small HTML page and the other the text for a QR code. The page is put
      // together from the payment id and the amount alone, so nothing in it needs escaping for
      // text the client sent.
      if (method == "支付宝") {
        r.SetText("html",
                  "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>付款</title>"
                  "</head><body><p>" +
                      page_text + "</p></body></html>");
      } else {
        r.SetText("wx_qrcode", "portlyn-pay:" + p->pay_id);
      }
      r.SetText("pay_id", p->pay_id);
      r.SetText("pay_amount", FenText(p->amount));
      r.SetText("money", FenText(p->amount));
      r.SetText("star", std::to_string(p->amount / 100));
      r.SetText("timeout", std::to_string(kPaymentSeconds));
    }
  }
  send(r.Serialise());
}

// Sends no reply. The account goes along with the id, so the store can tell whose payment is
// meant.
void PanelRequests::ClosePayId(std::int64_t account, const JsonDoc& doc, const Send&) {
  storage_.panels().ClosePayment(account, doc.GetText("pay_id"));
}

void PanelRequests::Replenishment(std::int64_t account, const JsonDoc& doc, const Send& send) {
  auto p = storage_.panels().FindPayment(doc.GetText("pay_id"));
  // Looks at the payment and changes nothing. A payment of another account gets the same answer as
  // an unknown or unpaid one, so the reply does not reveal that it exists.
  const bool paid = p && p->account_id == account && p->state == "paid";
  JsonDoc r;
  r.SetText("type", "back replenishment");
  r.SetText("result", paid ? "ok" : "error");
  r.SetText("msg", paid ? "该订单已到账" : "未找到该订单的付款，请联系客服处理");
  send(r.Serialise());
}

void PanelRequests::Buy(std::int64_t account, const JsonDoc& doc, const Send& send) {
  JsonDoc r;
  r.SetText("type", "back buy_shop_money");
  // An id that does not parse leaves product empty as well and is answered as an unknown product.
  auto pid = ParseStrictInt(doc.GetText("pid"), 1, INT64_MAX / 4);
  auto num = ParseStrictInt(doc.GetText("num"), 1, kMaxProductNum);
  auto product = pid ? storage_.panels().ProductById(*pid) : std::nullopt;
  const std::int64_t now = NowEpochSeconds();
  // An order is created only when both the product and the quantity are valid, so a bad request
  // leaves nothing in the store.
  auto order = product && num ? storage_.panels().CreateOrder(account, *product, *num, now,
                                                              now + kOrderSeconds)
                              : std::nullopt;
  if (!order) {
    r.SetText("result", "error");
    // Tests in the order product, quantity, store: if the first two are present, the missing order
    // means that the store failed.
    r.SetText("msg", !product ? "商品不存在" : !num ? "购买数量有误" : std::string(kTryLater));
  } else {
    r.SetText("result", "ok");
    r.SetText("msg", "订单已创建，请确认支付");
    r.SetText("oid", order->oid);
    r.SetText("pname", order->pname);
    r.SetText("method", "余额");
    r.SetText("price", FenText(product->price));
    r.SetText("is_refund", product->refundable ? "1" : "0");
    // The amount comes from the stored order, while "price" above is the product's price for one.
    r.SetText("amount", FenText(order->amount));
    r.SetText("timeout", std::to_string(kOrderSeconds));
    r.SetText("pl_star_cost", "0");
  }
  send(r.Serialise());
}

void PanelRequests::BuySure(std::int64_t account, const JsonDoc& doc, const Send& send) {
  const std::string oid = doc.GetText("oid");
  // The store checks and settles the order in this one call; the code here only turns its result
  // into text. Results without a wording of their own read as "try again later".
  const MoneyResult result = storage_.panels().ConfirmOrder(account, oid, NowEpochSeconds());
  JsonDoc r;
  r.SetText("type", "back buy_shop_money_sure");
  r.SetText("oid", oid);
  r.SetText("result", result == MoneyResult::kDone ? "ok" : "error");
  r.SetText("msg", result == MoneyResult::kDone       ? "购买成功，套餐已生效"
                   : result == MoneyResult::kNoMoney  ? "余额不足，请先充值"
                   : result == MoneyResult::kExpired  ? "订单已超时，请重新下单"
                   : result == MoneyResult::kAlready  ? "订单已处理"
                   : result == MoneyResult::kNotFound ? "订单不存在"
                                                      : std::string(kTryLater));
  send(r.Serialise());
}

void PanelRequests::CloseBuy(std::int64_t account, const JsonDoc& doc, const Send&) {
  // Sends no reply, whether or not there was such an order.
  storage_.panels().CancelOrder(account, doc.GetText("oid"));
}

void PanelRequests::RefundOffer(std::int64_t account, const JsonDoc& doc, const Send& send) {
  auto order = storage_.panels().FindOrder(account, doc.GetText("oid"));
  // The product is looked up as it is now, so its current refund setting decides, and an order
  // whose product is no longer found cannot be offered.
  auto product = order ? storage_.panels().ProductById(order->product_id) : std::nullopt;
  JsonDoc r;
  r.SetText("type", "back refund_product");
  // This step only describes the refund; the money moves in RefundEvent, once the client answers
  // "yes".
  const bool offer = order && order->state == "paid" && product && product->refundable;
  r.SetText("result", offer ? "ok" : "error");
  if (!offer) {
    r.SetText("msg", order && order->state == "refunded" ? "该订单已退款" : "该订单不能退款");
  } else {
    r.SetText("msg", "请确认退款");
    r.SetText("oid", order->oid);
    r.SetText("pname", order->pname);
    r.SetText("method", "余额");
    r.SetText("price", FenText(product->price));
    r.SetText("amount", FenText(order->amount));
    // Offers what has not been given back yet: an amount of 990 with 0 refunded shows "9.90".
    r.SetText("refund_amount", FenText(order->amount - order->refunded));
  }
  send(r.Serialise());
}

void PanelRequests::RefundEvent(std::int64_t account, const JsonDoc& doc, const Send& send) {
  JsonDoc r;
  r.SetText("type", "back refund_product_event");
  // Anything but an exact "yes" counts as a cancelled refund and leaves the store untouched. It is
  // answered with "ok" because cancelling is no failure.
  if (doc.GetText("status") != "yes") {
    r.SetText("result", "ok");
    r.SetText("msg", "已取消退款");
    send(r.Serialise());
    return;
  }
  const MoneyResult result =
      storage_.panels().Refund(account, doc.GetText("oid"), NowEpochSeconds());
  r.SetText("result", result == MoneyResult::kDone ? "ok" : "error");
  // kNotFound is worded as an order that cannot be refunded, the phrase RefundOffer uses when it
  // makes no offer.
  r.SetText("msg", result == MoneyResult::kDone       ? "退款成功，金额已退回余额"
                   : result == MoneyResult::kAlready  ? "该订单已退款"
                   : result == MoneyResult::kNotFound ? "该订单不能退款"
                                                      : std::string(kTryLater));
  send(r.Serialise());
}

// ---- Traffic history ----

void PanelRequests::FlowUse(std::int64_t account, const JsonDoc& doc, const Send& send) {
  JsonDoc r;
  r.SetText("type", "back get_flow_use_info");
  const auto from = DayStart(doc.GetText("date"));
  if (!from) {
    r.SetText("result", "error");
    // The explanation goes into "list" here and not into "msg", as it does in the other replies.
    r.SetText("list", "日期格式有误，请使用 年-月-日");
    send(r.Serialise());
    return;
  }
  std::vector<JsonDoc> entries;
  // Asks for the 86400 seconds from local midnight of the given day.
  for (const FlowRun& run : storage_.panels().RunsBetween(account, *from, *from + kDaySeconds)) {
    JsonDoc e;
    e.SetText("start_time", TimeText(run.started));
    // The line name is free text, so its braces are replaced before it enters the list.
    e.SetText("server", NoBraces(run.line));
    e.SetText("protocol", run.protocol);
    e.SetText("isulf", "0");
    e.SetText("cost", "0.00");
    e.SetText("second", std::to_string(run.seconds));
    // Sent as plain byte and second counts, without units.
    e.SetText("flow", std::to_string(run.bytes));
    e.SetText("max_speed_limit", std::to_string(run.max_speed));
    entries.push_back(std::move(e));
  }
  r.SetText("result", "ok");
  r.SetText("list", ListText(entries));
  send(r.Serialise());
}

}  // namespace portlyn::server
