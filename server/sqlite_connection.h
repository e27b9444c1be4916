// SqliteConnection: the database file in the data directory (WAL, foreign keys,
// a busy wait so that roles in other processes may share the file). One thread
// at a time, as ConnectionPool lends it.
#pragma once

#include <memory>
#include <string>

#include "server/sql_connection.h"

struct sqlite3;

namespace portlyn::server {

class SqliteConnection : public SqlConnection {
 public:
  // Opens (creating when missing) the file; nullptr with a reason on failure.
  static std::unique_ptr<SqliteConnection> Open(const std::string& path, std::string* error);
  ~SqliteConnection() override;

  Dialect dialect() const override { return Dialect::kSqlite; }
  std::unique_ptr<SqlCursor> Prepare(std::string_view sql) override;
  bool Exec(std::string_view sql) override;
  bool Begin() override;
  bool Commit() override;
  void Rollback() override;
  bool Usable() override { return true; }
  std::string LastError() override;

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace portlyn::server
