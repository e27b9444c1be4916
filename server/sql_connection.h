// SqlConnection and SqlCursor: one connection to the service's database and one
// statement on it, whatever the back end (SQLite or PostgreSQL). Statements are
// written once with "?" placeholders; a back end that numbers its parameters
// rewrites them. A connection is used by one thread at a time (ConnectionPool
// lends it out); nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace portlyn::server {

enum class Dialect { kSqlite, kPostgres };

// kConstraint: a unique, check or foreign-key rule refused the row.
enum class StepResult { kRow, kDone, kConstraint, kError };

class SqlCursor {
 public:
  virtual ~SqlCursor() = default;
  virtual void BindInt(int index, std::int64_t value) = 0;
  virtual void BindText(int index, std::string_view value) = 0;
  // Runs the statement on the first call; each call moves to the next row.
  virtual StepResult Step() = 0;
  virtual std::int64_t Int(int column) = 0;
  virtual std::string Text(int column) = 0;
  // Rows the statement inserted, changed or removed once it has run.
  virtual std::int64_t Changes() = 0;
};

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  virtual Dialect dialect() const = 0;
  // Never null; a statement that cannot be prepared fails at its first Step.
  virtual std::unique_ptr<SqlCursor> Prepare(std::string_view sql) = 0;
  // One or more statements without parameters.
  virtual bool Exec(std::string_view sql) = 0;
  // A write transaction: one at a time on the whole database, on both back ends.
  virtual bool Begin() = 0;
  virtual bool Commit() = 0;
  virtual void Rollback() = 0;
  // False when the link to the database is gone and could not be made again.
  virtual bool Usable() = 0;
  virtual std::string LastError() = 0;
};

}  // namespace portlyn::server
