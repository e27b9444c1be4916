/*
 * Lends database connections to threads and takes them back, with mutex_ guarding the idle list
 * and the count of open connections. Open makes the first connection itself, so wrong settings
 * fail there and not at the first query. Acquire takes an idle connection or reserves a slot for a
 * new one, and the lease hands it back through GiveBack. Connecting and testing happen outside the
 * lock, so a slow database does not hold up threads returning theirs.
 */
#include "server/connection_pool.h"

#include <chrono>

#include "server/data_dir.h"
#include "server/postgres_connection.h"
#include "server/sqlite_connection.h"
#include "server/text_util.h"

namespace portlyn::server {

std::unique_ptr<ConnectionPool> ConnectionPool::Open(const DatabaseSettings& settings,
                                                     std::string* error) {
  std::string password;
  if (settings.UsesPostgres() && !settings.password_file.empty()) {
    if (!ReadTextFile(settings.password_file, &password)) {
      if (error) *error = "cannot read the database password file " + settings.password_file;
      return nullptr;
    }
    // Keeps the first line only, so a file holding "abc" and a line end yields "abc".
    if (auto end = password.find_first_of("\r\n"); end != std::string::npos) password.resize(end);
  }
  std::unique_ptr<ConnectionPool> pool(new ConnectionPool(settings, std::move(password)));
  auto first = pool->Connect(error);
  if (!first) return nullptr;
  if (auto* pg = dynamic_cast<PostgresConnection*>(first.get())) {
    pool->description_ = "PostgreSQL " + pg->Describe();
  } else {
    pool->description_ = "SQLite " + settings.sqlite_path;
  }
  common::MutexLock lock(pool->mutex_);
  pool->open_ = 1;
  pool->idle_.push_back(std::move(first));
  return pool;
}

ConnectionPool::ConnectionPool(const DatabaseSettings& settings, std::string password)
    : settings_(settings), password_(std::move(password)) {
  dialect_ = settings.UsesPostgres() ? Dialect::kPostgres : Dialect::kSqlite;
  // At least 1, because with a size of 0 Acquire could neither find nor open a connection.
  size_ = dialect_ == Dialect::kPostgres ? std::max(1, settings.pool_size) : 1;
}

ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<SqlConnection> ConnectionPool::Connect(std::string* error) {
  if (dialect_ == Dialect::kSqlite) return SqliteConnection::Open(settings_.sqlite_path, error);
  return PostgresConnection::Open(settings_.connection, password_, settings_.timeout_ms, error);
}

// Not counted in open_, so it neither uses up a pool slot nor waits for one.
std::unique_ptr<SqlConnection> ConnectionPool::OpenOwn(const char* application,
                                                       std::string* error) {
  if (dialect_ == Dialect::kSqlite) return SqliteConnection::Open(settings_.sqlite_path, error);
  return PostgresConnection::Open(settings_.connection, password_, settings_.timeout_ms, error,
                                  application);
}

ConnectionPool::Lease ConnectionPool::Acquire() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.timeout_ms);
  std::unique_ptr<SqlConnection> conn;
  bool open_new = false;
  {
    common::MutexLock lock(mutex_);
    // Tested again after each wake-up, since another thread may have taken the freed connection
    // first.
    while (idle_.empty() && open_ >= size_) {
      if (!freed_.WaitUntil(mutex_, deadline) && idle_.empty() && open_ >= size_) {
        break;
      }
    }
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else if (open_ < size_) {
      // The slot is claimed under the lock, before connecting; otherwise two threads could both
      // take the last one and exceed size_.
      ++open_;
      open_new = true;
    }
  }
  if (!conn && !open_new) {
    Report("no database connection came free within " + std::to_string(settings_.timeout_ms) +
           " ms");
    return {};
  }
  std::string why;
  if (open_new) {
    conn = Connect(&why);
  } else if (!conn->Usable()) {
    why = "the database is unreachable: " + conn->LastError();
    conn.reset();
  }
  if (!conn) {
    {
      common::MutexLock lock(mutex_);
      // Gives up the slot of a failed or dead connection, so a later call can open a fresh one;
      // the notify lets a waiter try at once.
      --open_;
    }
    freed_.NotifyOne();
    Report(why);
    return {};
  }
  return Lease(this, std::move(conn));
}

void ConnectionPool::GiveBack(std::unique_ptr<SqlConnection> conn) {
  {
    common::MutexLock lock(mutex_);
    idle_.push_back(std::move(conn));
  }
  freed_.NotifyOne();
}

void ConnectionPool::SetErrorSink(std::function<void(const std::string&)> sink) {
  common::MutexLock lock(mutex_);
  sink_ = std::move(sink);
}

void ConnectionPool::Report(const std::string& why) {
  std::function<void(const std::string&)> sink;
  {
    common::MutexLock lock(mutex_);
    const std::int64_t now = NowSteadyMs();
    // After a report at 5000 ms, one at 5400 is dropped and one at 6000 passes.
    if (!sink_ || now - last_report_ms_ < 1000) return;
    last_report_ms_ = now;
    sink = sink_;
  }
  // Called on a copy without the lock, so a sink may use the pool without deadlocking.
  sink(why);
}

}  // namespace portlyn::server
