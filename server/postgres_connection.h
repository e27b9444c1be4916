// PostgresConnection: one libpq connection to the shared PostgreSQL database.
// Every call blocks for at most the time-out given at open (connect, statements,
// a silent peer); a lost link is made again at the next Usable(). A write
// transaction takes the database's one writer lock, so that transactions run one
// after another as they do on SQLite. One thread at a time, as ConnectionPool
// lends it.
#pragma once

#include <memory>
#include <string>

#include "server/sql_connection.h"

struct pg_conn;

namespace portlyn::server {

class PostgresConnection : public SqlConnection {
 public:
  // conninfo: a "postgresql://" URL or "key=value" text; password: empty, or
  // the password (from a file; libpq's own PGPASSWORD and ~/.pgpass work too).
  // application: the name the connection shows in pg_stat_activity.
  static std::unique_ptr<PostgresConnection> Open(const std::string& conninfo,
                                                  const std::string& password, int timeout_ms,
                                                  std::string* error,
                                                  const char* application = "portlyn-server");
  ~PostgresConnection() override;

  Dialect dialect() const override { return Dialect::kPostgres; }
  std::unique_ptr<SqlCursor> Prepare(std::string_view sql) override;
  bool Exec(std::string_view sql) override;
  bool Begin() override;
  bool Commit() override;
  void Rollback() override;
  bool Usable() override;
  std::string LastError() override;
  // Where the connection goes, without its password ("dbname on host").
  std::string Describe();
  pg_conn* raw() { return conn_; }

 private:
  explicit PostgresConnection(pg_conn* conn) : conn_(conn) {}
  pg_conn* conn_;
};

// Opens a connection with the service's settings (time-outs, encoding, name).
pg_conn* ConnectPostgres(const std::string& conninfo, const std::string& password, int timeout_ms,
                         const char* application = "portlyn-server");

}  // namespace portlyn::server
