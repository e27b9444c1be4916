/*
 * Persists plans, accounts, logins, port mappings and the running state of nodes and control
 * servers in SQLite or PostgreSQL. Storage::Open comes first: it opens the connection pool,
 * applies the schema steps and hands the pool to the Storage, which shares it with the panel,
 * admin and member stores. The query methods then take a connection from the pool and run
 * statements with bound values, using a Transaction where several changes must stand or fall
 * together. Some changes are also announced to other processes once stored. A failure comes back
 * as false, nullopt, zero or an empty result, so these answers can also mean that the database
 * could not be reached.
 */
#include "server/storage.h"

#include "common/crypto.h"
#include "server/admin_store.h"
#include "server/change_notice.h"
#include "server/member_store.h"
#include "server/panel_store.h"
#include "server/schema.h"
#include "server/sql_statement.h"
#include "server/text_util.h"

namespace portlyn::server {
namespace {

// Tables that exist already are left as they are by IF NOT EXISTS, so a column added to this text
// does not reach an older database by itself; AddCreationOrder does that for seq. The email index
// skips empty values, so many accounts may have no email while a given one stays unique. The CHECK
// on version_info limits it to a single row. The tables instances, pending_starts and
// operator_commands have no foreign key to mappings, so deleting a mapping does not cascade to
// them.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS plans(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  speed INTEGER NOT NULL, buffer INTEGER NOT NULL, buffer_num INTEGER NOT NULL,
  jd_buffer INTEGER NOT NULL, maxcon INTEGER NOT NULL, maxnat INTEGER NOT NULL,
  group_level INTEGER NOT NULL, group_name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  email TEXT NOT NULL DEFAULT '' COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  plan_id INTEGER NOT NULL REFERENCES plans(id),
  reg_time TEXT NOT NULL, reg_ip TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 1);
CREATE UNIQUE INDEX IF NOT EXISTS accounts_email ON accounts(email) WHERE email <> '';
CREATE TABLE IF NOT EXISTS sessions(
  token_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  login_time TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS mappings(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  nat_name TEXT NOT NULL, protocol TEXT NOT NULL, n_ip TEXT NOT NULL,
  n_port INTEGER NOT NULL, w_port INTEGER NOT NULL, server TEXT NOT NULL,
  domain TEXT NOT NULL, setting TEXT NOT NULL, created INTEGER NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS mappings_account ON mappings(account_id);
CREATE INDEX IF NOT EXISTS mappings_port ON mappings(w_port);
CREATE TABLE IF NOT EXISTS access_lists(
  mapping_id INTEGER NOT NULL REFERENCES mappings(id) ON DELETE CASCADE,
  mode TEXT NOT NULL CHECK(mode IN ('black', 'white')),
  text TEXT NOT NULL,
  PRIMARY KEY(mapping_id, mode));
CREATE TABLE IF NOT EXISTS templates(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL, protocol TEXT NOT NULL,
  n_ip TEXT NOT NULL, n_port TEXT NOT NULL, tip TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS version_info(
  id INTEGER PRIMARY KEY CHECK(id = 1),
  ver TEXT NOT NULL, url TEXT NOT NULL, md5 TEXT NOT NULL, log TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS constants(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS instances(
  token TEXT PRIMARY KEY, mapping_id INTEGER NOT NULL, account_id INTEGER NOT NULL,
  node_id TEXT NOT NULL, line TEXT NOT NULL, protocol TEXT NOT NULL, started INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS node_status(
  node_id TEXT PRIMARY KEY, host TEXT NOT NULL, link_port INTEGER NOT NULL,
  updated INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS start_grants(
  id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL, node_id TEXT NOT NULL,
  address TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pending_starts(
  token TEXT PRIMARY KEY, mapping_id INTEGER NOT NULL, account_id INTEGER NOT NULL,
  node_id TEXT NOT NULL, expires INTEGER NOT NULL, confirmed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS operator_commands(
  id INTEGER PRIMARY KEY,
  mapping_id INTEGER NOT NULL,
  command TEXT NOT NULL, created INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending', note TEXT NOT NULL DEFAULT '');
)";

// The steps of the roles on many hosts: which control server holds which
// session, and when each control server was last alive.
constexpr const char* kRolesSchema = R"(
CREATE TABLE control_status(server_id TEXT PRIMARY KEY, updated INTEGER NOT NULL);
CREATE TABLE online_accounts(account_id INTEGER PRIMARY KEY, server_id TEXT NOT NULL,
  since INTEGER NOT NULL);
)";

// The database's clock in milliseconds since 1970.
const char* DbNowMs(Dialect dialect) {
  // Returns an SQL expression to splice into a statement, not a number. Letting the database
  // evaluate it gives processes on different hosts one common clock for the liveness tests. For
  // SQLite, 2440587.5 is the Julian day of the start of 1970, so a julianday of 2440588.5 yields
  // one day, 86400000 ms. clock_timestamp() keeps moving inside a PostgreSQL transaction, where
  // now() would stay at its start.
  return dialect == Dialect::kSqlite
             ? "CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)"
             : "CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT)";
}

// The order here is a contract with ReadPlan, which reads the columns by position; a column added
// or moved in one must be changed in the other too.
constexpr const char* kPlanColumns =
    "id, name, speed, buffer, buffer_num, jd_buffer, maxcon, maxnat, group_level, group_name";
// Needs a statement that has just stepped to a row and whose select list is kPlanColumns.
Plan ReadPlan(Stmt& s) {
  Plan p;
  p.id = s.Int(0);
  p.name = s.Text(1);
  p.speed = static_cast<int>(s.Int(2));
  p.buffer = static_cast<int>(s.Int(3));
  p.buffer_num = static_cast<int>(s.Int(4));
  p.jd_buffer = static_cast<int>(s.Int(5));
  p.maxcon = static_cast<int>(s.Int(6));
  p.maxnat = static_cast<int>(s.Int(7));
  p.group_level = static_cast<int>(s.Int(8));
  p.group_name = s.Text(9);
  return p;
}

// ReadAccount takes these by position, so both must change together. The list includes the
// password hash, which therefore travels in each Account read through it.
constexpr const char* kAccountColumns =
    "id, name, email, password_hash, plan_id, reg_time, reg_ip, status";
// Expects the current row of a select over kAccountColumns; index 0 is id and index 7 is status.
Account ReadAccount(Stmt& s) {
  Account a;
  a.id = s.Int(0);
  a.name = s.Text(1);
  a.email = s.Text(2);
  a.password_hash = s.Text(3);
  a.plan_id = s.Int(4);
  a.reg_time = s.Text(5);
  a.reg_ip = s.Text(6);
  a.status = static_cast<int>(s.Int(7));
  return a;
}

// Matches the indexes in ReadMapping. The columns created and seq are left out: seq serves for
// sorting inside the queries and does not reach a Mapping.
constexpr const char* kMappingColumns =
    "id, account_id, nat_name, protocol, n_ip, n_port, w_port, server, domain, setting";
// Expects the current row of a select over kMappingColumns, with both ports narrowed from 64-bit
// integers to int.
Mapping ReadMapping(Stmt& s) {
  Mapping m;
  m.id = s.Int(0);
  m.account_id = s.Int(1);
  m.nat_name = s.Text(2);
  m.protocol = s.Text(3);
  m.n_ip = s.Text(4);
  m.n_port = static_cast<int>(s.Int(5));
  m.w_port = static_cast<int>(s.Int(6));
  m.server = s.Text(7);
  m.domain = s.Text(8);
  m.setting = s.Text(9);
  return m;
}

// A mapping id in [2^32, 2^53): decimal text on the wire, exact in a double, and
// far from the small numbers the rows of older versions carry.
std::int64_t RandomMappingId() {
  // The eight bytes are joined big-endian into one 64-bit number, which the remainder then brings
  // into the range. If they come to 258, the id is 4294967296 + 258 = 4294967554; the largest
  // possible result is 2^53 - 1, so the cast to a signed type cannot overflow.
  const std::string bytes = common::SecureRandomBytes(8);
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = v << 8 | c;
  constexpr std::uint64_t kLow = 1ULL << 32;
  constexpr std::uint64_t kHigh = 1ULL << 53;
  return static_cast<std::int64_t>(kLow + v % (kHigh - kLow));
}

// Joins a query around a column list. The pieces go into the SQL unescaped, so they have to be
// constant text, while values from callers go through Bind. Call sites take c_str() of the
// temporary result, which lives only until the end of that declaration.
std::string Sql(std::string_view head, const char* columns, std::string_view tail) {
  std::string sql(head);
  sql += columns;
  sql += tail;
  return sql;
}

// Files of earlier versions number their mappings in creation order by id alone;
// their rows keep that order (and their ids) in the new column.
bool AddCreationOrder(SqlConnection& db) {
  Stmt s(db, "SELECT COUNT(*) FROM pragma_table_info('mappings') WHERE name = 'seq'");
  if (s.Step() == StepResult::kRow && s.Int(0) == 1) return true;
  return db.Exec(
      "ALTER TABLE mappings ADD COLUMN seq INTEGER NOT NULL DEFAULT 0; "
      "UPDATE mappings SET seq = id;");
}

}  // namespace

// Returns a Storage only once the schema is in place; on each failure it returns null and the pool
// is released with its unique_ptr.
std::unique_ptr<Storage> Storage::Open(const DatabaseSettings& settings, std::string* error) {
  auto pool = ConnectionPool::Open(settings, error);
  if (!pool) return nullptr;
  {
    // The inner block ends the use of this connection before the pool is moved into the Storage
    // below.
    auto db = pool->Acquire();
    if (!db) {
      if (error) *error = "cannot reach the database";
      return nullptr;
    }
    // The steps are gathered from the stores that own the tables and passed on as one list. Step
    // numbers share one space across these sources: 1 and 100 are taken here, so a new step in a
    // store must not reuse them.
    std::vector<SchemaStep> steps = {{1, kSchema}};
    for (const SchemaStep& step : PanelStore::SchemaSteps()) steps.push_back(step);
    for (const SchemaStep& step : MemberStore::SchemaSteps()) steps.push_back(step);
    steps.push_back({100, kRolesSchema});
    for (const SchemaStep& step : AdminStore::SchemaSteps()) steps.push_back(step);
    const bool sqlite = db->dialect() == Dialect::kSqlite;
    if (!ApplySchema(*db, steps, error, sqlite ? &AddCreationOrder : nullptr)) {
      // Puts the pool's description in front of the message so that the reader can tell which
      // database refused the schema.
      if (error) *error = pool->description() + ": " + *error;
      return nullptr;
    }
    if (sqlite) db->Exec("PRAGMA user_version = 1");
  }
  return std::unique_ptr<Storage>(new Storage(std::move(pool)));
}

// Shorthand for a SQLite file; the other settings keep their defaults.
std::unique_ptr<Storage> Storage::Open(const std::string& path, std::string* error) {
  DatabaseSettings settings;
  settings.sqlite_path = path;
  return Open(settings, error);
}

// pool_ refers to the object owned by pool_storage_, and the stores are given that reference.
// Members are initialised in the order of their declaration in the class, not of this list, so
// pool_storage_ must be declared before pool_, and pool_ before the stores. The same order makes
// the stores go before the pool on destruction.
Storage::Storage(std::unique_ptr<ConnectionPool> pool)
    : pool_storage_(std::move(pool)),
      pool_(*pool_storage_),
      panels_(std::make_unique<PanelStore>(pool_)),
      admin_(std::make_unique<AdminStore>(pool_)),
      members_(std::make_unique<MemberStore>(pool_)) {}

// Defined here, where the store types are complete, because unique_ptr needs the full type to
// delete its object.
Storage::~Storage() = default;

// After the change was committed: a process that misses it reads it at its next
// resync or periodic turn, so a failed notification fails nothing.
void Storage::Announce(SqlConnection& db, std::string_view text) {
  // pg_notify exists only in PostgreSQL, so on SQLite the call does nothing. The function form is
  // used because a NOTIFY statement takes no bound parameters.
  if (db.dialect() != Dialect::kPostgres) return;
  Stmt s(db, "SELECT pg_notify(?, ?)");
  s.Bind(1, kChangeChannel).Bind(2, text);
  s.Step();
}

// ---- Plans ----

StoreResult Storage::AddPlan(const Plan& plan, std::int64_t* id) {
  // Looks the name up before inserting so that a taken name can be reported as kDuplicateName
  // instead of a general error. Both steps share one transaction. The id inside the given plan is
  // ignored; the database assigns one.
  auto db = pool_.Acquire();
  if (!db) return StoreResult::kError;
  Transaction tx(*db);
  Stmt find(*db, "SELECT id FROM plans WHERE name = ?");
  find.Bind(1, plan.name);
  StepResult rc = find.Step();
  // A row means the name is taken and kDone means it is free; other results are failures of the
  // lookup itself and must not be read as "free".
  if (rc == StepResult::kRow) return StoreResult::kDuplicateName;
  if (rc != StepResult::kDone) return StoreResult::kError;
  Stmt s(*db,
         "INSERT INTO plans(name, speed, buffer, buffer_num, jd_buffer, maxcon, maxnat, "
         "group_level, group_name) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id");
  s.Bind(1, plan.name).Bind(2, plan.speed).Bind(3, plan.buffer).Bind(4, plan.buffer_num);
  s.Bind(5, plan.jd_buffer).Bind(6, plan.maxcon).Bind(7, plan.maxnat).Bind(8, plan.group_level);
  s.Bind(9, plan.group_name);
  if (s.Step() != StepResult::kRow) return StoreResult::kError;
  const std::int64_t new_id = s.Int(0);
  if (!tx.Commit()) return StoreResult::kError;
  // Written only after the commit, so a caller does not receive the id of a plan that was not
  // kept. The pointer may be null.
  if (id) *id = new_id;
  return StoreResult::kOk;
}

// Finds the plan by name and ignores plan.id, so a plan cannot be renamed this way. RETURNING does
// two jobs: a row proves that the name exists, and it supplies the id for the notice.
bool Storage::UpdatePlan(const Plan& plan) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db,
         "UPDATE plans SET speed = ?, buffer = ?, buffer_num = ?, jd_buffer = ?, maxcon = ?, "
         "maxnat = ?, group_level = ?, group_name = ? WHERE name = ? RETURNING id");
  s.Bind(1, plan.speed).Bind(2, plan.buffer).Bind(3, plan.buffer_num).Bind(4, plan.jd_buffer);
  s.Bind(5, plan.maxcon).Bind(6, plan.maxnat).Bind(7, plan.group_level).Bind(8, plan.group_name);
  s.Bind(9, plan.name);
  // No row means an unknown name or a failed statement; in both cases nothing is announced.
  if (s.Step() != StepResult::kRow) return false;
  Announce(*db, ChangeText(ChangeKind::kPlan, s.Int(0)));
  return true;
}

// nullopt stands both for an unknown name and for a failed query, so it does not prove that the
// name is free.
std::optional<Plan> Storage::FindPlan(std::string_view name) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db, Sql("SELECT ", kPlanColumns, " FROM plans WHERE name = ?").c_str());
  s.Bind(1, name);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return ReadPlan(s);
}

// The counterpart of FindPlan for callers that hold an account's plan_id.
std::optional<Plan> Storage::PlanById(std::int64_t id) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db, Sql("SELECT ", kPlanColumns, " FROM plans WHERE id = ?").c_str());
  s.Bind(1, id);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return ReadPlan(s);
}

// An empty list can mean that there are no plans or that no connection was available.
std::vector<Plan> Storage::ListPlans() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, Sql("SELECT ", kPlanColumns, " FROM plans ORDER BY id").c_str());
  std::vector<Plan> plans;
  while (s.Step() == StepResult::kRow) plans.push_back(ReadPlan(s));
  return plans;
}

// ---- Accounts ----

StoreResult Storage::AddAccount(const Account& account, std::int64_t* id) {
  // The lookups tell the caller which field clashes. A clash that only shows up at the insert,
  // such as one from a concurrent registration, is stopped by the unique constraints and comes
  // back as kError.
  auto db = pool_.Acquire();
  if (!db) return StoreResult::kError;
  Transaction tx(*db);
  if (!tx.ok()) return StoreResult::kError;
  {
    Stmt s(*db, "SELECT 1 FROM accounts WHERE name = ?");
    s.Bind(1, account.name);
    if (s.Step() == StepResult::kRow) return StoreResult::kDuplicateName;
  }
  // Accounts without an email are outside the unique index, so an empty one must not be looked up:
  // it would match the first account that has none and be refused as a duplicate.
  if (!account.email.empty()) {
    Stmt s(*db, "SELECT 1 FROM accounts WHERE email = ?");
    s.Bind(1, account.email);
    if (s.Step() == StepResult::kRow) return StoreResult::kDuplicateEmail;
  }
  Stmt s(*db,
         "INSERT INTO accounts(name, email, password_hash, plan_id, reg_time, reg_ip, status) "
         "VALUES(?, ?, ?, ?, ?, ?, ?) RETURNING id");
  s.Bind(1, account.name).Bind(2, account.email).Bind(3, account.password_hash);
  s.Bind(4, account.plan_id).Bind(5, account.reg_time).Bind(6, account.reg_ip);
  s.Bind(7, account.status);
  // RETURNING id makes success visible as a row, so anything else counts as a failed insert.
  if (s.Step() != StepResult::kRow) return StoreResult::kError;
  const std::int64_t new_id = s.Int(0);
  if (!tx.Commit()) return StoreResult::kError;
  if (id) *id = new_id;
  return StoreResult::kOk;
}

// The name column is declared COLLATE NOCASE, which in SQLite makes a lookup of "Bob" find "bob".
std::optional<Account> Storage::FindAccountByName(std::string_view name) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db, Sql("SELECT ", kAccountColumns, " FROM accounts WHERE name = ?").c_str());
  s.Bind(1, name);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return ReadAccount(s);
}

std::optional<Account> Storage::FindAccountByEmail(std::string_view email) {
  // Without this test an empty email would match some account stored without one, and the caller
  // would get a stranger's record.
  if (email.empty()) return std::nullopt;
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db, Sql("SELECT ", kAccountColumns, " FROM accounts WHERE email = ?").c_str());
  s.Bind(1, email);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return ReadAccount(s);
}

// Fetches by primary key, so at most one row can match.
std::optional<Account> Storage::AccountById(std::int64_t id) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db, Sql("SELECT ", kAccountColumns, " FROM accounts WHERE id = ?").c_str());
  s.Bind(1, id);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return ReadAccount(s);
}

// Takes the finished hash; no hashing is done here. The new hash and the end of the logins are
// committed together, so a changed password cannot leave old sessions usable.
bool Storage::SetPassword(std::int64_t account_id, std::string_view password_hash) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Transaction tx(*db);
  Stmt s(*db, "UPDATE accounts SET password_hash = ? WHERE id = ?");
  s.Bind(1, password_hash).Bind(2, account_id);
  // An unknown account changes 0 rows and ends the method before any session is touched.
  if (!s.Run() || s.Changes() != 1) return false;
  // A new password ends every login of the account.
  Stmt end(*db, "DELETE FROM sessions WHERE account_id = ?");
  end.Bind(1, account_id);
  return end.Run() && tx.Commit();
}

// The notice carries the account id, not the plan id, so a receiver has to read the account again
// to learn its new plan.
bool Storage::SetAccountPlan(std::int64_t account_id, std::int64_t plan_id) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "UPDATE accounts SET plan_id = ? WHERE id = ?");
  s.Bind(1, plan_id).Bind(2, account_id);
  if (!s.Run() || s.Changes() != 1) return false;
  Announce(*db, ChangeText(ChangeKind::kAccountPlan, account_id));
  return true;
}

// Gives the ids in no fixed order. It lets a change to one plan be carried to the accounts that
// use it.
std::vector<std::int64_t> Storage::AccountsOnPlan(std::int64_t plan_id) {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT id FROM accounts WHERE plan_id = ?");
  s.Bind(1, plan_id);
  std::vector<std::int64_t> out;
  while (s.Step() == StepResult::kRow) out.push_back(s.Int(0));
  return out;
}

// Ordered by id, and each Account includes its password hash.
std::vector<Account> Storage::ListAccounts() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, Sql("SELECT ", kAccountColumns, " FROM accounts ORDER BY id").c_str());
  std::vector<Account> out;
  while (s.Step() == StepResult::kRow) out.push_back(ReadAccount(s));
  return out;
}

// ---- Sessions ----

bool Storage::ReplaceSession(std::int64_t account_id, std::string_view token_hash,
                             std::string_view login_time) {
  // Keeps an account to a single login: the old session goes and the new one comes in one
  // transaction. If the insert fails, Commit is not reached, so the account is not left without
  // its previous session.
  auto db = pool_.Acquire();
  if (!db) return false;
  Transaction tx(*db);
  Stmt end(*db, "DELETE FROM sessions WHERE account_id = ?");
  end.Bind(1, account_id);
  Stmt add(*db,
           "INSERT INTO sessions(token_hash, account_id, login_time, created) VALUES(?, ?, ?, ?)");
  // The created column is in seconds, unlike the millisecond times in node_status and the start
  // tables.
  add.Bind(1, token_hash).Bind(2, account_id).Bind(3, login_time).Bind(4, NowEpochSeconds());
  // The && chain fixes the order: delete, insert, commit, with each step skipped once an earlier
  // one fails.
  return end.Run() && add.Run() && tx.Commit();
}

// The caller passes the hash of the token, in the same form as given to ReplaceSession, since only
// hashes are stored. login_time may be null and is written only when the session exists.
std::optional<std::int64_t> Storage::FindSession(std::string_view token_hash,
                                                 std::string* login_time) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db, "SELECT account_id, login_time FROM sessions WHERE token_hash = ?");
  s.Bind(1, token_hash);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  if (login_time) *login_time = s.Text(1);
  return s.Int(0);
}

// Succeeds even if no such session exists, so ending a login twice is not an error.
bool Storage::RemoveSession(std::string_view token_hash) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "DELETE FROM sessions WHERE token_hash = ?");
  s.Bind(1, token_hash);
  return s.Run();
}

// ---- Mappings ----

bool Storage::AddMapping(Mapping* m) {
  // Ignores the id the mapping comes with and fills it in only on success.
  auto db = pool_.Acquire();
  if (!db) return false;
  // Ids are drawn at random so that knowing one mapping's id tells nothing about
  // another's; a clash with an existing row draws again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::int64_t id = RandomMappingId();
    // With random ids, seq alone records the order of creation. It is one more than the highest in
    // the table: after 7 comes 8, and in an empty table MAX gives NULL, which COALESCE turns into
    // 0, so the first row gets 1.
    Stmt s(*db,
           "INSERT INTO mappings(id, account_id, nat_name, protocol, n_ip, n_port, w_port, server, "
           "domain, setting, created, seq) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
           "(SELECT COALESCE(MAX(seq), 0) + 1 FROM mappings))");
    s.Bind(1, id).Bind(2, m->account_id).Bind(3, m->nat_name).Bind(4, m->protocol);
    s.Bind(5, m->n_ip).Bind(6, m->n_port).Bind(7, m->w_port).Bind(8, m->server);
    s.Bind(9, m->domain).Bind(10, m->setting).Bind(11, NowEpochSeconds());
    // Step is used instead of Run because its result tells a constraint violation apart from other
    // errors.
    const StepResult rc = s.Step();
    if (rc == StepResult::kDone) {
      m->id = id;
      return true;
    }
    // Only a constraint violation is worth another id. The result does not say which constraint it
    // was, so an account that does not exist can also use up the 16 attempts before false is
    // returned.
    if (rc != StepResult::kConstraint) return false;
  }
  return false;
}

// The account id is part of the condition, not a value to store: a mapping of another account
// matches no row and gives false, and ownership cannot be moved. created and seq stay untouched,
// so an edited mapping keeps its place in lists.
bool Storage::UpdateMapping(const Mapping& m) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db,
         "UPDATE mappings SET nat_name = ?, protocol = ?, n_ip = ?, n_port = ?, w_port = ?, "
         "server = ?, domain = ?, setting = ? WHERE id = ? AND account_id = ?");
  s.Bind(1, m.nat_name).Bind(2, m.protocol).Bind(3, m.n_ip).Bind(4, m.n_port).Bind(5, m.w_port);
  s.Bind(6, m.server).Bind(7, m.domain).Bind(8, m.setting).Bind(9, m.id).Bind(10, m.account_id);
  return s.Run() && s.Changes() == 1;
}

// operator_commands has no foreign key to mappings, so its rows must be deleted by hand or they
// would outlive the mapping. Rows in instances and pending_starts are left alone.
bool Storage::RemoveMapping(std::int64_t mapping_id) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Transaction tx(*db);
  Stmt lists(*db, "DELETE FROM access_lists WHERE mapping_id = ?");
  lists.Bind(1, mapping_id);
  Stmt commands(*db, "DELETE FROM operator_commands WHERE mapping_id = ?");
  commands.Bind(1, mapping_id);
  Stmt s(*db, "DELETE FROM mappings WHERE id = ?");
  s.Bind(1, mapping_id);
  if (!lists.Run() || !commands.Run() || !s.Run()) return false;
  const bool removed = s.Changes() == 1;
  // An unknown id still commits the other deletions but returns false, so true means that a
  // mapping was really removed.
  return tx.Commit() && removed;
}

// Does not look at the owner; the returned account_id is there for callers that must compare it.
std::optional<Mapping> Storage::FindMapping(std::int64_t mapping_id) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db, Sql("SELECT ", kMappingColumns, " FROM mappings WHERE id = ?").c_str());
  s.Bind(1, mapping_id);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return ReadMapping(s);
}

// Sorting by seq gives creation order, which the random ids cannot. The id settles ties, since
// nothing in the table forces seq to be unique.
std::vector<Mapping> Storage::MappingsOfAccount(std::int64_t account_id) {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db,
         Sql("SELECT ", kMappingColumns, " FROM mappings WHERE account_id = ? ORDER BY seq, id")
             .c_str());
  s.Bind(1, account_id);
  std::vector<Mapping> out;
  while (s.Step() == StepResult::kRow) out.push_back(ReadMapping(s));
  return out;
}

// Counts stored mappings whether or not they are running; CountRunningMappings covers the running
// ones. A failed query also gives 0.
int Storage::CountMappings(std::int64_t account_id) {
  auto db = pool_.Acquire();
  if (!db) return 0;
  Stmt s(*db, "SELECT COUNT(*) FROM mappings WHERE account_id = ?");
  s.Bind(1, account_id);
  return s.Step() == StepResult::kRow ? static_cast<int>(s.Int(0)) : 0;
}

// The port is matched in SQL, where mappings_port can serve it, and the protocols here, since
// their number varies. An empty protocol list gives an empty result.
std::vector<Mapping> Storage::MappingsWithPort(int w_port,
                                               const std::vector<std::string>& protocols) {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(
      *db,
      Sql("SELECT ", kMappingColumns, " FROM mappings WHERE w_port = ? ORDER BY seq, id").c_str());
  s.Bind(1, w_port);
  std::vector<Mapping> out;
  while (s.Step() == StepResult::kRow) {
    Mapping m = ReadMapping(s);
    for (const auto& p : protocols) {
      if (m.protocol == p) {
        out.push_back(std::move(m));
        // The break is needed because m has just been moved from; it also keeps a protocol listed
        // twice from adding the mapping twice.
        break;
      }
    }
  }
  return out;
}

// Only rows whose protocol is exactly 'HTTP' count. The domain column has no NOCASE, so the
// comparison is case-sensitive and the caller's spelling must match the stored one.
std::vector<Mapping> Storage::MappingsWithDomain(std::string_view domain) {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, Sql("SELECT ", kMappingColumns,
                  " FROM mappings WHERE domain = ? AND protocol = 'HTTP' ORDER BY seq, id")
                  .c_str());
  s.Bind(1, domain);
  std::vector<Mapping> out;
  while (s.Step() == StepResult::kRow) out.push_back(ReadMapping(s));
  return out;
}

// ---- Access lists ----

std::string Storage::GetAccessList(std::int64_t mapping_id, std::string_view mode) {
  // Returns an empty string for a list that was not set, one stored empty, and a failed read
  // alike.
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT text FROM access_lists WHERE mapping_id = ? AND mode = ?");
  s.Bind(1, mapping_id).Bind(2, mode);
  return s.Step() == StepResult::kRow ? s.Text(0) : std::string();
}

// A mapping has at most one text per mode, so a second call replaces the first. The table's CHECK
// refuses modes other than 'black' and 'white', which then give false and no notice.
bool Storage::SetAccessList(std::int64_t mapping_id, std::string_view mode, std::string_view text) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db,
         "INSERT INTO access_lists(mapping_id, mode, text) VALUES(?, ?, ?) "
         "ON CONFLICT(mapping_id, mode) DO UPDATE SET text = excluded.text");
  s.Bind(1, mapping_id).Bind(2, mode).Bind(3, text);
  if (!s.Run()) return false;
  Announce(*db, ChangeText(ChangeKind::kAccessList, mapping_id));
  return true;
}

// ---- Templates, version, constants ----

std::vector<Template> Storage::ListTemplates() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT name, protocol, n_ip, n_port, tip FROM templates ORDER BY id");
  std::vector<Template> out;
  while (s.Step() == StepResult::kRow) {
    // The values fill the fields of Template by position, so the select list must follow the order
    // of the struct's members.
    out.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4)});
  }
  return out;
}

// Swaps the whole set in one transaction, so others do not see a half-filled table. An empty
// vector clears it.
bool Storage::ReplaceTemplates(const std::vector<Template>& templates) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Transaction tx(*db);
  if (!tx.ok() || !db->Exec("DELETE FROM templates")) return false;
  // Inserting in the order of the vector matters because ListTemplates sorts by the assigned ids.
  for (const auto& t : templates) {
    Stmt s(*db, "INSERT INTO templates(name, protocol, n_ip, n_port, tip) VALUES(?, ?, ?, ?, ?)");
    s.Bind(1, t.name).Bind(2, t.protocol).Bind(3, t.n_ip).Bind(4, t.n_port).Bind(5, t.tip);
    if (!s.Run()) return false;
  }
  return tx.Commit();
}

// Before SetVersionInfo has been called there is no row, and a default VersionInfo is returned.
VersionInfo Storage::GetVersionInfo() {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT ver, url, md5, log FROM version_info WHERE id = 1");
  if (s.Step() != StepResult::kRow) return {};
  return {s.Text(0), s.Text(1), s.Text(2), s.Text(3)};
}

bool Storage::SetVersionInfo(const VersionInfo& info) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // The fixed id 1 sends each call to the same row: the first inserts it and later ones overwrite
  // all four fields.
  Stmt s(*db,
         "INSERT INTO version_info(id, ver, url, md5, log) VALUES(1, ?, ?, ?, ?) "
         "ON CONFLICT(id) DO UPDATE SET ver = excluded.ver, url = excluded.url, "
         "md5 = excluded.md5, log = excluded.log");
  s.Bind(1, info.ver).Bind(2, info.url).Bind(3, info.md5).Bind(4, info.log);
  return s.Run();
}

// A missing key and a stored empty value look the same to the caller.
std::string Storage::GetConstant(std::string_view key) {
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, "SELECT value FROM constants WHERE key = ?");
  s.Bind(1, key);
  return s.Step() == StepResult::kRow ? s.Text(0) : std::string();
}

bool Storage::SetConstant(std::string_view key, std::string_view value) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // Inserts or overwrites in one statement, so the caller need not know whether the key exists.
  Stmt s(*db,
         "INSERT INTO constants(key, value) VALUES(?, ?) "
         "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  s.Bind(1, key).Bind(2, value);
  return s.Run();
}

// ---- Instances ----

bool Storage::AddInstance(const InstanceRow& row) {
  // The token is the primary key, so adding the same one twice fails and leaves the first row
  // unchanged.
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db,
         "INSERT INTO instances(token, mapping_id, account_id, node_id, line, protocol, started) "
         "VALUES(?, ?, ?, ?, ?, ?, ?)");
  s.Bind(1, row.token).Bind(2, row.mapping_id).Bind(3, row.account_id).Bind(4, row.node_id);
  s.Bind(5, row.line).Bind(6, row.protocol).Bind(7, row.started);
  return s.Run();
}

// True means that the statement ran, not that an instance was found.
bool Storage::RemoveInstance(std::string_view token) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "DELETE FROM instances WHERE token = ?");
  s.Bind(1, token);
  return s.Run();
}

// Clears a node's instances in one statement, for example for a node reported by
// DeadNodesWithInstances. A return of 0 can mean none or a failure.
int Storage::RemoveInstancesOfNode(std::string_view node_id) {
  auto db = pool_.Acquire();
  if (!db) return 0;
  Stmt s(*db, "DELETE FROM instances WHERE node_id = ?");
  s.Bind(1, node_id);
  return s.Run() ? s.Changes() : 0;
}

// Columns are read in the order of InstanceRow's fields, as the braces below fill them by
// position.
std::optional<InstanceRow> Storage::FindInstance(std::string_view token) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db,
         "SELECT token, mapping_id, account_id, node_id, line, protocol, started FROM instances "
         "WHERE token = ?");
  s.Bind(1, token);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return InstanceRow{s.Text(0), s.Int(1), s.Int(2), s.Text(3), s.Text(4), s.Text(5), s.Int(6)};
}

// Counts mappings, not instances. If mapping 5 has two instances and mapping 9 has one, excluding
// 9 gives 1: the two rows of 5 collapse through DISTINCT. The exclusion keeps a mapping that is
// being started again from counting against itself.
int Storage::CountRunningMappings(std::int64_t account_id, std::int64_t exclude_mapping_id) {
  auto db = pool_.Acquire();
  if (!db) return 0;
  Stmt s(*db,
         "SELECT COUNT(DISTINCT mapping_id) FROM instances WHERE account_id = ? AND "
         "mapping_id <> ?");
  s.Bind(1, account_id).Bind(2, exclude_mapping_id);
  return s.Step() == StepResult::kRow ? static_cast<int>(s.Int(0)) : 0;
}

// Here each instance counts, so two instances of one mapping on the same line and protocol add 2.
int Storage::CountInstancesOfLine(std::string_view line, std::string_view protocol) {
  auto db = pool_.Acquire();
  if (!db) return 0;
  Stmt s(*db, "SELECT COUNT(*) FROM instances WHERE line = ? AND protocol = ?");
  s.Bind(1, line).Bind(2, protocol);
  return s.Step() == StepResult::kRow ? static_cast<int>(s.Int(0)) : 0;
}

// ---- Node addresses ----

bool Storage::SetNodeAddress(std::string_view node_id, std::string_view host, int link_port) {
  // Doubles as the node's sign of life: each call renews updated, which LiveNodes and
  // DeadNodesWithInstances test. A node has to call it again within their timeout even if its
  // address is unchanged.
  auto db = pool_.Acquire();
  if (!db) return false;
  // The clock is an SQL expression and so is spliced in rather than bound, which leaves three
  // parameters for four columns.
  Stmt s(*db, std::string("INSERT INTO node_status(node_id, host, link_port, updated) VALUES(?, "
                          "?, ?, ") +
                  DbNowMs(db->dialect()) +
                  ") ON CONFLICT(node_id) DO UPDATE SET host = excluded.host, "
                  "link_port = excluded.link_port, updated = excluded.updated");
  s.Bind(1, node_id).Bind(2, host).Bind(3, link_port);
  return s.Run();
}

// The node drops out of LiveNodes at once, without waiting for the timeout, and any instances it
// still has make it appear in DeadNodesWithInstances.
bool Storage::ClearNodeAddress(std::string_view node_id) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "DELETE FROM node_status WHERE node_id = ?");
  s.Bind(1, node_id);
  return s.Run();
}

// Both pointers must be valid; they are written only when a row is found. The age of the row is
// not tested, so a silent node's last address is still returned.
bool Storage::FindNodeAddress(std::string_view node_id, std::string* host, int* link_port) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "SELECT host, link_port FROM node_status WHERE node_id = ?");
  s.Bind(1, node_id);
  if (s.Step() != StepResult::kRow) return false;
  *host = s.Text(0);
  *link_port = static_cast<int>(s.Int(1));
  return true;
}

// ---- Start grants ----

bool Storage::AddStartGrant(std::int64_t account_id, std::string_view node_id,
                            std::string_view address, std::int64_t expires_ms) {
  // Stores a permission for one start on a node, which ConsumeStartGrant uses up. Old rows are
  // cleared here, so the table needs no separate cleanup.
  auto db = pool_.Acquire();
  if (!db) return false;
  Transaction tx(*db);
  Stmt purge(*db, "DELETE FROM start_grants WHERE expires < ?");
  // The cutoff is the new grant's expiry less 24 hours, because the current time is not passed in.
  // With an expiry of 100000000 ms, rows that expired before 13600000 go. For grants that live
  // less than a day the cutoff lies in the past, so valid ones are kept.
  purge.Bind(1, expires_ms - 24LL * 3600 * 1000);
  Stmt s(*db, "INSERT INTO start_grants(account_id, node_id, address, expires) VALUES(?, ?, ?, ?)");
  s.Bind(1, account_id).Bind(2, node_id).Bind(3, address).Bind(4, expires_ms);
  return purge.Run() && s.Run() && tx.Commit();
}

bool Storage::ConsumeStartGrant(std::int64_t account_id, std::string_view node_id,
                                std::string_view address, std::int64_t now_ms) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Transaction tx(*db);
  // The address is bound twice: the first turns the test off when the caller gives an empty one,
  // the second compares. Of several matches the one expiring soonest is taken, which saves the
  // longer-lived ones. With expiries 5000 and 9000, now_ms 5000 takes the first, as the bound is
  // inclusive, and 6000 takes the second.
  Stmt find(*db,
            "SELECT id FROM start_grants WHERE account_id = ? AND node_id = ? AND expires >= ? "
            "AND (? = '' OR address = ?) ORDER BY expires LIMIT 1");
  find.Bind(1, account_id).Bind(2, node_id).Bind(3, now_ms).Bind(4, address).Bind(5, address);
  if (find.Step() != StepResult::kRow) return false;
  std::int64_t id = find.Int(0);
  Stmt use(*db, "DELETE FROM start_grants WHERE id = ?");
  use.Bind(1, id);
  // Two processes may find the same grant, but a row can be deleted only once; requiring one
  // changed row lets just one of them succeed.
  return use.Run() && use.Changes() == 1 && tx.Commit();
}

// Applies the conditions of ConsumeStartGrant without using the grant up, and the two must be kept
// alike. A true answer reserves nothing: the grant may be gone when it is consumed.
bool Storage::PeekStartGrant(std::int64_t account_id, std::string_view node_id,
                             std::string_view address, std::int64_t now_ms) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt find(*db,
            "SELECT 1 FROM start_grants WHERE account_id = ? AND node_id = ? AND expires >= ? "
            "AND (? = '' OR address = ?) LIMIT 1");
  find.Bind(1, account_id).Bind(2, node_id).Bind(3, now_ms).Bind(4, address).Bind(5, address);
  return find.Step() == StepResult::kRow;
}

// ---- Pending starts ----

bool Storage::AddPendingStart(std::string_view token, std::int64_t mapping_id,
                              std::int64_t account_id, std::string_view node_id,
                              std::int64_t expires_ms) {
  // Begins a start that waits for confirmation: confirmed defaults to 0, ConfirmPendingStart sets
  // it and IsPendingStartConfirmed reads it. A repeated token fails on the primary key.
  auto db = pool_.Acquire();
  if (!db) return false;
  Transaction tx(*db);
  Stmt purge(*db, "DELETE FROM pending_starts WHERE expires < ?");
  // Works like the purge in AddStartGrant but with one hour, 3600000 ms, so a start has to be
  // given less than an hour to live for the cutoff to lie in the past.
  purge.Bind(1, expires_ms - 3600LL * 1000);
  Stmt s(*db,
         "INSERT INTO pending_starts(token, mapping_id, account_id, node_id, expires) "
         "VALUES(?, ?, ?, ?, ?)");
  s.Bind(1, token).Bind(2, mapping_id).Bind(3, account_id).Bind(4, node_id).Bind(5, expires_ms);
  return purge.Run() && s.Run() && tx.Commit();
}

// The token alone is not enough: the account must match and the time must not be past expires. A
// repeated confirmation still matches the row, so it returns true again.
bool Storage::ConfirmPendingStart(std::string_view token, std::int64_t account_id,
                                  std::int64_t now_ms) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db,
         "UPDATE pending_starts SET confirmed = 1 WHERE token = ? AND account_id = ? AND "
         "expires >= ?");
  s.Bind(1, token).Bind(2, account_id).Bind(3, now_ms);
  return s.Run() && s.Changes() == 1;
}

// Does not test expires, so a start confirmed in time stays confirmed until its row is removed.
// False covers an unknown token as well as one still waiting.
bool Storage::IsPendingStartConfirmed(std::string_view token) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "SELECT confirmed FROM pending_starts WHERE token = ?");
  s.Bind(1, token);
  return s.Step() == StepResult::kRow && s.Int(0) == 1;
}

// Also true for a token that is already gone.
bool Storage::RemovePendingStart(std::string_view token) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "DELETE FROM pending_starts WHERE token = ?");
  s.Bind(1, token);
  return s.Run();
}

// The counterpart of RemoveInstancesOfNode for starts that have not become instances; a failure
// gives 0.
int Storage::RemovePendingStartsOfNode(std::string_view node_id) {
  auto db = pool_.Acquire();
  if (!db) return 0;
  Stmt s(*db, "DELETE FROM pending_starts WHERE node_id = ?");
  s.Bind(1, node_id);
  return s.Run() ? s.Changes() : 0;
}

// ---- Operator commands ----

bool Storage::AddOperatorCommand(std::int64_t mapping_id, std::string_view command,
                                 std::int64_t now, std::int64_t* id) {
  // Queues a command: state defaults to 'pending', PendingOperatorCommands hands it out and
  // FinishOperatorCommand records the outcome. No check is made that the mapping exists.
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db,
         "INSERT INTO operator_commands(mapping_id, command, created) VALUES(?, ?, ?) "
         "RETURNING id");
  s.Bind(1, mapping_id).Bind(2, command).Bind(3, now);
  if (s.Step() != StepResult::kRow) return false;
  if (id) *id = s.Int(0);
  // The notice carries no id, so a receiver reads the queue to find what is new.
  Announce(*db, ChangeText(ChangeKind::kCommand));
  return true;
}

std::vector<OperatorCommand> Storage::PendingOperatorCommands() {
  auto db = pool_.Acquire();
  if (!db) return {};
  // Ordering by id hands commands out as they were queued. Reading does not claim them: the same
  // rows come back until FinishOperatorCommand changes their state.
  Stmt s(*db,
         "SELECT id, mapping_id, command, created, state, note FROM operator_commands "
         "WHERE state = 'pending' ORDER BY id");
  std::vector<OperatorCommand> out;
  while (s.Step() == StepResult::kRow) {
    out.push_back({s.Int(0), s.Int(1), s.Text(2), s.Int(3), s.Text(4), s.Text(5)});
  }
  return out;
}

// A state other than 'pending' takes the command out of the queue, while the row stays for
// FindOperatorCommand until its mapping is removed. An unknown id still gives true.
bool Storage::FinishOperatorCommand(std::int64_t id, std::string_view state,
                                    std::string_view note) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, "UPDATE operator_commands SET state = ?, note = ? WHERE id = ?");
  s.Bind(1, state).Bind(2, note).Bind(3, id);
  return s.Run();
}

// Returns commands in any state, so whoever queued one can follow it by the id from
// AddOperatorCommand.
std::optional<OperatorCommand> Storage::FindOperatorCommand(std::int64_t id) {
  auto db = pool_.Acquire();
  if (!db) return std::nullopt;
  Stmt s(*db,
         "SELECT id, mapping_id, command, created, state, note FROM operator_commands "
         "WHERE id = ?");
  s.Bind(1, id);
  if (s.Step() != StepResult::kRow) return std::nullopt;
  return OperatorCommand{s.Int(0), s.Int(1), s.Text(2), s.Int(3), s.Text(4), s.Text(5)};
}

}  // namespace portlyn::server

namespace portlyn::server {

// ---- Roles on many hosts ----

std::vector<std::string> Storage::LiveNodes(int timeout_ms) {
  // A node is live if its last SetNodeAddress is at most timeout_ms old by the database's clock.
  // At 100000 with a timeout of 15000, rows updated at 85000 or later qualify.
  auto db = pool_.Acquire();
  if (!db) return {};
  Stmt s(*db, std::string("SELECT node_id FROM node_status WHERE updated >= ") +
                  DbNowMs(db->dialect()) + " - ? ORDER BY node_id");
  s.Bind(1, timeout_ms);
  std::vector<std::string> out;
  while (s.Step() == StepResult::kRow) out.push_back(s.Text(0));
  return out;
}

std::vector<std::string> Storage::DeadNodesWithInstances(int timeout_ms) {
  auto db = pool_.Acquire();
  if (!db) return {};
  // UNION and EXCEPT are taken from left to right, so live nodes are subtracted from both sources
  // together. With instances on A and B, a pending start on C and only A live, the result is B and
  // C. A node with no status row counts as dead, and each name appears once.
  Stmt s(*db, std::string("SELECT node_id FROM instances UNION SELECT node_id FROM "
                          "pending_starts EXCEPT SELECT node_id FROM node_status WHERE "
                          "updated >= ") +
                  DbNowMs(db->dialect()) + " - ?");
  s.Bind(1, timeout_ms);
  std::vector<std::string> out;
  while (s.Step() == StepResult::kRow) out.push_back(s.Text(0));
  return out;
}

// The first call creates the row and later ones renew its time. It must be repeated within the
// timeout used by OnlineElsewhere, or the server's accounts stop counting as online.
bool Storage::ControlAlive(std::string_view server_id) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, std::string("INSERT INTO control_status(server_id, updated) VALUES(?, ") +
                  DbNowMs(db->dialect()) +
                  ") ON CONFLICT(server_id) DO UPDATE SET updated = excluded.updated");
  s.Bind(1, server_id);
  return s.Run();
}

// Removes the server's accounts and its status row in one transaction, so neither is left behind
// without the other.
bool Storage::ControlGone(std::string_view server_id) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Transaction tx(*db);
  Stmt online(*db, "DELETE FROM online_accounts WHERE server_id = ?");
  online.Bind(1, server_id);
  Stmt status(*db, "DELETE FROM control_status WHERE server_id = ?");
  status.Bind(1, server_id);
  return online.Run() && status.Run() && tx.Commit();
}

// An account has a single row, so a login at another server takes it over and the latest caller
// wins.
bool Storage::SetOnline(std::int64_t account_id, std::string_view server_id) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db,
         "INSERT INTO online_accounts(account_id, server_id, since) VALUES(?, ?, ?) "
         "ON CONFLICT(account_id) DO UPDATE SET server_id = excluded.server_id, "
         "since = excluded.since");
  s.Bind(1, account_id).Bind(2, server_id).Bind(3, NowEpochSeconds());
  return s.Run();
}

bool Storage::SetOffline(std::int64_t account_id, std::string_view server_id) {
  auto db = pool_.Acquire();
  if (!db) return false;
  // The server id guards against a late logout: if an account has moved from server A to B, a
  // SetOffline from A matches nothing and B's entry stays.
  Stmt s(*db, "DELETE FROM online_accounts WHERE account_id = ? AND server_id = ?");
  s.Bind(1, account_id).Bind(2, server_id);
  return s.Run();
}

// The join with control_status makes entries of a silent server count for nothing, so an account
// is not locked to a server that stopped without calling ControlGone. If A holds the account and
// was last alive 5000 ms ago, B asking with a timeout of 15000 gets true, while A itself gets
// false.
bool Storage::OnlineElsewhere(std::int64_t account_id, std::string_view server_id, int timeout_ms) {
  auto db = pool_.Acquire();
  if (!db) return false;
  Stmt s(*db, std::string("SELECT 1 FROM online_accounts o JOIN control_status c ON "
                          "c.server_id = o.server_id WHERE o.account_id = ? AND "
                          "o.server_id <> ? AND c.updated >= ") +
                  DbNowMs(db->dialect()) + " - ?");
  s.Bind(1, account_id).Bind(2, server_id).Bind(3, timeout_ms);
  return s.Step() == StepResult::kRow;
}

}  // namespace portlyn::server
