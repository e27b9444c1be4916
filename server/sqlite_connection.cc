/*
 * Runs the service's SQL on a SQLite file. A connection prepares cursors, each owning one compiled
 * statement: a reading cursor fetches its rows from SQLite one by one, while a writing one
 * finishes its work at the first step and then serves rows from memory. Cursors keep the raw
 * database handle, so they must be gone before their connection closes.
 */
#include "server/sqlite_connection.h"

#include <sqlite3.h>

#include <vector>

namespace portlyn::server {
namespace {

class SqliteCursor : public SqlCursor {
 public:
  // A failed prepare leaves stmt_ null: binds are then ignored, Step returns kError and finalizing
  // null does nothing.
  SqliteCursor(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      stmt_ = nullptr;
    }
  }
  ~SqliteCursor() override { sqlite3_finalize(stmt_); }

  void BindInt(int index, std::int64_t value) override {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
  }
  void BindText(int index, std::string_view value) override {
    if (stmt_) {
      // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view need not outlive this
      // call.
      sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT);
    }
  }
  // A statement that writes runs to its end at the first step, its rows (from
  // RETURNING) kept, so that the transaction may commit while they are read.
  StepResult Step() override {
    if (!stmt_) return StepResult::kError;
    if (!started_) {
      started_ = true;
      writes_ = !sqlite3_stmt_readonly(stmt_);
      if (writes_) {
        StepResult rc;
        while ((rc = Advance()) == StepResult::kRow) {
          Row row;
          for (int c = 0; c < sqlite3_column_count(stmt_); ++c) {
            // Both forms are stored because the next Advance discards the row before the caller
            // has chosen Int or Text.
            row.push_back({sqlite3_column_int64(stmt_, c), ColumnText(c)});
          }
          kept_.push_back(std::move(row));
        }
        if (rc != StepResult::kDone) return rc;
        next_ = 0;
        return kept_.empty() ? StepResult::kDone : StepResult::kRow;
      }
    } else if (writes_) {
      // With two kept rows, the first Step returns row 0, the second moves next_ to 1 and returns
      // a row, and the third reaches 2 and returns kDone.
      return ++next_ < kept_.size() ? StepResult::kRow : StepResult::kDone;
    }
    return Advance();
  }
  std::int64_t Int(int column) override {
    if (!writes_) return sqlite3_column_int64(stmt_, column);
    const Cell* cell = Kept(column);
    return cell ? cell->number : 0;
  }
  std::string Text(int column) override {
    if (!writes_) return ColumnText(column);
    const Cell* cell = Kept(column);
    return cell ? cell->text : std::string();
  }
  std::int64_t Changes() override { return changes_; }

 private:
  struct Cell {
    std::int64_t number = 0;
    std::string text;
  };
  using Row = std::vector<Cell>;

  StepResult Advance() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return StepResult::kRow;
    if (rc == SQLITE_DONE) {
      // Saved at once, since SQLite's counter belongs to the connection and a later write would
      // replace it.
      changes_ = sqlite3_changes(db_);
      return StepResult::kDone;
    }
    // The low byte is the primary code: an extended 2067 (unique rule) masks to 19,
    // SQLITE_CONSTRAINT.
    return (rc & 0xff) == SQLITE_CONSTRAINT ? StepResult::kConstraint : StepResult::kError;
  }
  std::string ColumnText(int column) {
    // The text is fetched before its byte count, so the count fits the converted form; NULL
    // becomes an empty string.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }
  const Cell* Kept(int column) const {
    if (next_ >= kept_.size() || column < 0) return nullptr;
    const Row& row = kept_[next_];
    return static_cast<std::size_t>(column) < row.size() ? &row[static_cast<std::size_t>(column)]
                                                         : nullptr;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::int64_t changes_ = 0;
  bool started_ = false;
  bool writes_ = false;
  std::vector<Row> kept_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<SqliteConnection> SqliteConnection::Open(const std::string& path,
                                                         std::string* error) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own lock on the connection, which is why one thread at a time must use
  // it.
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle; it carries the message and has to be closed.
    if (error) *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<SqliteConnection> c(new SqliteConnection(db));
  if (!c->Exec("PRAGMA journal_mode=WAL") || !c->Exec("PRAGMA foreign_keys=ON") ||
      !c->Exec("PRAGMA synchronous=NORMAL")) {
    if (error) *error = "cannot prepare " + path + ": " + c->LastError();
    return nullptr;
  }
  return c;
}

SqliteConnection::~SqliteConnection() { sqlite3_close(db_); }

std::unique_ptr<SqlCursor> SqliteConnection::Prepare(std::string_view sql) {
  return std::make_unique<SqliteCursor>(db_, sql);
}

bool SqliteConnection::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  return sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// IMMEDIATE takes the write lock now, so a rival writer is waited for here and not at the first
// write.
bool SqliteConnection::Begin() { return Exec("BEGIN IMMEDIATE"); }

bool SqliteConnection::Commit() { return Exec("COMMIT"); }

void SqliteConnection::Rollback() { Exec("ROLLBACK"); }

std::string SqliteConnection::LastError() { return sqlite3_errmsg(db_); }

}  // namespace portlyn::server
