// The database a test's service keeps its tables in. By default SQLite in the
// data directory; when PORTLYN_TEST_PG names the state directory of a running
// test server (scripts/pg_cluster.sh start, which CTest runs once for the whole
// program), a fresh PostgreSQL database of the test's own, dropped at the end.
// When PORTLYN_TEST_PG is set and no server answers, unavailable() says why, and
// the test skips with that message.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "server/database_settings.h"

namespace portlyn::server::testing {

class TestDatabase {
 public:
  TestDatabase() {
    const char* state = std::getenv("PORTLYN_TEST_PG");
    if (!state || !*state) return;
    std::ifstream in(std::string(state) + "/socket_dir");
    if (!std::getline(in, socket_dir_) || socket_dir_.empty()) {
      unavailable_ = "no PostgreSQL test server at " + std::string(state) +
                     " (the postgresql package is not installed?): test skipped";
      return;
    }
    static std::atomic<int> counter{0};
    name_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    if (!Admin("CREATE DATABASE " + name_)) {
      unavailable_ = "the PostgreSQL test server at " + socket_dir_ + " refused a database";
      name_.clear();
      return;
    }
    connection_ = "host=" + socket_dir_ + " user=postgres dbname=" + name_;
  }
  ~TestDatabase() {
    if (!name_.empty()) Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  bool postgres() const { return !connection_.empty(); }
  // Non-empty: the test cannot run on the chosen back end, and why.
  const std::string& unavailable() const { return unavailable_; }
  // The settings file's "connection": empty for SQLite.
  const std::string& connection() const { return connection_; }
  // The settings for a storage of the test's own (SQLite: the file in dir).
  DatabaseSettings Settings(const std::string& dir) const {
    DatabaseSettings s;
    s.connection = connection_;
    s.sqlite_path = dir + "/portlyn.db";
    return s;
  }
  // The test's own database's name (PostgreSQL).
  const std::string& name() const { return name_; }
  // Runs one statement as the server's administrator; on the test's own database
  // with own_database (behind the service's back: nobody is notified).
  bool Admin(const std::string& sql, bool own_database = false) const {
    const std::string info =
        "host=" + socket_dir_ + " user=postgres dbname=" + (own_database ? name_ : "postgres");
    PGconn* conn = PQconnectdb(info.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
      PGresult* r = PQexec(conn, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
    }
    PQfinish(conn);
    return ok;
  }

 private:
  std::string socket_dir_;
  std::string name_;
  std::string connection_;
  std::string unavailable_;
};

}  // namespace portlyn::server::testing
