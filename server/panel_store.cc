/*
 * Keeps the panels' data in SQLite and moves money only by adding signed rows to a ledger, so a
 * balance is a sum and not a stored figure. Methods take a pooled connection for the length of the
 * call and report a failed one as an empty, zero, false or kError result. Check-ins, payment
 * confirmations, purchases and refunds each run in one transaction that checks the current state,
 * marks it, writes the ledger row and queues messages for the client. Payments and orders start as
 * pending, and the conditions in the UPDATE statements decide which state may follow. The helpers
 * taking a SqlConnection exist so that several steps can share the caller's transaction.
 */
#include "server/panel_store.h"

#include "server/change_notice.h"
#include "server/schema.h"
#include "server/sql_statement.h"
#include "server/storage.h"
#include "server/text_util.h"

namespace portlyn::server {
namespace {

// Numbered steps after the base schema (which is step 1); each runs once.
constexpr SchemaStep kMigrations[] = {
    {2, R"(
CREATE TABLE notices(id INTEGER PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL,
  time TEXT NOT NULL);
CREATE TABLE checkins(account_id INTEGER NOT NULL, day TEXT NOT NULL, reward INTEGER NOT NULL,
  PRIMARY KEY(account_id, day));
CREATE TABLE ledger(id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL,
  delta INTEGER NOT NULL, kind TEXT NOT NULL, ref TEXT NOT NULL, created INTEGER NOT NULL,
  UNIQUE(kind, ref));
CREATE INDEX ledger_account ON ledger(account_id);
CREATE TABLE products(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,
  price INTEGER NOT NULL CHECK(price >= 0), plan TEXT NOT NULL, refundable INTEGER NOT NULL,
  text TEXT NOT NULL);
CREATE TABLE payments(pay_id TEXT PRIMARY KEY, account_id INTEGER NOT NULL,
  amount INTEGER NOT NULL CHECK(amount > 0), method TEXT NOT NULL, created INTEGER NOT NULL,
  expires INTEGER NOT NULL, state TEXT NOT NULL DEFAULT 'pending', paid INTEGER NOT NULL DEFAULT 0);
CREATE INDEX payments_account ON payments(account_id);
CREATE TABLE orders(oid TEXT PRIMARY KEY, account_id INTEGER NOT NULL,
  product_id INTEGER NOT NULL, pname TEXT NOT NULL, num INTEGER NOT NULL,
  amount INTEGER NOT NULL CHECK(amount >= 0), created INTEGER NOT NULL, expires INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending', refunded INTEGER NOT NULL DEFAULT 0,
  CHECK(refunded >= 0 AND refunded <= amount));
CREATE INDEX orders_account ON orders(account_id);
CREATE TABLE flow_runs(token TEXT PRIMARY KEY, account_id INTEGER NOT NULL,
  mapping_id INTEGER NOT NULL, started INTEGER NOT NULL, line TEXT NOT NULL,
  protocol TEXT NOT NULL, seconds INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0,
  max_speed INTEGER NOT NULL);
CREATE INDEX flow_runs_account ON flow_runs(account_id, started);
CREATE TABLE pushes(id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL, kind TEXT NOT NULL,
  text TEXT NOT NULL, created INTEGER NOT NULL);
)"},
};

// Joins the prefix, the current second and a random token: "P" at second 1700000000 gives
// "P1700000000" followed by the token. Ids made in the same second differ only by the token, and
// the primary key of the table refuses a repeat.
std::string NewOrderId(std::string_view prefix) {
  return std::string(prefix) + std::to_string(NowEpochSeconds()) + SecureToken(10);
}

// Reads by position, so the order here must match both kPaymentColumns and the members of Payment.
// Columns count from 0, while bound parameters count from 1.
Payment ReadPayment(Stmt& s) {
  return {s.Text(0), s.Int(1), s.Int(2), s.Text(3), s.Int(4), s.Int(5), s.Text(6)};
}
// Ends in a space because callers append their own WHERE clause directly to it.
constexpr const char* kPaymentColumns =
    "SELECT pay_id, account_id, amount, method, created, expires, state FROM payments ";

// Depends on the column order of kOrderColumns in the same way; a column added to one must be
// added to the other and to Order at the same place.
Order ReadOrder(Stmt& s) {
  return {s.Text(0), s.Int(1), s.Int(2), s.Text(3), s.Int(4),
          s.Int(5),  s.Int(6), s.Int(7), s.Text(8), s.Int(9)};
}
constexpr const char* kOrderColumns =
    "SELECT oid, account_id, product_id, pname, num, amount, created, expires, state, refunded "
    "FROM orders ";

// Folds a duplicate row into plain failure. The callers have already checked the state of the
// payment, order or check-in, so a repeated kind and ref at this point makes them return without
// committing.
bool Ledger(SqlConnection& db, std::int64_t account_id, std::int64_t delta, std::string_view kind,
            std::string_view ref, std::int64_t now) {
  return InsertLedgerRow(db, account_id, delta, kind, ref, now) == StepResult::kDone;
}

}  // namespace

// The unique pair of kind and ref lets one event move money once. An order can still have both a
// "buy" and a "refund" row under the same oid, since the kinds differ. A negative delta spends, a
// positive one credits.
StepResult InsertLedgerRow(SqlConnection& db, std::int64_t account_id, std::int64_t delta,
                           std::string_view kind, std::string_view ref, std::int64_t now) {
  Stmt s(db, "INSERT INTO ledger(account_id, delta, kind, ref, created) VALUES(?, ?, ?, ?, ?)");
  s.Bind(1, account_id).Bind(2, delta).Bind(3, kind).Bind(4, ref).Bind(5, now);
  return s.Step();
}

bool SetPlanByName(SqlConnection& db, std::int64_t account_id, std::string_view plan) {
  // Without the EXISTS test an unknown plan name would make the subquery NULL and the update would
  // try to store that as the account's plan. With it no row matches, the account keeps its plan,
  // and the result is still true because the statement itself ran.
  Stmt s(db,
         "UPDATE accounts SET plan_id = (SELECT id FROM plans WHERE name = ?) "
         "WHERE id = ? AND EXISTS(SELECT 1 FROM plans WHERE name = ?)");
  s.Bind(1, plan).Bind(2, account_id).Bind(3, plan);
  return s.Run();
}

bool InsertPushRow(SqlConnection& db, std::int64_t account_id, std::string_view kind,
                   std::string_view text, std::int64_t now) {
  Stmt s(db, "INSERT INTO pushes(account_id, kind, text, created) VALUES(?, ?, ?, ?)");
  s.Bind(1, account_id).Bind(2, kind).Bind(3, text).Bind(4, now);
  // A row that was not stored must not wake anyone, so the announcement comes only after a
  // successful insert.
  if (!s.Run()) return false;
  // The control server that holds the account is woken (delivered at its commit).
  Storage::Announce(db, ChangeText(ChangeKind::kPush, account_id));
  return true;
}

std::span<const SchemaStep> PanelStore::SchemaSteps() { return kMigrations; }

// ---- Notices ----

std::int64_t PanelStore::AddNotice(std::string_view title, std::string_view text,
                                   std::string_view time) {
  auto db = pool_.Acquire();
  if (!db) return 0;
  Stmt s(*db, "INSERT INTO notices(title, text, time) VALUES(?, ?, ?) RETURNING id");
  s.Bind(1, title).Bind(2, text).Bind(3, time);
  // RETURNING makes a successful insert yield a row and not just completion, which is why kRow is
  // expected here. The result 0 stands for failure.
  return s.Step() == StepResult::kRow ? s.Int(0) : 0;
}

bool PanelStore::RemoveNotice(std::int64_t id) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "DELETE FROM notices WHERE id = ?");
  s.Bind(1, id);
  // Deleting an unknown id also runs without error; the change count is what tells it from a real
  // removal.
  return s.Run() && s.Changes() == 1;
}

std::vector<Notice> PanelStore::ListNotices(int limit) {
  auto db = pool_.Acquire();
  if (!db) return {};
  // The fixed-width time text sorts in time order as plain text, and the id settles notices with
  // the same time.
  Stmt s(*db, "SELECT id, title, text, time FROM notices ORDER BY time DESC, id DESC LIMIT ?");
  s.Bind(1, limit);
  std::vector<Notice> out;
  while (s.Step() == StepResult::kRow) out.push_back({s.Int(0), s.Text(1), s.Text(2), s.Text(3)});
  return out;
}

// ---- Check-in and balance ----

MoneyResult PanelStore::CheckIn(std::int64_t account_id, std::string_view day, std::int64_t reward,
                                std::int64_t now) {
  auto db = pool_.Acquire();
  if (!db) return MoneyResult::kError;
  // The check-in row, its reward and the message belong together: if the reward failed after the
  // check-in row had been kept, the account could not claim that day again.
  Transaction tx(*db);
  if (!tx.ok()) return MoneyResult::kError;
  Stmt s(*db, "INSERT INTO checkins(account_id, day, reward) VALUES(?, ?, ?)");
  s.Bind(1, account_id).Bind(2, day).Bind(3, reward);
  const StepResult rc = s.Step();
  // The primary key over account and day is the test for a repeated check-in, so no SELECT is
  // needed beforehand and two simultaneous requests cannot both insert.
  if (rc == StepResult::kConstraint) return MoneyResult::kAlready;
  if (rc != StepResult::kDone) return MoneyResult::kError;
  // The ledger's unique key covers all accounts, so the day alone would let only one account check
  // in per day. Account 42 gets "42/" followed by the day text.
  const std::string ref = std::to_string(account_id) + "/" + std::string(day);
  if (!Ledger(*db, account_id, reward, "checkin", ref, now)) return MoneyResult::kError;
  if (!AddPushOn(*db, account_id, "shop", "", now)) return MoneyResult::kError;
  return tx.Commit() ? MoneyResult::kDone : MoneyResult::kError;
}

std::int64_t PanelStore::LedgerSumOn(SqlConnection& db, std::int64_t account_id) {
  // SUM over no rows is NULL, which COALESCE turns into 0 for an account without entries. Rows of
  // +1000, -300 and +300 give 1000. Running on the caller's connection keeps the sum inside the
  // caller's transaction.
  Stmt s(db, "SELECT COALESCE(SUM(delta), 0) FROM ledger WHERE account_id = ?");
  s.Bind(1, account_id);
  return s.Step() == StepResult::kRow ? s.Int(0) : 0;
}

std::int64_t PanelStore::LedgerSum(std::int64_t account_id) {
  auto db = pool_.Acquire();
  if (!db) return 0;
  return LedgerSumOn(*db, account_id);
}

Balance PanelStore::BalanceOf(std::int64_t account_id) {
  auto db = pool_.Acquire();
  if (!db) return {};
  Balance b;
  b.money = LedgerSumOn(*db, account_id);
  // Counts top-ups alone, so rewards, purchases and refunds change money but not topped_up. With a
  // top-up of 1000, a reward of 50 and a purchase of 300, money is 750 and topped_up stays 1000.
  Stmt s(*db, "SELECT COALESCE(SUM(delta), 0) FROM ledger WHERE account_id = ? AND kind = 'topup'");
  s.Bind(1, account_id);
  if (s.Step() == StepResult::kRow) b.topped_up = s.Int(0);
  return b;
}

// ---- Products ----

bool PanelStore::AddProduct(const Product& p) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // Adding a name that exists updates that row in place and keeps its id, so orders that hold the
  // product_id still find the product.
  Stmt s(*db,
         "INSERT INTO products(name, price, plan, refundable, text) VALUES(?, ?, ?, ?, ?) "
         "ON CONFLICT(name) DO UPDATE SET price = excluded.price, plan = excluded.plan, "
         "refundable = excluded.refundable, text = excluded.text");
  s.Bind(1, p.name).Bind(2, p.price).Bind(3, p.plan).Bind(4, p.refundable ? 1 : 0).Bind(5, p.text);
  return s.Run();
}

bool PanelStore::RemoveProduct(std::string_view name) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // Orders are left as they are. A pending order for the removed product can no longer be
  // confirmed, because ConfirmOrder reads the plan from this table; paid orders keep their own
  // copy of the name.
  Stmt s(*db, "DELETE FROM products WHERE name = ?");
  s.Bind(1, name);
  return s.Run() && s.Changes() == 1;
}

std::vector<Product> PanelStore::ListProducts() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT id, name, price, plan, refundable, text FROM products ORDER BY id");
  std::vector<Product> out;
  while (s.Step() == StepResult::kRow) {
    out.push_back({s.Int(0), s.Text(1), s.Int(2), s.Text(3), s.Int(4) != 0, s.Text(5)});
  }
  return out;
}

std::optional<Product> PanelStore::ProductById(std::int64_t id) {
  // Searches the full list, so a failed database read looks the same as an unknown id.
  for (auto& p : ListProducts()) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

// ---- Payments ----

std::optional<Payment> PanelStore::CreatePayment(std::int64_t account_id, std::int64_t amount,
                                                 std::string_view method, std::int64_t now,
                                                 std::int64_t expires) {
  // The returned value is built here and not read back, so "pending" must agree with the column's
  // default, which the INSERT relies on by leaving state out. An amount of zero or less fails the
  // table's CHECK and gives nullopt.
  Payment p{NewOrderId("P"), account_id, amount, std::string(method), now, expires, "pending"};
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db,
         "INSERT INTO payments(pay_id, account_id, amount, method, created, expires) "
         "VALUES(?, ?, ?, ?, ?, ?)");
  s.Bind(1, p.pay_id).Bind(2, account_id).Bind(3, amount).Bind(4, method).Bind(5, now);
  s.Bind(6, expires);
  if (!s.Run()) return std::nullopt;
  return p;
}

// A payment the provider reports is credited even after the client closed the
// order: the money was paid.
MoneyResult PanelStore::ConfirmPayment(std::string_view pay_id, std::int64_t now,
                                       Payment* payment) {
  auto db = pool_.Acquire();
  if (!db) return MoneyResult::kError;
  Transaction tx(*db);
  if (!tx.ok()) return MoneyResult::kError;
  Stmt find(*db, (std::string(kPaymentColumns) + "WHERE pay_id = ?").c_str());
  find.Bind(1, pay_id);
  if (find.Step() != StepResult::kRow) return MoneyResult::kNotFound;
  Payment p = ReadPayment(find);
  // Filled before the state is tested, so the caller also gets the details when the answer is
  // kAlready. It stays untouched on kNotFound, and payment may be null.
  if (payment) *payment = p;
  if (p.state == "paid") return MoneyResult::kAlready;
  // The condition accepts closed payments as well as pending ones, and expires is not consulted.
  // Requiring exactly one changed row ensures that this call made the move to paid before any
  // money is credited.
  Stmt mark(*db,
            "UPDATE payments SET state = 'paid', paid = ? WHERE pay_id = ? AND state <> 'paid'");
  mark.Bind(1, now).Bind(2, pay_id);
  if (!mark.Run() || mark.Changes() != 1) return MoneyResult::kError;
  if (!Ledger(*db, p.account_id, p.amount, "topup", pay_id, now)) return MoneyResult::kError;
  // The id is placed in the JSON without escaping, so payment ids must stay free of quotes and
  // backslashes.
  const std::string paid = R"({"type":"back pay_shop_money_id","pay_id":")" + p.pay_id +
                           R"(","result":"ok","msg":"充值成功"})";
  // ListPushes returns messages by ascending id, so the confirmation is listed ahead of the shop
  // refresh that carries the new balance.
  if (!AddPushOn(*db, p.account_id, "text", paid, now) ||
      !AddPushOn(*db, p.account_id, "shop", "", now)) {
    return MoneyResult::kError;
  }
  if (!tx.Commit()) return MoneyResult::kError;
  // Set only after the commit, so a failed commit leaves the caller's copy in the state that was
  // read.
  if (payment) payment->state = "paid";
  return MoneyResult::kDone;
}

bool PanelStore::ClosePayment(std::int64_t account_id, std::string_view pay_id) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // Only the owner's pending payment matches, so a paid one cannot be turned back into closed. An
  // unknown id, another account's payment and one already settled all return false.
  Stmt s(*db,
         "UPDATE payments SET state = 'closed' WHERE pay_id = ? AND account_id = ? AND "
         "state = 'pending'");
  s.Bind(1, pay_id).Bind(2, account_id);
  return s.Run() && s.Changes() == 1;
}

std::optional<Payment> PanelStore::FindPayment(std::string_view pay_id) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db, (std::string(kPaymentColumns) + "WHERE pay_id = ?").c_str());
  s.Bind(1, pay_id);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return ReadPayment(s);
}

std::vector<Payment> PanelStore::PaymentsSince(std::int64_t account_id, std::int64_t since) {
  auto db = pool_.Acquire();
  if (!db) return {};
  // Selects by the time the payment was created, not by when it was paid, and includes one created
  // exactly at since.
  Stmt s(*db, (std::string(kPaymentColumns) +
               "WHERE account_id = ? AND created >= ? AND state = 'paid' ORDER BY created DESC")
                  .c_str());
  s.Bind(1, account_id).Bind(2, since);
  std::vector<Payment> out;
  while (s.Step() == StepResult::kRow) out.push_back(ReadPayment(s));
  return out;
}

// ---- Orders ----

std::optional<Order> PanelStore::CreateOrder(std::int64_t account_id, const Product& product,
                                             std::int64_t num, std::int64_t now,
                                             std::int64_t expires) {
  // Name and amount are fixed now: a price of 500 and a num of 3 store 1500, and a later price
  // change does not affect this order. The plan is not copied; it is looked up at confirmation.
  Order o{NewOrderId("S"),     account_id, product.id, product.name, num,
          product.price * num, now,        expires,    "pending",    0};
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db,
         "INSERT INTO orders(oid, account_id, product_id, pname, num, amount, created, expires) "
         "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  s.Bind(1, o.oid).Bind(2, account_id).Bind(3, product.id).Bind(4, product.name).Bind(5, num);
  s.Bind(6, o.amount).Bind(7, now).Bind(8, expires);
  if (!s.Run()) return std::nullopt;
  return o;
}

MoneyResult PanelStore::ConfirmOrder(std::int64_t account_id, std::string_view oid,
                                     std::int64_t now) {
  auto db = pool_.Acquire();
  if (!db) return MoneyResult::kError;
  Transaction tx(*db);
  if (!tx.ok()) return MoneyResult::kError;
  // Uses the connection that holds the transaction. FindOrder would borrow another one and read
  // outside it.
  const auto found = FindOrderOn(*db, account_id, oid);
  if (!found) return MoneyResult::kNotFound;
  const Order& o = *found;
  // Paid, cancelled and refunded orders all end here as kAlready; only a pending one goes on.
  if (o.state != "pending") return MoneyResult::kAlready;
  // An order is still good in the very second it expires, which agrees with the expires >= now
  // test in PendingOrders.
  if (o.expires < now) return MoneyResult::kExpired;
  // A balance equal to the amount is enough: 1500 pays for 1500 and leaves 0, while 1499 gives
  // kNoMoney and the order stays pending.
  if (LedgerSumOn(*db, account_id) < o.amount) return MoneyResult::kNoMoney;
  Stmt plan(*db, "SELECT plan FROM products WHERE id = ?");
  plan.Bind(1, o.product_id);
  if (plan.Step() != StepResult::kRow) return MoneyResult::kNotFound;
  const std::string plan_name = plan.Text(0);
  // Marking repeats the pending test, so an order that has left that state in the meantime changes
  // no row and is not charged.
  Stmt mark(*db, "UPDATE orders SET state = 'paid' WHERE oid = ? AND state = 'pending'");
  mark.Bind(1, oid);
  if (!mark.Run() || mark.Changes() != 1) return MoneyResult::kError;
  // The charge is the negated amount under the order's id. Charge, plan change and both messages
  // must all succeed before the commit; "user" and "shop" are both queued because the plan and the
  // balance have changed.
  if (!Ledger(*db, account_id, -o.amount, "buy", oid, now) ||
      !SetPlanByName(*db, account_id, plan_name) || !AddPushOn(*db, account_id, "user", "", now) ||
      !AddPushOn(*db, account_id, "shop", "", now)) {
    return MoneyResult::kError;
  }
  return tx.Commit() ? MoneyResult::kDone : MoneyResult::kError;
}

bool PanelStore::CancelOrder(std::int64_t account_id, std::string_view oid) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // The pending condition keeps a paid order from being cancelled, which would drop it from
  // OrdersSince and block its refund although the money was taken.
  Stmt s(*db,
         "UPDATE orders SET state = 'cancelled' WHERE oid = ? AND account_id = ? AND "
         "state = 'pending'");
  s.Bind(1, oid).Bind(2, account_id);
  return s.Run() && s.Changes() == 1;
}

std::optional<Order> PanelStore::FindOrder(std::int64_t account_id, std::string_view oid) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  return FindOrderOn(*db, account_id, oid);
}

std::optional<Order> PanelStore::FindOrderOn(SqlConnection& db, std::int64_t account_id,
                                             std::string_view oid) {
  // The account is part of the condition, so another account's order is reported exactly like one
  // that does not exist.
  Stmt s(db, (std::string(kOrderColumns) + "WHERE oid = ? AND account_id = ?").c_str());
  s.Bind(1, oid).Bind(2, account_id);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return ReadOrder(s);
}

std::vector<Order> PanelStore::OrdersSince(std::int64_t account_id, std::int64_t since) {
  auto db = pool_.Acquire();
  if (!db) return {};
  // Leaves the paid and refunded orders, those for which money has moved, newest first.
  Stmt s(*db, (std::string(kOrderColumns) +
               "WHERE account_id = ? AND created >= ? AND state <> 'pending' AND "
               "state <> 'cancelled' ORDER BY created DESC")
                  .c_str());
  s.Bind(1, account_id).Bind(2, since);
  std::vector<Order> out;
  while (s.Step() == StepResult::kRow) out.push_back(ReadOrder(s));
  return out;
}

int PanelStore::PendingOrders(std::int64_t account_id, std::int64_t now) {
  auto db = pool_.Acquire();
  if (!db) return 0;
  // Expiry does not change the stored state, so an overdue order still reads as pending and has to
  // be left out by its time.
  Stmt s(*db,
         "SELECT COUNT(*) FROM orders WHERE account_id = ? AND state = 'pending' AND "
         "expires >= ?");
  s.Bind(1, account_id).Bind(2, now);
  return s.Step() == StepResult::kRow ? static_cast<int>(s.Int(0)) : 0;
}

MoneyResult PanelStore::Refund(std::int64_t account_id, std::string_view oid, std::int64_t now) {
  auto db = pool_.Acquire();
  if (!db) return MoneyResult::kError;
  Transaction tx(*db);
  if (!tx.ok()) return MoneyResult::kError;
  const auto found = FindOrderOn(*db, account_id, oid);
  if (!found) return MoneyResult::kNotFound;
  const Order& o = *found;
  if (o.state == "refunded") return MoneyResult::kAlready;
  // Pending and cancelled orders took no money, so there is nothing to give back and they count as
  // not found.
  if (o.state != "paid") return MoneyResult::kNotFound;
  // Computed before the update below sets refunded to the full amount. An order of 1500 with 0
  // refunded gives back 1500.
  const std::int64_t back = o.amount - o.refunded;
  Stmt mark(*db,
            "UPDATE orders SET state = 'refunded', refunded = amount WHERE oid = ? AND "
            "state = 'paid'");
  mark.Bind(1, oid);
  if (!mark.Run() || mark.Changes() != 1) return MoneyResult::kError;
  // The credit can reuse the oid because its kind differs from the purchase's "buy". The plan
  // becomes "default" whatever the account had before the purchase; if no plan has that name, the
  // account keeps its current one.
  if (!Ledger(*db, account_id, back, "refund", oid, now) ||
      !SetPlanByName(*db, account_id, "default") || !AddPushOn(*db, account_id, "user", "", now) ||
      !AddPushOn(*db, account_id, "shop", "", now)) {
    return MoneyResult::kError;
  }
  return tx.Commit() ? MoneyResult::kDone : MoneyResult::kError;
}

// ---- Traffic history ----

bool PanelStore::BeginRun(const FlowRun& r) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // Beginning again with a known token overwrites the whole row, including seconds and bytes, so
  // the run restarts from the figures in r and does not fail on the primary key.
  Stmt s(*db,
         "INSERT INTO flow_runs(token, account_id, mapping_id, started, line, protocol, "
         "seconds, bytes, max_speed) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(token) DO "
         "UPDATE SET account_id = excluded.account_id, mapping_id = excluded.mapping_id, "
         "started = excluded.started, line = excluded.line, protocol = excluded.protocol, "
         "seconds = excluded.seconds, bytes = excluded.bytes, max_speed = excluded.max_speed");
  s.Bind(1, r.token).Bind(2, r.account_id).Bind(3, r.mapping_id).Bind(4, r.started);
  s.Bind(5, r.line).Bind(6, r.protocol).Bind(7, r.seconds).Bind(8, r.bytes).Bind(9, r.max_speed);
  return s.Run();
}

bool PanelStore::UpdateRun(std::string_view token, std::int64_t seconds, std::int64_t bytes) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // Takes running totals, not increments: reporting 60 and then 120 seconds leaves 120. An unknown
  // token changes nothing and still returns true.
  Stmt s(*db, "UPDATE flow_runs SET seconds = ?, bytes = ? WHERE token = ?");
  s.Bind(1, seconds).Bind(2, bytes).Bind(3, token);
  return s.Run();
}

std::vector<FlowRun> PanelStore::RunsBetween(std::int64_t account_id, std::int64_t from,
                                             std::int64_t to) {
  auto db = pool_.Acquire();
  if (!db) return {};
  // The range includes from and excludes to, so neighbouring ranges never count a run twice: with
  // 100 to 200, a run started at 200 falls in the next one. Only the start matters, so a run begun
  // before from is left out even if it went on past it.
  Stmt s(*db,
         "SELECT token, account_id, mapping_id, started, line, protocol, seconds, bytes, "
         "max_speed FROM flow_runs WHERE account_id = ? AND started >= ? AND started < ? "
         "ORDER BY started");
  s.Bind(1, account_id).Bind(2, from).Bind(3, to);
  std::vector<FlowRun> out;
  while (s.Step() == StepResult::kRow) {
    out.push_back({s.Text(0), s.Int(1), s.Int(2), s.Int(3), s.Text(4), s.Text(5), s.Int(6),
                   s.Int(7), s.Int(8)});
  }
  return out;
}

// ---- Pushes ----

bool PanelStore::AddPushOn(SqlConnection& db, std::int64_t account_id, std::string_view kind,
                           std::string_view text, std::int64_t now) {
  return InsertPushRow(db, account_id, kind, text, now);
}

bool PanelStore::AddPush(std::int64_t account_id, std::string_view kind, std::string_view text,
                         std::int64_t now) {
  auto db = pool_.Acquire();
  if (!db) return false;
  return AddPushOn(*db, account_id, kind, text, now);
}

std::vector<Push> PanelStore::ListPushes() {
  auto db = pool_.Acquire();
  if (!db) return {};
  // Returns the oldest 256 at most. Reading does not remove them, so later messages come into view
  // only as RemovePush deletes the earlier ones.
  Stmt s(*db, "SELECT id, account_id, kind, text, created FROM pushes ORDER BY id LIMIT 256");
  std::vector<Push> out;
  while (s.Step() == StepResult::kRow) {
    out.push_back({s.Int(0), s.Int(1), s.Text(2), s.Text(3), s.Int(4)});
  }
  return out;
}

bool PanelStore::RemovePush(std::int64_t id) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "DELETE FROM pushes WHERE id = ?");
  s.Bind(1, id);
  // Succeeds even if the message is already gone, so removing it twice does no harm; RemoveNotice,
  // by contrast, reports a missing row as false.
  return s.Run();
}

}  // namespace portlyn::server
