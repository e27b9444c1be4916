/*
 * Runs the panel commands by sending a request through UserActions and waiting until the shared
 * PanelsView shows its outcome. Ask does both steps, and each command supplies a predicate that
 * recognises its own reply in the view. The command then reads the view again and shapes it with
 * RowsOf or QrRows into a table, or into a single answer line. Purchases and refunds take two asks
 * in a fixed order: the first obtains the order or the refund offer, the second confirms it.
 */
#include "cli/panel_commands.h"

#include <chrono>

#include "app/qr_code.h"

namespace portlyn::cli {

// Applies to each Ask separately, so a command that asks twice, such as shop buy, can wait for two
// such periods.
constexpr auto kReplyLimit = std::chrono::seconds(20);

bool Ask(app::UserActions& a, const std::function<bool()>& send,
         const std::function<bool(const app::PanelsView&)>& done) {
  // Read before sending, so a reply that lands before the wait begins still counts. A view without
  // a newer change is refused even if done would accept it.
  const std::uint64_t before = a.Panels().changes;
  if (!send()) return false;
  return a.WaitForPanels([&](const app::PanelsView& v) { return v.changes > before && done(v); },
                         kReplyLimit);
}

// The order of members fixes the columns. A missing member becomes an empty field, so later
// columns do not shift.
std::vector<std::vector<std::string>> RowsOf(const std::vector<app::PanelRow>& rows,
                                             const std::vector<std::string>& members) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : rows) {
    std::vector<std::string> line;
    for (const auto& m : members) line.push_back(r.count(m) ? r.at(m) : "");
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::vector<std::string>> QrRows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  // Text that cannot be encoded gives no rows, not an error; callers print the row count, which is
  // then 0.
  if (auto code = app::QrCode::Encode(text)) {
    for (auto& line : code->TerminalLines()) rows.push_back({std::move(line)});
  }
  return rows;
}

namespace {

std::string RunNotices(CommandContext& c, const std::vector<std::string>&) {
  app::UserActions& a = c.actions;
  // The service answers each new notice and nothing else; the texts asked after
  // them come back after the last one.
  const std::uint64_t before = a.Panels().auth_text_replies;
  // The result is ignored on purpose of the listing: after a timeout or a failed send, the notices
  // already in the view are still printed. The texts are asked for only if the notice request went
  // out.
  Ask(
      a, [&] { return a.FetchPanelNotices() && a.FetchAuthTexts(); },
      [&](const app::PanelsView& v) { return v.auth_text_replies > before; });
  std::vector<std::vector<std::string>> rows;
  for (const auto& n : a.Panels().notices) rows.push_back({n.time, n.title, n.text});
  return Table(std::to_string(rows.size()) + " notices", rows);
}

std::string RunCheckIn(CommandContext& c, const std::vector<std::string>&) {
  app::UserActions& a = c.actions;
  // The reply is recognised by check_in_enabled being set in a changed view; the outcome itself is
  // not part of this answer.
  if (!Ask(
          a, [&] { return a.CheckIn(); },
          [](const app::PanelsView& v) { return v.check_in_enabled; })) {
    return ErrorAnswer("no answer from the service");
  }
  return OkAnswer("answered (see the message)");
}

std::string RunShop(CommandContext& c, const std::vector<std::string>& args) {
  app::UserActions& a = c.actions;
  const std::string verb = args.empty() ? "balance" : args[0];
  // Sends nothing: the two captions come from the view as it stands, joined by a tab.
  if (verb == "balance") {
    const app::PanelsView v = a.Panels();
    return OkAnswer(v.balance_caption + "\t" + v.total_caption);
  }
  if (verb == "products") {
    // The end of the fetch is recognised by this caption alone, so the literal must match the
    // view's text exactly; otherwise the wait runs to its limit.
    if (!Ask(
            a, [&] { return a.FetchProducts(false); },
            [](const app::PanelsView& v) { return v.products_caption == "重新获取商品列表"; }))
      return ErrorAnswer("no answer from the service");
    return Table("products", RowsOf(a.Panels().products, {"pid", "pname", "pmoney", "ptxt"}));
  }
  // The size counts the verb too. The command table only bounds the arguments at 0 to 3, so "shop
  // buy 7" gets through it and falls to the usage answer below.
  if (verb == "buy" && args.size() == 3) {
    if (!Ask(
            a, [&] { return a.BuyProduct(args[1], args[2], true); },
            [](const app::PanelsView& v) { return !v.oid.empty(); }))
      return ErrorAnswer("no order (see the message)");
    // Copied before the second ask, so the answer names this order whatever the view holds
    // afterwards.
    const std::string oid = a.Panels().oid;
    if (!Ask(
            a, [&] { return a.ConfirmPurchase(""); },
            [](const app::PanelsView& v) { return !v.order_outcome.empty(); }))
      return ErrorAnswer("no answer from the service");
    return OkAnswer(oid + "\t" + a.Panels().order_outcome);
  }
  if (verb == "pay" && args.size() == 3) {
    if (!Ask(
            a, [&] { return a.TopUp(args[1], args[2], true); },
            [](const app::PanelsView& v) { return !v.pay_id.empty(); }))
      return ErrorAnswer("no order (see the message)");
    const app::PanelsView v = a.Panels();
    const std::string head =
        v.pay_id + "\t" + v.pay_text + "\t" + (v.alipay_path.empty() ? v.wx_qrcode : v.alipay_path);
    // An empty alipay_path selects the QR form: the head carries the QR text and the number of
    // drawn rows, then the rows follow. With a path, the head alone is the answer.
    if (v.alipay_path.empty()) {
      auto rows = QrRows(v.wx_qrcode);
      return Table(head + "\t" + std::to_string(rows.size()), rows);
    }
    return OkAnswer(head);
  }
  return ErrorAnswer("usage: shop [balance|products|buy PID NUM|pay AMOUNT 支付宝|微信]");
}

std::string RunOrders(CommandContext& c, const std::vector<std::string>& args) {
  app::UserActions& a = c.actions;
  const std::string period = args.empty() ? "1" : args[0];
  // Any change of the view ends this wait, and a failure is not reported: the table then shows the
  // history the view already holds. The second request goes out only once this one has ended.
  Ask(
      a, [&] { return a.FetchPayList(period); }, [](const app::PanelsView&) { return true; });
  Ask(
      a, [&] { return a.FetchShopList(period); }, [](const app::PanelsView&) { return true; });
  const app::PanelsView v = a.Panels();
  auto rows = RowsOf(v.pay_history, {"pay_id", "money", "pay_time", "method"});
  // Top-ups come first with four fields, then purchases with five, so the field count tells them
  // apart.
  for (auto& r : RowsOf(v.shop_history,
                        {"shop_oid", "shop_amount", "shop_time", "shop_pname", "shop_status"}))
    rows.push_back(std::move(r));
  return Table("orders", rows);
}

std::string RunRefund(CommandContext& c, const std::vector<std::string>& args) {
  app::UserActions& a = c.actions;
  // Two outcomes end the wait: an offer fills refund, a refusal empties refund_oid. The check of
  // refund after it separates them, so only an offer goes on to be accepted.
  if (!Ask(
          a, [&] { return a.AskRefund(args[0]); },
          [](const app::PanelsView& v) { return !v.refund.empty() || v.refund_oid.empty(); }) ||
      a.Panels().refund.empty()) {
    return ErrorAnswer("no refund (see the message)");
  }
  // Taken from the offer before it is accepted, since the final answer is built after the view has
  // changed again.
  const std::string amount = a.Panels().refund.at("refund_amount");
  if (!Ask(
          a, [&] { return a.AnswerRefund(true); },
          [](const app::PanelsView& v) { return v.refund_oid.empty(); }))
    return ErrorAnswer("no answer from the service");
  return OkAnswer("refunded " + amount);
}

std::string RunFlow(CommandContext& c, const std::vector<std::string>& args) {
  app::UserActions& a = c.actions;
  // A counter of its own, so a change elsewhere in the panels does not pass for the flow reply.
  const std::uint64_t before = a.Panels().flow_replies;
  if (!Ask(
          a, [&] { return a.FetchFlow(args[0]); },
          [&](const app::PanelsView& v) { return v.flow_replies > before; }))
    return ErrorAnswer("no answer from the service");
  const app::PanelsView v = a.Panels();
  // A reply can carry a message instead of figures; it is handed on as the error.
  if (!v.flow_message.empty()) return ErrorAnswer(v.flow_message);
  return Table(
      std::to_string(v.flow_bytes) + " bytes in " + std::to_string(v.flow_seconds) + " s",
      RowsOf(v.flow, {"start_time", "server", "protocol", "second", "flow", "max_speed_limit"}));
}

// The two numbers are the fewest and most arguments. RunRefund and RunFlow read args[0] without
// checking, so their minimum must stay 1.
constexpr Command kPanelCommands[] = {
    {"notices", "notices", 0, 0, &RunNotices, "fetches and lists the service's notices"},
    {"checkin", "checkin", 0, 0, &RunCheckIn, "the daily check-in (its reward once a day)"},
    {"shop", "shop [balance|products|buy PID NUM|pay AMOUNT METHOD]", 0, 3, &RunShop,
     "the balance, the products, a purchase from the balance, or a top-up (METHOD 支付宝 or "
     "微信) printing the order and the payment page or QR text"},
    {"orders", "orders [1|3|12|24]", 0, 1, &RunOrders,
     "the top-ups and purchases of the last months"},
    {"refund", "refund OID", 1, 1, &RunRefund, "refunds a purchase to the balance"},
    {"flow", "flow DATE", 1, 1, &RunFlow,
     "the traffic history of a day (YYYY-MM-DD): each mapping run with its bytes"},
};

}  // namespace

std::span<const Command> PanelCommands() { return kPanelCommands; }

}  // namespace portlyn::cli
