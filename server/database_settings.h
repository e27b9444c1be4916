// DatabaseSettings: which database the service keeps its tables in ("[database]"
// in the settings file). Plain data.
#pragma once

#include <string>
#include <string_view>

namespace portlyn::server {

struct DatabaseSettings {
  // Empty or "sqlite": the file portlyn.db in the data directory. Otherwise a
  // PostgreSQL connection: a "postgresql://user@host:port/db" URL or libpq's
  // "host=... dbname=..." text. Never logged.
  std::string connection;
  // A file holding the PostgreSQL password (first line); empty: libpq's own
  // PGPASSWORD or ~/.pgpass, or none.
  std::string password_file;
  // PostgreSQL connections held at most, and how long a call may wait for one,
  // for the link or for an answer.
  int pool_size = 4;
  int timeout_ms = 5000;
  // The SQLite file (set from the data directory, not read from the file).
  std::string sqlite_path;

  bool UsesPostgres() const { return !connection.empty() && connection != "sqlite"; }
};

}  // namespace portlyn::server
