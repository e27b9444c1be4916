/*
 * Writes and reads the console's rows with short SQL statements, holding no state of its own
 * beyond the reference to the connection pool. Each query method, directly or through Totals,
 * acquires a connection for the length of the call and gives up with false, 0 or an empty result
 * when none is to be had. Writes that touch several rows run in one transaction and report success
 * only after Commit. Traffic flows in through AddTraffic and comes out as sums or graph points;
 * live figures flow in through PublishLive and leave through RemoveLive or ClearOffline. The
 * tables made by the schema step here must exist before any of this runs, as must accounts,
 * instances, pending_starts and online_accounts, which that step does not create.
 */
#include "server/admin_store.h"

#include "server/sql_statement.h"
#include "server/text_util.h"

namespace portlyn::server {
namespace {

// After the base, the panels' and the roles' steps.
constexpr SchemaStep kSteps[] = {{110, R"(
CREATE TABLE operators(name TEXT PRIMARY KEY, password_hash TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE console_tokens(kind TEXT PRIMARY KEY, token_hash TEXT NOT NULL);
CREATE TABLE mapping_flags(mapping_id INTEGER NOT NULL PRIMARY KEY,
  disabled INTEGER NOT NULL DEFAULT 0);
CREATE TABLE traffic_hours(mapping_id INTEGER NOT NULL, account_id INTEGER NOT NULL,
  node_id TEXT NOT NULL, hour INTEGER NOT NULL, bytes_in INTEGER NOT NULL DEFAULT 0,
  bytes_out INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(mapping_id, node_id, hour));
CREATE INDEX traffic_hours_account ON traffic_hours(account_id, hour);
CREATE INDEX traffic_hours_hour ON traffic_hours(hour);
CREATE TABLE traffic_minutes(mapping_id INTEGER NOT NULL,
  account_id INTEGER NOT NULL, node_id TEXT NOT NULL, minute INTEGER NOT NULL,
  bytes_in INTEGER NOT NULL DEFAULT 0, bytes_out INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(mapping_id, node_id, minute));
CREATE INDEX traffic_minutes_minute ON traffic_minutes(minute);
CREATE TABLE live_mappings(token TEXT PRIMARY KEY, mapping_id INTEGER NOT NULL,
  node_id TEXT NOT NULL, visitors INTEGER NOT NULL, updated INTEGER NOT NULL);
CREATE TABLE node_refusals(node_id TEXT PRIMARY KEY, refused INTEGER NOT NULL);
)"}};
// Measured back from the start of the current minute, not from the exact time of the call.
constexpr std::int64_t kMinuteRowsKeptS = 2 * 3600;

}  // namespace

// The span views the constant array above, so it stays valid for the whole run of the program.
std::span<const SchemaStep> AdminStore::SchemaSteps() { return kSteps; }

// ---- Operators and the scrapers' token ----

bool AdminStore::SetOperator(std::string_view name, std::string_view password_hash) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // On a known name only the hash changes; the stored creation time stays that of the first
  // insert, although a new one is bound.
  Stmt s(*db,
         "INSERT INTO operators(name, password_hash, created) VALUES(?, ?, ?) "
         "ON CONFLICT(name) DO UPDATE SET password_hash = excluded.password_hash");
  s.Bind(1, name).Bind(2, password_hash).Bind(3, NowEpochSeconds());
  return s.Run();
}

std::optional<std::string> AdminStore::OperatorHash(std::string_view name) {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT password_hash FROM operators WHERE name = ?");
  s.Bind(1, name);
  // An unknown name, a failed step and a missing connection all give nullopt, so a caller can't
  // tell them apart.
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return s.Text(0);
}

std::vector<std::string> AdminStore::ListOperators() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT name FROM operators ORDER BY name");
  std::vector<std::string> out;
  while (s.Step() == StepResult::kRow) out.push_back(s.Text(0));
  return out;
}

bool AdminStore::RemoveOperator(std::string_view name) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "DELETE FROM operators WHERE name = ?");
  s.Bind(1, name);
  // The name is the primary key, so at most one row goes; a name that doesn't exist makes this
  // false even though the statement ran.
  return s.Run() && s.Changes() == 1;
}

bool AdminStore::SetMetricsTokenHash(std::string_view hash) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // The fixed kind 'metrics' is the primary key, which keeps this to a single row however often
  // the token is changed.
  Stmt s(*db,
         "INSERT INTO console_tokens(kind, token_hash) VALUES('metrics', ?) "
         "ON CONFLICT(kind) DO UPDATE SET token_hash = excluded.token_hash");
  s.Bind(1, hash);
  return s.Run();
}

std::string AdminStore::MetricsTokenHash() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT token_hash FROM console_tokens WHERE kind = 'metrics'");
  return s.Step() == StepResult::kRow ? s.Text(0) : std::string();
}

// ---- Mappings and accounts ----

bool AdminStore::SetMappingDisabled(std::int64_t mapping_id, bool disabled) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // Enabling a mapping again keeps its row with disabled = 0 instead of deleting it, so readers
  // must look at the value and not just at the row's presence.
  Stmt s(*db,
         "INSERT INTO mapping_flags(mapping_id, disabled) VALUES(?, ?) "
         "ON CONFLICT(mapping_id) DO UPDATE SET disabled = excluded.disabled");
  s.Bind(1, mapping_id).Bind(2, std::int64_t{disabled ? 1 : 0});
  return s.Run();
}

bool AdminStore::IsMappingDisabled(std::int64_t mapping_id) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "SELECT disabled FROM mapping_flags WHERE mapping_id = ?");
  s.Bind(1, mapping_id);
  // A mapping that was never flagged has no row and counts as enabled.
  return s.Step() == StepResult::kRow && s.Int(0) != 0;
}

std::vector<std::int64_t> AdminStore::DisabledMappings() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT mapping_id FROM mapping_flags WHERE disabled <> 0 ORDER BY mapping_id");
  std::vector<std::int64_t> out;
  while (s.Step() == StepResult::kRow) out.push_back(s.Int(0));
  return out;
}

bool AdminStore::SetAccountStatus(std::int64_t account_id, int status) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "UPDATE accounts SET status = ? WHERE id = ?");
  s.Bind(1, std::int64_t{status}).Bind(2, account_id);
  // An id without an account updates nothing and gives false. The status is stored as passed; its
  // range is not checked here.
  return s.Run() && s.Changes() == 1;
}

// ---- Traffic ----

bool AdminStore::AddTraffic(const std::vector<TrafficDelta>& deltas, std::int64_t now) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Transaction tx(*db);
  if (!tx.ok()) return false;
  // Integer division rounds down to the start of the bucket: now = 10000 gives hour 7200 and
  // minute 9960.
  const std::int64_t hour = now / 3600 * 3600;
  const std::int64_t minute = now / 60 * 60;
  for (const TrafficDelta& d : deltas) {
    // The sum is made in the database, so repeated flushes within an hour add up: 100 bytes and
    // then 50 leave 150. The account is not part of the key, and a row keeps the account_id it was
    // first inserted with.
    Stmt h(*db,
           "INSERT INTO traffic_hours(mapping_id, account_id, node_id, hour, bytes_in, bytes_out) "
           "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(mapping_id, node_id, hour) DO UPDATE SET "
           "bytes_in = traffic_hours.bytes_in + excluded.bytes_in, "
           "bytes_out = traffic_hours.bytes_out + excluded.bytes_out");
    h.Bind(1, d.mapping_id).Bind(2, d.account_id).Bind(3, d.node_id).Bind(4, hour);
    h.Bind(5, d.bytes_in).Bind(6, d.bytes_out);
    Stmt m(*db,
           "INSERT INTO traffic_minutes(mapping_id, account_id, node_id, minute, bytes_in, "
           "bytes_out) VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(mapping_id, node_id, minute) DO "
           "UPDATE SET bytes_in = traffic_minutes.bytes_in + excluded.bytes_in, "
           "bytes_out = traffic_minutes.bytes_out + excluded.bytes_out");
    m.Bind(1, d.mapping_id).Bind(2, d.account_id).Bind(3, d.node_id).Bind(4, minute);
    m.Bind(5, d.bytes_in).Bind(6, d.bytes_out);
    // Leaving before Commit keeps the hour and minute tables in step: no delta is committed to one
    // without the other.
    if (!h.Run() || !m.Run()) return false;
  }
  // Pruning runs even when deltas is empty. With now = 10000 the limit is 9960 - 7200 = 2760: the
  // row of minute 2760 stays, that of 2700 goes.
  Stmt old(*db, "DELETE FROM traffic_minutes WHERE minute < ?");
  old.Bind(1, minute - kMinuteRowsKeptS);
  return old.Run() && tx.Commit();
}

// The query must select key, node, bytes in and bytes out in this order, since the columns are
// read by position.
std::vector<TrafficTotal> AdminStore::Totals(const char* sql) {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, sql);
  std::vector<TrafficTotal> out;
  while (s.Step() == StepResult::kRow) out.push_back({s.Int(0), s.Text(1), s.Int(2), s.Int(3)});
  return out;
}

// Sums the hour rows only. The minute rows hold the same bytes again and are pruned, so they can't
// serve for all-time totals.
std::vector<TrafficTotal> AdminStore::TrafficByMapping() {
  return Totals(
      "SELECT mapping_id, node_id, SUM(bytes_in), SUM(bytes_out) FROM traffic_hours "
      "GROUP BY mapping_id, node_id ORDER BY mapping_id, node_id");
}

std::vector<TrafficTotal> AdminStore::TrafficByAccount() {
  return Totals(
      "SELECT account_id, node_id, SUM(bytes_in), SUM(bytes_out) FROM traffic_hours "
      "GROUP BY account_id, node_id ORDER BY account_id, node_id");
}

std::vector<TrafficPoint> AdminStore::TrafficSeries(std::int64_t from, bool minutes,
                                                    std::int64_t mapping_id,
                                                    std::int64_t account_id) {
  auto db = pool_.Acquire();
  if (!db) return {};
  // Table and column names can't be bound as parameters, so they are built from one of these two
  // literals; the caller's values go in through Bind. Minutes with mapping 7 and account 0 gives
  // "FROM traffic_minutes WHERE minute >= ? AND mapping_id = ?". Buckets without traffic have no
  // row and are missing from the result.
  const std::string bucket = minutes ? "minute" : "hour";
  std::string sql = "SELECT " + bucket + ", SUM(bytes_in), SUM(bytes_out) FROM traffic_" + bucket +
                    "s WHERE " + bucket + " >= ?";
  if (mapping_id != 0) sql += " AND mapping_id = ?";
  if (account_id != 0) sql += " AND account_id = ?";
  sql += " GROUP BY " + bucket + " ORDER BY " + bucket;
  Stmt s(*db, sql);
  // The binds must follow the order in which the conditions were appended. With mapping_id 0 and
  // account_id 5, the account takes parameter 2.
  int next = 1;
  // Compared with the bucket's start: from = 10000 leaves out the hour row 7200 and begins at
  // 10800.
  s.Bind(next++, from);
  if (mapping_id != 0) s.Bind(next++, mapping_id);
  if (account_id != 0) s.Bind(next++, account_id);
  std::vector<TrafficPoint> out;
  while (s.Step() == StepResult::kRow) out.push_back({s.Int(0), s.Int(1), s.Int(2)});
  return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> AdminStore::OnlineAccounts() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT account_id, since FROM online_accounts ORDER BY account_id");
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  while (s.Step() == StepResult::kRow) out.emplace_back(s.Int(0), s.Int(1));
  return out;
}

// ---- Live figures ----

bool AdminStore::PublishLive(const std::vector<LiveMapping>& rows, std::int64_t now) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Transaction tx(*db);
  if (!tx.ok()) return false;
  for (const LiveMapping& r : rows) {
    // A token already present gets new visitors and updated values only; its mapping_id and
    // node_id stay as first inserted.
    Stmt s(*db,
           "INSERT INTO live_mappings(token, mapping_id, node_id, visitors, updated) "
           "VALUES(?, ?, ?, ?, ?) ON CONFLICT(token) DO UPDATE SET "
           "visitors = excluded.visitors, updated = excluded.updated");
    s.Bind(1, r.token).Bind(2, r.mapping_id).Bind(3, r.node_id);
    s.Bind(4, std::int64_t{r.visitors}).Bind(5, now);
    if (!s.Run()) return false;
  }
  return tx.Commit();
}

bool AdminStore::RemoveLive(std::string_view token) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "DELETE FROM live_mappings WHERE token = ?");
  s.Bind(1, token);
  // Unlike RemoveOperator, this also succeeds when no row had the token.
  return s.Run();
}

std::vector<LiveMapping> AdminStore::ListLive() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT token, mapping_id, node_id, visitors FROM live_mappings ORDER BY token");
  std::vector<LiveMapping> out;
  while (s.Step() == StepResult::kRow) {
    out.push_back({s.Text(0), s.Int(1), s.Text(2), static_cast<int>(s.Int(3))});
  }
  return out;
}

bool AdminStore::AddRefused(std::string_view node_id, std::int64_t count) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // The count is an increment, not a new total: 5 and then 3 leave 8.
  Stmt s(*db,
         "INSERT INTO node_refusals(node_id, refused) VALUES(?, ?) ON CONFLICT(node_id) DO "
         "UPDATE SET refused = node_refusals.refused + excluded.refused");
  s.Bind(1, node_id).Bind(2, count);
  return s.Run();
}

std::vector<std::pair<std::string, std::int64_t>> AdminStore::RefusedByNode() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT node_id, refused FROM node_refusals ORDER BY node_id");
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (s.Step() == StepResult::kRow) out.emplace_back(s.Text(0), s.Int(1));
  return out;
}

// ---- Running rows ----

std::vector<InstanceRow> AdminStore::ListInstances() {
  auto db = pool_.Acquire();
  if (!db) return {};
  // The token settles the order of instances with the same start time.
  Stmt s(*db,
         "SELECT token, mapping_id, account_id, node_id, line, protocol, started FROM instances "
         "ORDER BY started, token");
  std::vector<InstanceRow> out;
  while (s.Step() == StepResult::kRow) {
    out.push_back({s.Text(0), s.Int(1), s.Int(2), s.Text(3), s.Text(4), s.Text(5), s.Int(6)});
  }
  return out;
}

// Collects every node that has running rows, strikes out the live ones and deletes the rest in one
// transaction. An empty live_nodes therefore clears all nodes. Traffic and refusal counts are left
// alone. A result of 0 means either nothing to remove or a failure.
int AdminStore::ClearOffline(const std::vector<std::string>& live_nodes) {
  auto db = pool_.Acquire();
  if (!db) return 0;
  Transaction tx(*db);
  if (!tx.ok()) return 0;
  std::vector<std::string> gone;
  {
    // UNION drops duplicates, so each node is handled once. The enclosing block ends this
    // statement before the deletes start on the same connection.
    Stmt s(*db,
           "SELECT node_id FROM instances UNION SELECT node_id FROM pending_starts UNION "
           "SELECT node_id FROM live_mappings");
    while (s.Step() == StepResult::kRow) gone.push_back(s.Text(0));
  }
  // Drops the live nodes from the list: with rows for a, b and c and live nodes a and c, only b
  // remains.
  std::erase_if(gone, [&](const std::string& node) {
    for (const auto& live : live_nodes) {
      if (live == node) return true;
    }
    return false;
  });
  int removed = 0;
  for (const std::string& node : gone) {
    for (const char* sql :
         {"DELETE FROM instances WHERE node_id = ?", "DELETE FROM pending_starts WHERE node_id = ?",
          "DELETE FROM live_mappings WHERE node_id = ?"}) {
      Stmt s(*db, sql);
      s.Bind(1, node);
      if (!s.Run()) return 0;
      removed += static_cast<int>(s.Changes());
    }
  }
  // The count covers all three tables and is reported only once the deletes are committed.
  return tx.Commit() ? removed : 0;
}

}  // namespace portlyn::server
