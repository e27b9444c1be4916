// PanelStore: the tables behind the client's service panels in the service's
// database: notices, daily check-ins, the money ledger (integers of fen; an
// account's balance is the sum of its ledger rows), top-up payments, products and
// purchase orders with their refunds, the traffic history of mapping runs, and the
// messages waiting for the running service to push them to an owner's client.
// Every change that moves money writes its ledger row in the same transaction.
// Owned by Storage and borrowing connections from its pool; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/connection_pool.h"
#include "server/schema.h"

namespace portlyn::server {

struct Notice {
  std::int64_t id = 0;
  std::string title;
  std::string text;
  std::string time;  // "YYYY-MM-DD HH:MM:SS"
};

struct Product {
  std::int64_t id = 0;
  std::string name;
  std::int64_t price = 0;  // fen
  std::string plan;        // the plan a purchase moves the account to
  bool refundable = true;
  std::string text;
};

struct Payment {
  std::string pay_id;
  std::int64_t account_id = 0;
  std::int64_t amount = 0;  // fen
  std::string method;
  std::int64_t created = 0;
  std::int64_t expires = 0;
  std::string state;  // "pending", "paid", "closed"
};

struct Order {
  std::string oid;
  std::int64_t account_id = 0;
  std::int64_t product_id = 0;
  std::string pname;
  std::int64_t num = 0;
  std::int64_t amount = 0;  // fen
  std::int64_t created = 0;
  std::int64_t expires = 0;
  std::string state;  // "pending", "paid", "cancelled", "refunded"
  std::int64_t refunded = 0;
};

struct FlowRun {
  std::string token;
  std::int64_t account_id = 0;
  std::int64_t mapping_id = 0;
  std::int64_t started = 0;  // epoch seconds
  std::string line;
  std::string protocol;
  std::int64_t seconds = 0;
  std::int64_t bytes = 0;
  std::int64_t max_speed = 0;  // Mbps
};

struct Push {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string kind;  // "text" (sent as it is), "shop" and "user" (made when sent)
  std::string text;
  std::int64_t created = 0;
};

// The figures of the shop's head: balance, total topped up (fen).
struct Balance {
  std::int64_t money = 0;
  std::int64_t topped_up = 0;
};

enum class MoneyResult { kDone, kAlready, kNotFound, kNoMoney, kExpired, kError };

// Rows written on a connection the caller holds, inside its transaction: one
// ledger row (kDone, or kConstraint when its kind and ref exist), the account's
// move to a plan by name (nothing when there is no such plan), and one message
// for the owner's client.
StepResult InsertLedgerRow(SqlConnection& db, std::int64_t account_id, std::int64_t delta,
                           std::string_view kind, std::string_view ref, std::int64_t now);
bool SetPlanByName(SqlConnection& db, std::int64_t account_id, std::string_view plan);
bool InsertPushRow(SqlConnection& db, std::int64_t account_id, std::string_view kind,
                   std::string_view text, std::int64_t now);

class PanelStore {
 public:
  explicit PanelStore(ConnectionPool& pool) : pool_(pool) {}
  // The panel tables, as numbered steps after the base schema; applied at open.
  static std::span<const SchemaStep> SchemaSteps();

  // Notices, newest first.
  std::int64_t AddNotice(std::string_view title, std::string_view text, std::string_view time);
  bool RemoveNotice(std::int64_t id);
  std::vector<Notice> ListNotices(int limit);

  // One check-in per account and day (a unique row), with its reward in the ledger.
  MoneyResult CheckIn(std::int64_t account_id, std::string_view day, std::int64_t reward,
                      std::int64_t now);

  Balance BalanceOf(std::int64_t account_id);
  // The sum of every ledger row of the account (what BalanceOf reports as money).
  std::int64_t LedgerSum(std::int64_t account_id);

  // Products.
  bool AddProduct(const Product& product);
  bool RemoveProduct(std::string_view name);
  std::vector<Product> ListProducts();
  std::optional<Product> ProductById(std::int64_t id);

  // Top-ups: created by the client, confirmed by the operator (at most once:
  // a second confirmation is kAlready and moves nothing).
  std::optional<Payment> CreatePayment(std::int64_t account_id, std::int64_t amount,
                                       std::string_view method, std::int64_t now,
                                       std::int64_t expires);
  MoneyResult ConfirmPayment(std::string_view pay_id, std::int64_t now, Payment* payment);
  bool ClosePayment(std::int64_t account_id, std::string_view pay_id);
  std::optional<Payment> FindPayment(std::string_view pay_id);
  std::vector<Payment> PaymentsSince(std::int64_t account_id, std::int64_t since);

  // Purchases paid from the balance; the paid order moves the account to the
  // product's plan.
  std::optional<Order> CreateOrder(std::int64_t account_id, const Product& product,
                                   std::int64_t num, std::int64_t now, std::int64_t expires);
  MoneyResult ConfirmOrder(std::int64_t account_id, std::string_view oid, std::int64_t now);
  bool CancelOrder(std::int64_t account_id, std::string_view oid);
  std::optional<Order> FindOrder(std::int64_t account_id, std::string_view oid);
  std::vector<Order> OrdersSince(std::int64_t account_id, std::int64_t since);
  int PendingOrders(std::int64_t account_id, std::int64_t now);
  // Returns what was paid, once; the account goes back to the default plan.
  MoneyResult Refund(std::int64_t account_id, std::string_view oid, std::int64_t now);

  // Traffic history: a run starts with the mapping and its figures follow it.
  bool BeginRun(const FlowRun& run);
  bool UpdateRun(std::string_view token, std::int64_t seconds, std::int64_t bytes);
  std::vector<FlowRun> RunsBetween(std::int64_t account_id, std::int64_t from, std::int64_t to);

  // Messages for an owner's client, handed on by the running control server.
  bool AddPush(std::int64_t account_id, std::string_view kind, std::string_view text,
               std::int64_t now);
  std::vector<Push> ListPushes();
  bool RemovePush(std::int64_t id);

 private:
  // On a connection the caller holds (inside its transaction).
  static bool AddPushOn(SqlConnection& db, std::int64_t account_id, std::string_view kind,
                        std::string_view text, std::int64_t now);
  static std::int64_t LedgerSumOn(SqlConnection& db, std::int64_t account_id);
  static std::optional<Order> FindOrderOn(SqlConnection& db, std::int64_t account_id,
                                          std::string_view oid);

  ConnectionPool& pool_;
};

}  // namespace portlyn::server
