/*
 * Implements the SQL connection interface on one blocking libpq connection. ConnectPostgres sets
 * the time-outs and Open wraps the result. Prepare hands out a cursor that sends its statement at
 * the first Step and then walks the rows held in memory. Begin, Commit and Rollback go through
 * Exec, and Usable brings the connection back to an idle state between uses.
 */
#include "server/postgres_connection.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <vector>

#include "server/sql_dialect.h"

namespace portlyn::server {
namespace {

// The key of the database-wide writer lock (an advisory lock: nothing else in
// the database takes it).
constexpr const char* kBeginWrite = "BEGIN; SELECT pg_advisory_xact_lock(7303042361)";

constexpr Oid kInt8Oid = 20;

// Values go out and come back in text form. conn_ is borrowed, so the connection must outlive the
// cursor.
class PostgresCursor : public SqlCursor {
 public:
  PostgresCursor(PGconn* conn, std::string_view sql) : conn_(conn), sql_(NumberPlaceholders(sql)) {}
  ~PostgresCursor() override { PQclear(result_); }

  void BindInt(int index, std::int64_t value) override {
    // The explicit type spares the server from inferring one, which could be narrower than 64
    // bits.
    Slot(index) = {std::to_string(value), kInt8Oid};
  }
  void BindText(int index, std::string_view value) override {
    Slot(index) = {std::string(value), 0};  // the type follows from where it is used
  }
  StepResult Step() override {
    if (!result_) {
      std::vector<const char*> values;
      std::vector<Oid> types;
      for (const auto& p : params_) {
        values.push_back(p.text.c_str());
        types.push_back(p.type);
      }
      result_ = PQexecParams(conn_, sql_.c_str(), static_cast<int>(params_.size()), types.data(),
                             values.data(), nullptr, nullptr, 0);
      const ExecStatusType status = PQresultStatus(result_);
      // A statement without rows leaves row_ at -1, so the column readers give 0 or an empty text.
      if (status == PGRES_COMMAND_OK) {
        changes_ = std::atoll(PQcmdTuples(result_));
        return StepResult::kDone;
      }
      if (status != PGRES_TUPLES_OK) {
        // SQLSTATE class 23 is an integrity violation: 23505, a duplicate key, gives kConstraint,
        // while 40001, a serialization failure, gives kError.
        const char* state = PQresultErrorField(result_, PG_DIAG_SQLSTATE);
        failed_ = true;
        return state && state[0] == '2' && state[1] == '3' ? StepResult::kConstraint
                                                           : StepResult::kError;
      }
      changes_ = std::atoll(PQcmdTuples(result_));
      row_ = 0;
    } else if (failed_) {
      return StepResult::kError;
    } else {
      ++row_;
    }
    // With two rows, row_ 0 and 1 give kRow and 2 gives kDone; an empty result is done at once.
    return row_ < PQntuples(result_) ? StepResult::kRow : StepResult::kDone;
  }
  std::int64_t Int(int column) override {
    return Valid(column) ? std::atoll(PQgetvalue(result_, row_, column)) : 0;
  }
  std::string Text(int column) override {
    if (!Valid(column)) return {};
    return std::string(PQgetvalue(result_, row_, column),
                       static_cast<std::size_t>(PQgetlength(result_, row_, column)));
  }
  std::int64_t Changes() override { return changes_; }

 private:
  struct Param {
    std::string text;
    Oid type = 0;
  };
  // Indexes count from 1. Binding 3 first makes three slots, and the first two go out as empty
  // texts, not NULLs, unless bound later.
  Param& Slot(int index) {
    const auto at = static_cast<std::size_t>(index > 0 ? index - 1 : 0);
    if (params_.size() <= at) params_.resize(at + 1);
    return params_[at];
  }
  // A NULL, a column out of range, and a call before the first row or after the last all count as
  // not valid; Int then gives 0 and Text an empty string.
  bool Valid(int column) const {
    return result_ && !failed_ && row_ >= 0 && row_ < PQntuples(result_) && column >= 0 &&
           column < PQnfields(result_) && !PQgetisnull(result_, row_, column);
  }

  PGconn* conn_;
  const std::string sql_;
  std::vector<Param> params_;
  PGresult* result_ = nullptr;
  bool failed_ = false;
  int row_ = -1;
  std::int64_t changes_ = 0;
};

}  // namespace

PGconn* ConnectPostgres(const std::string& conninfo, const std::string& password, int timeout_ms,
                        const char* application) {
  // Rounds up to whole seconds, so 1500 ms becomes 2. The floor of 1 here and below matters
  // because libpq and the server take 0 as no time-out.
  const std::string seconds = std::to_string(std::max(1, (timeout_ms + 999) / 1000));
  const std::string ms = std::to_string(std::max(1, timeout_ms));
  // A connection text with its own options replaces this whole string, time-outs included.
  const std::string options =
      "-c statement_timeout=" + ms + " -c lock_timeout=" + ms + " -c client_min_messages=warning";
  // Keywords before "dbname" are defaults the connection text may change; the
  // password after it wins over one the text might carry.
  std::vector<const char*> keys = {"connect_timeout",     "tcp_user_timeout", "keepalives_idle",
                                   "keepalives_interval", "keepalives_count", "client_encoding",
                                   "application_name",    "options",          "dbname"};
  std::vector<const char*> values = {
      seconds.c_str(), ms.c_str(),      "10", "5", "3", "UTF8", application,
      options.c_str(), conninfo.c_str()};
  if (!password.empty()) {
    keys.push_back("password");
    values.push_back(password.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The final 1 lets libpq expand dbname as a full connection text instead of a plain database
  // name.
  return PQconnectdbParams(keys.data(), values.data(), 1);
}

std::unique_ptr<PostgresConnection> PostgresConnection::Open(const std::string& conninfo,
                                                             const std::string& password,
                                                             int timeout_ms, std::string* error,
                                                             const char* application) {
  PGconn* conn = ConnectPostgres(conninfo, password, timeout_ms, application);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    if (error) {
      std::string why = conn ? PQerrorMessage(conn) : "out of memory";
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      *error = "cannot reach the PostgreSQL database: " + why;
    }
    // A failed connection still has to be freed, and only after its message was copied; PQfinish
    // accepts null.
    PQfinish(conn);
    return nullptr;
  }
  return std::unique_ptr<PostgresConnection>(new PostgresConnection(conn));
}

PostgresConnection::~PostgresConnection() { PQfinish(conn_); }

std::unique_ptr<SqlCursor> PostgresConnection::Prepare(std::string_view sql) {
  return std::make_unique<PostgresCursor>(conn_, sql);
}

bool PostgresConnection::Exec(std::string_view sql) {
  // PQexec needs a NUL-terminated text, which a string_view does not promise.
  const std::string text(sql);
  PGresult* r = PQexec(conn_, text.c_str());
  const ExecStatusType status = PQresultStatus(r);
  PQclear(r);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// The transaction holds the lock until it commits or rolls back. PQexec returns the result of the
// last statement, here a SELECT, which is why Exec also accepts PGRES_TUPLES_OK.
bool PostgresConnection::Begin() { return Exec(kBeginWrite); }

bool PostgresConnection::Commit() {
  // A transaction a failed statement spoiled ends in a rollback that COMMIT
  // reports as success: it is not one.
  const bool spoiled = PQtransactionStatus(conn_) == PQTRANS_INERROR;
  // The status had to be read first: COMMIT ends the failed transaction and so clears that state.
  const bool ok = Exec("COMMIT");
  return ok && !spoiled;
}

void PostgresConnection::Rollback() { Exec("ROLLBACK"); }

bool PostgresConnection::Usable() {
  // PQreset connects anew with the settings of the first connection; the second test tells whether
  // that worked.
  if (PQstatus(conn_) != CONNECTION_OK) PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  // A lease ends with no transaction left open.
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) Rollback();
  // Rollback returns nothing, so its success is read from the transaction state.
  return PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

std::string PostgresConnection::LastError() {
  std::string why = PQerrorMessage(conn_);
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return why;
}

std::string PostgresConnection::Describe() {
  const char* host = PQhost(conn_);
  return std::string("database ") + PQdb(conn_) + " on " + (host ? host : "?");
}

}  // namespace portlyn::server
