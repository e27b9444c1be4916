/*
 * An id's remainder picks its shard, whose lock covers only the map access, not the use of the
 * connection found. Find raises the shard's user count before it looks, and the Ref lowers it when
 * it goes, which is what WaitForUsers polls.
 */
#include "common/net/connection_table.h"

#include <algorithm>
#include <thread>

#include "common/net/tcp_connection.h"

namespace portlyn::net {

ConnectionTable::Ref::Ref(const Shard* shard, std::shared_ptr<TcpConnection> conn)
    : shard_(shard), conn_(std::move(conn)) {}

ConnectionTable::Ref::~Ref() {
  // The share is dropped before the count: the other way round, WaitForUsers could return while
  // the connection's destructor still runs here.
  conn_.reset();
  shard_->users.fetch_sub(1, std::memory_order_release);
}

ConnectionTable::Ref ConnectionTable::Find(ConnId id) const {
  const Shard& s = ShardOf(id);
  s.users.fetch_add(1, std::memory_order_acq_rel);
  common::MutexLock lk(s.mu);
  auto it = s.map.find(id);
  return Ref(&s, it == s.map.end() ? nullptr : it->second);
}

bool ConnectionTable::Insert(const std::shared_ptr<TcpConnection>& conn, std::size_t max) {
  // Takes a place first, then compares: with max 2 and one present, two racing callers read 1 and
  // 2, and the second gives its place back.
  if (count_.fetch_add(1, std::memory_order_acq_rel) >= max) {
    count_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  Shard& s = ShardOf(conn->id());
  common::MutexLock lk(s.mu);
  s.map.emplace(conn->id(), conn);
  return true;
}

bool ConnectionTable::Erase(ConnId id) {
  {
    Shard& s = ShardOf(id);
    common::MutexLock lk(s.mu);
    s.map.erase(id);
  }
  // Counts down without looking whether the id was there, so call Erase once for each successful
  // Insert.
  return count_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

std::vector<ConnId> ConnectionTable::Ids() const {
  std::vector<ConnId> ids;
  for (const auto& s : shards_) {
    common::MutexLock lk(s.mu);
    for (const auto& [id, c] : s.map) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::shared_ptr<TcpConnection>> ConnectionTable::All(bool only_holding_memory) const {
  std::vector<std::shared_ptr<TcpConnection>> all;
  for (const auto& s : shards_) {
    common::MutexLock lk(s.mu);
    for (const auto& [id, c] : s.map) {
      if (!only_holding_memory || c->holds_memory()) all.push_back(c);
    }
  }
  return all;
}

// A thread that holds a Ref must not call this, or it waits for itself.
void ConnectionTable::WaitForUsers() const {
  for (const auto& s : shards_) {
    while (s.users.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
}

}  // namespace portlyn::net
