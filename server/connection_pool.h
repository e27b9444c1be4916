// ConnectionPool: the service's connections to its database, lent to one thread
// at a time. SQLite has one connection (a file on this host); PostgreSQL up to
// pool_size, opened as they are needed. Acquire waits at most the time-out for
// a free connection and, for PostgreSQL, for a lost link to come back; an empty
// lease means the database is away, which the error sink is told (at most once
// a second). Callers are the roles' job threads and the command line, never an
// I/O thread. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "server/database_settings.h"
#include "server/sql_connection.h"

namespace portlyn::server {

class ConnectionPool {
 public:
  static std::unique_ptr<ConnectionPool> Open(const DatabaseSettings& settings, std::string* error);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A lent connection; back to the pool when it goes out of scope.
  class Lease {
   public:
    Lease() = default;
    Lease(ConnectionPool* pool, std::unique_ptr<SqlConnection> conn)
        : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ && conn_) pool_->GiveBack(std::move(conn_));
    }
    explicit operator bool() const { return conn_ != nullptr; }
    SqlConnection& operator*() const { return *conn_; }
    SqlConnection* operator->() const { return conn_.get(); }

   private:
    ConnectionPool* pool_ = nullptr;
    std::unique_ptr<SqlConnection> conn_;
  };

  Lease Acquire();
  // A connection of the caller's own, outside the pool (PostgreSQL: named
  // application in pg_stat_activity); null with the reason when it cannot be made.
  std::unique_ptr<SqlConnection> OpenOwn(const char* application, std::string* error);
  Dialect dialect() const { return dialect_; }
  // Where the data is, without secrets ("database portlyn on /run/postgresql").
  const std::string& description() const { return description_; }
  // Called with the reason when a call finds the database away.
  void SetErrorSink(std::function<void(const std::string&)> sink);

 private:
  ConnectionPool(const DatabaseSettings& settings, std::string password);
  std::unique_ptr<SqlConnection> Connect(std::string* error);
  void GiveBack(std::unique_ptr<SqlConnection> conn);
  void Report(const std::string& why);

  const DatabaseSettings settings_;
  const std::string password_;
  Dialect dialect_ = Dialect::kSqlite;
  std::string description_;
  int size_ = 1;

  common::Mutex mutex_;
  common::CondVar freed_;
  std::vector<std::unique_ptr<SqlConnection>> idle_ GUARDED_BY(mutex_);
  int open_ GUARDED_BY(mutex_) = 0;  // lent and idle
  std::function<void(const std::string&)> sink_ GUARDED_BY(mutex_);
  std::int64_t last_report_ms_ GUARDED_BY(mutex_) = 0;
};

}  // namespace portlyn::server
