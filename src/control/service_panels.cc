/*
 * Turns panel actions into JSON requests on the control channel and folds the replies into one
 * PanelsView, which readers get as a copy. A request method returns once the text is handed over;
 * the result comes later through the handler registered for its reply type, which edits the view
 * through Update. Order numbers kept in the view tie the two halves together: a reply for a
 * payment or purchase that is no longer the pending one is dropped. After a completed payment,
 * purchase or refund, the remembered history request is sent again. A pending top-up also has a
 * countdown thread, which shares mutex_ and changed_ with all of this.
 */
#include "control/service_panels.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json_doc.h"
#include "common/keyed_store.h"
#include "common/text_codec.h"
#include "control/control_channel.h"

namespace portlyn::control {
namespace {

// Bounds both the time_1 to time_7 members of the request and the list kept by OnNotice, so the
// two stay in step.
constexpr int kNoticesHeld = 7;
constexpr std::size_t kMaxRows = 1000;

const std::vector<std::string> kProductMembers = {
    "pid", "pname", "pmoney", "pnum", "pstatus", "prefund", "ptxt", "tid", "plimited"};
const std::vector<std::string> kPayMembers = {"pay_id", "money", "pay_time", "method",
                                              "pay_amount"};
const std::vector<std::string> kShopMembers = {"shop_oid",    "shop_pname",  "shop_buy_num",
                                               "shop_method", "shop_amount", "shop_time",
                                               "shop_status"};
const std::vector<std::string> kFlowMembers = {
    "start_time", "server", "protocol", "isulf", "cost", "second", "flow", "max_speed_limit"};

// Every named member gets a key in the row, whatever the document holds, so later code may use
// at() with those names.
app::PanelRow RowOf(const common::JsonDoc& doc, const std::vector<std::string>& members,
                    std::string_view suffix = {}) {
  app::PanelRow row;
  for (const auto& m : members) row[m] = doc.GetText(m + std::string(suffix));
  return row;
}

// A piece that does not parse is left out without failing the list, so a row's index need not
// match its piece's index. The limit counts kept rows, not pieces.
std::vector<app::PanelRow> Rows(const std::vector<std::string>& pieces,
                                const std::vector<std::string>& members) {
  std::vector<app::PanelRow> rows;
  for (const auto& piece : pieces) {
    if (rows.size() == kMaxRows) break;
    common::JsonDoc doc;
    if (doc.Parse(piece)) rows.push_back(RowOf(doc, members));
  }
  return rows;
}

// Writes the payment page readable by its owner only, replacing an old one.
bool WritePrivate(const std::filesystem::path& path, std::string_view text) {
  // The text goes to a neighbouring file that is then renamed over the target, so a reader finds
  // either the old page or the complete new one, and a failed write leaves the old page alone.
  const std::filesystem::path next = path.string() + ".new";
  // The mode given to open counts only when the file is created; a leftover ".new" file would keep
  // its former mode, hence the fchmod that follows.
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  // A short write counts as a failure, since a truncated page must not be renamed into place.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first in the expression so that it runs even when the write failed.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(next.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(next.c_str());
  return ok;
}

}  // namespace

// Example: {"a":"1"},{"a":"2"} is cut into {"a":"1" and "a":"2"}; the first then gets its closing
// brace back and the second its opening one. Empty text gives no rows.
std::vector<app::PanelRow> SplitDataList(std::string_view text,
                                         const std::vector<std::string>& members) {
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t at = text.find("},{", begin);
    std::string piece(text.substr(begin, at == std::string_view::npos ? text.npos : at - begin));
    if (!piece.starts_with("{")) piece.insert(0, "{");
    if (!piece.ends_with("}")) piece += "}";
    pieces.push_back(std::move(piece));
    if (at == std::string_view::npos) break;
    // Steps over the three characters of the separator.
    begin = at + 3;
  }
  return Rows(pieces, members);
}

// Whatever stands between the pieces is ignored. A piece ends at the first closing brace, so the
// objects must be flat, and a last piece without a closing brace is dropped.
std::vector<app::PanelRow> SplitPieceList(std::string_view text,
                                          const std::vector<std::string>& members) {
  std::vector<std::string> pieces;
  for (std::size_t open = text.find('{'); open != std::string_view::npos;
       open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    pieces.emplace_back(text.substr(open, close - open + 1));
    open = close;
  }
  return Rows(pieces, members);
}

// Works on the text, so no floating-point rounding enters: "5" gives "5.00", "12." gives "12.00",
// and "12.345" is cut to "12.34", not rounded. Text with any character outside digits, dot and
// minus comes back unchanged.
std::string TwoDecimals(std::string_view amount) {
  const std::size_t dot = amount.find('.');
  if (amount.empty() || amount.find_first_not_of("0123456789.-") != std::string_view::npos)
    return std::string(amount);
  if (dot == std::string_view::npos) return std::string(amount) + ".00";
  std::string out(amount.substr(0, dot + 1));
  std::string decimals(amount.substr(dot + 1, 2));
  while (decimals.size() < 2) decimals += "0";
  return out + decimals;
}

ServicePanels::ServicePanels(app::Client& client, ControlChannel& channel)
    : client_(client), channel_(channel) {
  using Member = void (ServicePanels::*)(const common::JsonDoc&);
  const std::pair<const char*, Member> routes[] = {
      {"back get_notice", &ServicePanels::OnNotice},
      {"back get_activity_info", &ServicePanels::OnActivity},
      {"back check_in", &ServicePanels::OnCheckIn},
      {"back get_shop_info", &ServicePanels::OnShopInfo},
      {"back get_shop_money_list", &ServicePanels::OnProducts},
      {"back get_pay_list", &ServicePanels::OnPayList},
      {"back get_shop_list", &ServicePanels::OnShopList},
      {"back pay_shop_money", &ServicePanels::OnPayShopMoney},
      {"back pay_shop_money_id", &ServicePanels::OnPaid},
      {"back replenishment", &ServicePanels::OnReplenishment},
      {"back buy_shop_money", &ServicePanels::OnBuy},
      {"back buy_shop_money_sure", &ServicePanels::OnBuySure},
      {"back refund_product", &ServicePanels::OnRefundOffer},
      {"back refund_product_event", &ServicePanels::OnRefundEvent},
      {"back get_flow_use_info", &ServicePanels::OnFlow},
  };
  // The lambda holds copies of this and the member pointer, because the routes array is gone when
  // the constructor returns.
  for (const auto& [type, member] : routes) {
    channel_.AddReplyHandler(type, [this, member](const common::JsonDoc& doc, const std::string&) {
      (this->*member)(doc);
    });
  }
}

// A std::thread destroyed while joinable ends the process, so the countdown has to be joined
// before the members go.
ServicePanels::~ServicePanels() { StopCountdown(); }

void ServicePanels::Quit() { StopCountdown(); }

// The edit runs with mutex_ held, so it must not call view, Update or anything else that takes
// that lock. Waiters and the front end are told after the release, so they can read the view
// straight away.
void ServicePanels::Update(const std::function<void(app::PanelsView&)>& edit) {
  {
    std::lock_guard lock(mutex_);
    edit(view_);
    ++view_.changes;
  }
  changed_.notify_all();
  client_.front_end().Changed(app::ViewId::kPanels);
}

app::PanelsView ServicePanels::view() const {
  std::lock_guard lock(mutex_);
  return view_;
}

// The condition is evaluated under mutex_ and must not call back into this object. On a timeout
// the result is its last evaluation.
bool ServicePanels::WaitFor(const std::function<bool(const app::PanelsView&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(view_); });
}

bool ServicePanels::Send(const std::string& text, bool force) {
  return channel_.SendRequest(text, force);
}

void ServicePanels::Notice(const common::JsonDoc& doc) {
  const std::string msg = doc.GetText("msg");
  if (!msg.empty()) client_.PostNotice(msg);
}

// ---- Requests ----

bool ServicePanels::FetchNotices() {
  common::JsonDoc r;
  r.SetText("type", "get_notice");
  const app::PanelsView v = view();
  // Slots beyond the held notices are sent with an empty time: with two notices held, time_3 to
  // time_7 are empty.
  for (int i = 1; i <= kNoticesHeld; ++i) {
    const std::size_t at = static_cast<std::size_t>(i - 1);
    r.SetText("time_" + std::to_string(i), at < v.notices.size() ? v.notices[at].time : "");
  }
  return Send(r.Serialise(), true);
}

bool ServicePanels::CheckIn() {
  // Off before the request leaves: its answer, which turns it on again, may come at once.
  Update([](app::PanelsView& v) { v.check_in_enabled = false; });
  if (Send(R"({"type":"check_in"})")) return true;
  // Nothing was sent, so no answer would come to turn the button on again.
  Update([](app::PanelsView& v) { v.check_in_enabled = true; });
  return false;
}

bool ServicePanels::FetchProducts(bool automatic) {
  common::JsonDoc r;
  r.SetText("type", "get_shop_money_list");
  r.SetText("auto", automatic ? "真" : "假");
  return Send(r.Serialise());
}

// The pointer to member chooses which history request is remembered. It is stored before sending
// and kept even if sending fails, so the next automatic refresh repeats the period chosen last.
bool ServicePanels::FetchHistory(std::string_view type, std::string_view period,
                                 std::string ServicePanels::*remembered) {
  common::JsonDoc r;
  r.SetText("type", type);
  r.SetText("date", period);
  const std::string text = r.Serialise();
  {
    std::lock_guard lock(mutex_);
    this->*remembered = text;
  }
  return Send(text);
}

bool ServicePanels::FetchPayList(std::string_view period) {
  return FetchHistory("get_pay_list", period, &ServicePanels::last_pay_list_);
}

bool ServicePanels::FetchShopList(std::string_view period) {
  return FetchHistory("get_shop_list", period, &ServicePanels::last_shop_list_);
}

bool ServicePanels::TopUp(std::string_view amount, std::string_view method, bool ask) {
  // view() returns a copy, so mutex_ is free while the question is open and replies can still be
  // handled. With ask false the question is skipped even when a top-up is pending.
  if (ask && !view().pay_id.empty() && !client_.front_end().Confirm(app::kAskPendingTopUp))
    return false;
  common::JsonDoc r;
  r.SetText("type", "pay_shop_money");
  r.SetText("amount", amount);
  r.SetText("pay_type", method);
  return Send(r.Serialise());
}

bool ServicePanels::Buy(std::string_view pid, std::string_view num, bool ask) {
  if (ask && !view().oid.empty() &&
      !client_.front_end().Confirm("当前有笔1商品订单未支付，确定要重复下单吗？"))
    return false;
  common::JsonDoc r;
  r.SetText("type", "buy_shop_money");
  r.SetText("pid", pid);
  r.SetText("num", num);
  return Send(r.Serialise());
}

bool ServicePanels::ConfirmPurchase(std::string_view pl) {
  // The order number comes from OnBuy's reply. It stays until a successful OnBuySure or a
  // cancellation, so a refused confirmation can be tried again.
  const std::string oid = view().oid;
  if (oid.empty()) return false;
  common::JsonDoc r;
  r.SetText("type", "buy_shop_money_sure");
  r.SetText("oid", oid);
  r.SetText("pl", pl);
  return Send(r.Serialise());
}

bool ServicePanels::CancelPurchase() {
  const std::string oid = view().oid;
  if (oid.empty()) return false;
  common::JsonDoc r;
  r.SetText("type", "close_buy_shop_money");
  r.SetText("oid", oid);
  // The order is dropped locally before the request leaves and is not restored if sending fails.
  // With oid empty, OnBuySure ignores a confirmation that arrives late.
  Update([](app::PanelsView& v) {
    v.oid.clear();
    v.order_outcome = "订单已取消";
  });
  return Send(r.Serialise(), true);
}

bool ServicePanels::AskRefund(std::string_view oid) {
  common::JsonDoc r;
  r.SetText("type", "refund_product");
  r.SetText("oid", oid);
  if (!Send(r.Serialise())) return false;
  Update([&](app::PanelsView& v) { v.refund_oid = std::string(oid); });
  return true;
}

bool ServicePanels::AnswerRefund(bool yes) {
  // Needs the order number kept by AskRefund; OnRefundOffer clears it when the refund is refused,
  // and then nothing is sent here.
  const std::string oid = view().refund_oid;
  if (oid.empty()) return false;
  common::JsonDoc r;
  r.SetText("type", "refund_product_event");
  r.SetText("status", yes ? "yes" : "no");
  r.SetText("oid", oid);
  return Send(r.Serialise());
}

bool ServicePanels::FetchFlow(std::string_view date) {
  common::JsonDoc r;
  r.SetText("type", "get_flow_use_info");
  r.SetText("date", date);
  return Send(r.Serialise());
}

// ---- Replies ----

void ServicePanels::OnNotice(const common::JsonDoc& doc) {
  app::NoticeEntry n{doc.GetText("id"), doc.GetText("title"), doc.GetText("text"),
                     doc.GetText("time")};
  Update([&](app::PanelsView& v) {
    // A notice with a known id is replaced where it stands; a new one goes to the front and pushes
    // out the last when seven are already held. The return leaves only the lambda, so Update still
    // counts and announces the change.
    for (auto& held : v.notices) {
      if (held.id == n.id) {
        held = n;
        return;
      }
    }
    v.notices.insert(v.notices.begin(), n);
    if (v.notices.size() > static_cast<std::size_t>(kNoticesHeld)) v.notices.resize(kNoticesHeld);
  });
}

void ServicePanels::OnActivity(const common::JsonDoc& doc) {
  Update([&](app::PanelsView& v) {
    v.activity_texts.clear();
    // Absent texts are skipped, so a position in activity_texts does not tell which member it came
    // from.
    for (const char* m : {"check_in_txt1", "check_in_txt2", "real_name_auth_txt1"}) {
      if (doc.Has(m)) v.activity_texts.push_back(doc.GetText(m));
    }
  });
}

void ServicePanels::OnCheckIn(const common::JsonDoc& doc) {
  Notice(doc);
  // Done whatever the result, since CheckIn turned the button off until an answer came.
  Update([](app::PanelsView& v) { v.check_in_enabled = true; });
}

void ServicePanels::OnShopInfo(const common::JsonDoc& doc) {
  Update([&](app::PanelsView& v) {
    v.balance_caption = TwoDecimals(doc.GetText("shop_money")) + " 元";
    v.total_caption = "累计充值 " + TwoDecimals(doc.GetText("shop_all_money")) +
                      " 元，获得能量星 " + doc.GetText("shop_star") + " 点";
    v.shop_limits = RowOf(doc, {"money_scale", "star_scale", "min_money", "max_money"});
  });
}

void ServicePanels::OnProducts(const common::JsonDoc& doc) {
  Notice(doc);
  const bool ok = doc.GetText("result") == "ok";
  std::vector<app::PanelRow> products;
  // Products arrive as numbered members, and the first missing pid ends the list: pid_1, pid_2 and
  // pid_4 give two rows. A failed reply does not enter the loop.
  for (std::size_t i = 1; ok && i <= kMaxRows && doc.Has("pid_" + std::to_string(i)); ++i) {
    app::PanelRow row;
    for (const auto& m : kProductMembers) row[m] = doc.GetText(m + "_" + std::to_string(i));
    products.push_back(std::move(row));
  }
  Update([&](app::PanelsView& v) {
    // A failed reply leaves the earlier products on show; the caption changes in both cases.
    if (ok) v.products = std::move(products);
    v.products_caption = "重新获取商品列表";
  });
}

void ServicePanels::OnPayList(const common::JsonDoc& doc) {
  Notice(doc);
  // A failed reply keeps the history already shown.
  if (doc.GetText("result") != "ok") return;
  auto rows = SplitDataList(doc.GetText("data"), kPayMembers);
  Update([&](app::PanelsView& v) { v.pay_history = std::move(rows); });
}

void ServicePanels::OnShopList(const common::JsonDoc& doc) {
  Notice(doc);
  if (doc.GetText("result") != "ok") return;
  auto rows = SplitDataList(doc.GetText("data"), kShopMembers);
  Update([&](app::PanelsView& v) { v.shop_history = std::move(rows); });
}

void ServicePanels::OnPayShopMoney(const common::JsonDoc& doc) {
  Notice(doc);
  const bool ok = doc.GetText("result") == "ok";
  const bool alipay = doc.GetText("pay_type") == "支付宝";
  std::string path;
  if (ok && alipay) {
    const std::filesystem::path file = client_.run_dir() / app::kAlipayFileName;
    // The page is written before the view is edited, so alipay_path names a finished file, or is
    // empty when writing failed. It also keeps file work outside mutex_.
    if (WritePrivate(file, doc.GetText("html"))) path = file.string();
  }
  const std::int64_t seconds = common::TextToInt(doc.GetText("timeout"));
  Update([&](app::PanelsView& v) {
    // A refused top-up leaves the details of an earlier pending one untouched and only resets the
    // amount field.
    if (ok) {
      v.alipay_path = path;
      v.wx_qrcode = alipay ? std::string() : doc.GetText("wx_qrcode");
      v.pay_text = "订单号 " + doc.GetText("pay_id") + "，实付金额 " +
                   TwoDecimals(doc.GetText("pay_amount")) + " 元，本次付款成功后可获得消费金 " +
                   TwoDecimals(doc.GetText("money")) + " 元，能量星 " + doc.GetText("star") +
                   " 点（不受限于筛选时间）";
      v.pay_id = doc.GetText("pay_id");
      v.pay_seconds_left = seconds;
    }
    v.amount_field = std::string(app::kAmountPlaceholder);
  });
  if (!ok) return;
  // Replaces the countdown of an earlier top-up, so the clock belongs to the newest order.
  StartCountdown(seconds);
  if (alipay) client_.PostNotice("是否要帮你打开跳转到支付宝的付款页面？");
}

void ServicePanels::OnPaid(const common::JsonDoc& doc) {
  std::string again;
  {
    std::lock_guard lock(mutex_);
    if (view_.pay_id.empty() || doc.GetText("pay_id") != view_.pay_id ||
        doc.GetText("result") != "ok") {
      return;  // another order's notification changes nothing
    }
    // Copied under the lock because FetchPayList may replace it from another thread.
    again = last_pay_list_;
  }
  // Has to run after mutex_ is released, as it takes that lock and joins a thread that needs it
  // too. It also comes before the view is reset, otherwise a last tick could write a remaining
  // time over the zero.
  StopCountdown();
  Update([](app::PanelsView& v) {
    v.pay_id.clear();
    v.pay_seconds_left = 0;
    v.pay_text = "付款成功";
    ++v.payments_completed;
  });
  Notice(doc);
  // Empty means that no payment history was requested yet, so there is no list to refresh.
  if (!again.empty()) Send(again);
}

void ServicePanels::OnReplenishment(const common::JsonDoc& doc) { Notice(doc); }

void ServicePanels::OnBuy(const common::JsonDoc& doc) {
  Notice(doc);
  if (doc.GetText("result") != "ok") return;
  Update([&](app::PanelsView& v) {
    v.oid = doc.GetText("oid");
    v.order =
        RowOf(doc, {"pname", "method", "price", "is_refund", "amount", "timeout", "pl_star_cost"});
    // Otherwise the outcome of the previous order would stand beside the new one.
    v.order_outcome.clear();
  });
}

void ServicePanels::OnBuySure(const common::JsonDoc& doc) {
  std::string again;
  {
    std::lock_guard lock(mutex_);
    // Checked before Notice, so a reply for another order does not even show its message.
    if (view_.oid.empty() || doc.GetText("oid") != view_.oid) return;
    again = last_shop_list_;
  }
  Notice(doc);
  const bool ok = doc.GetText("result") == "ok";
  Update([&](app::PanelsView& v) {
    v.order_outcome = ok ? "购买成功" : doc.GetText("msg");
    // Kept after a failure, so that ConfirmPurchase still has an order to send.
    if (ok) v.oid.clear();
  });
  if (ok && !again.empty()) Send(again);
}

void ServicePanels::OnRefundOffer(const common::JsonDoc& doc) {
  Notice(doc);
  const bool ok = doc.GetText("result") == "ok";
  Update([&](app::PanelsView& v) {
    if (ok) {
      v.refund = RowOf(doc, {"pname", "method", "price", "amount", "refund_amount"});
    } else {
      v.refund.clear();
      v.refund_oid.clear();
    }
  });
}

// On success the refund is no longer pending and the purchase history, if one was requested
// before, is fetched again. On failure the offer stays, so it can be answered once more.
void ServicePanels::OnRefundEvent(const common::JsonDoc& doc) {
  Notice(doc);
  if (doc.GetText("result") != "ok") return;
  std::string again;
  {
    std::lock_guard lock(mutex_);
    again = last_shop_list_;
  }
  Update([](app::PanelsView& v) {
    v.refund_oid.clear();
    v.refund.clear();
  });
  if (!again.empty()) Send(again);
}

void ServicePanels::OnFlow(const common::JsonDoc& doc) {
  const bool ok = doc.GetText("result") == "ok";
  // On success "list" holds the records; otherwise it holds the message that is shown and posted
  // below.
  auto rows = ok ? SplitPieceList(doc.GetText("list"), kFlowMembers) : std::vector<app::PanelRow>();
  std::int64_t bytes = 0;
  std::int64_t seconds = 0;
  // The totals are taken before the rows are moved into the view. Rows with flow 100 and 250 give
  // flow_bytes 350; an empty list gives zero for both totals.
  for (const auto& r : rows) {
    bytes += common::TextToInt(r.at("flow"));
    seconds += common::TextToInt(r.at("second"));
  }
  Update([&](app::PanelsView& v) {
    v.flow = std::move(rows);
    v.flow_bytes = bytes;
    v.flow_seconds = seconds;
    v.flow_message = ok ? std::string() : doc.GetText("list");
  });
  if (!ok) client_.PostNotice(doc.GetText("list"));
}

// ---- The countdown ----

void ServicePanels::StartCountdown(std::int64_t seconds) {
  // Called before countdown_mutex_ is taken here, because StopCountdown locks that same
  // non-recursive mutex.
  StopCountdown();
  std::lock_guard turn(countdown_mutex_);
  {
    std::lock_guard lock(mutex_);
    pay_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Reset before the thread starts, otherwise Countdown would see the flag of the last stop and
    // end at once.
    countdown_stop_ = false;
  }
  countdown_ = std::thread([this] { Countdown(); });
}

// Harmless when no countdown runs. It must not be called on the countdown thread, which would then
// join itself; that includes anything the front end does inside the Changed call made by
// Countdown.
void ServicePanels::StopCountdown() {
  std::lock_guard turn(countdown_mutex_);
  {
    std::lock_guard lock(mutex_);
    // Set under mutex_, so the change cannot fall between Countdown's test of the flag and its
    // wait, where the wake-up would be lost.
    countdown_stop_ = true;
  }
  changed_.notify_all();
  // Joined with mutex_ free, since Countdown has to take it again before it can see the flag and
  // leave.
  if (countdown_.joinable()) countdown_.join();
}

void ServicePanels::Countdown() {
  std::unique_lock lock(mutex_);
  while (!countdown_stop_) {
    // Measured from the deadline at each tick, so late wake-ups do not add up. The cast drops
    // fractions: 59.9 seconds left shows as 59.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        pay_deadline_ - std::chrono::steady_clock::now());
    view_.pay_seconds_left = std::max<std::int64_t>(0, left.count());
    ++view_.changes;
    // Released for the call to the front end, which may read the view in response.
    lock.unlock();
    changed_.notify_all();
    client_.front_end().Changed(app::ViewId::kPanels);
    lock.lock();
    // Running out ends only the ticking: pay_id stays, so a payment reported afterwards is still
    // accepted by OnPaid.
    if (view_.pay_seconds_left == 0) break;
    // Update notifies the same condition variable; the predicate keeps those wake-ups from
    // shortening the one-second step.
    changed_.wait_for(lock, std::chrono::seconds(1), [&] { return countdown_stop_; });
  }
}

}  // namespace portlyn::control
