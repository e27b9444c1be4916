// Stmt and Transaction: a statement on a lent connection, finished when it goes
// out of scope, and a write transaction that rolls back unless committed. The
// caller holds the connection's lease for as long as either lives.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/sql_connection.h"

namespace portlyn::server {

class Stmt {
 public:
  Stmt(SqlConnection& db, std::string_view sql) : cursor_(db.Prepare(sql)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  template <std::integral T>
  Stmt& Bind(int index, T value) {
    cursor_->BindInt(index, static_cast<std::int64_t>(value));
    return *this;
  }
  Stmt& Bind(int index, std::string_view value) {
    cursor_->BindText(index, value);
    return *this;
  }
  Stmt& Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }
  Stmt& Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  StepResult Step() { return cursor_->Step(); }
  bool Run() { return Step() == StepResult::kDone; }
  std::int64_t Int(int column) { return cursor_->Int(column); }
  std::string Text(int column) { return cursor_->Text(column); }
  std::int64_t Changes() { return cursor_->Changes(); }

 private:
  std::unique_ptr<SqlCursor> cursor_;
};

// Begins on construction; rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(SqlConnection& db) : db_(db) { ok_ = db_.Begin(); }
  ~Transaction() {
    if (ok_ && !done_) db_.Rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool ok() const { return ok_; }
  bool Commit() {
    done_ = true;
    return ok_ && db_.Commit();
  }

 private:
  SqlConnection& db_;
  bool ok_ = false;
  bool done_ = false;
};

}  // namespace portlyn::server
