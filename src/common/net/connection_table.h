// ConnectionTable: a TcpAgent's connections by id, in shards with a lock each, and
// their count. A connection found by id is held by a Ref for the length of one call;
// WaitForUsers lets the agent free what those calls touch only after the last Ref
// has gone. Every method may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/net/socket_types.h"
#include "common/thread_annotations.h"

namespace portlyn::net {

class TcpConnection;

class ConnectionTable {
  struct Shard;

 public:
  // A connection found by id (or none), held for the length of one call.
  class Ref {
   public:
    Ref(const Shard* shard, std::shared_ptr<TcpConnection> conn);
    ~Ref();
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    TcpConnection* operator->() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }

   private:
    const Shard* shard_;
    std::shared_ptr<TcpConnection> conn_;
  };

  Ref Find(ConnId id) const;
  // Adds the connection unless max are there already.
  bool Insert(const std::shared_ptr<TcpConnection>& conn, std::size_t max);
  // Removes it; true when it was the last one.
  bool Erase(ConnId id);
  std::size_t count() const { return count_.load(std::memory_order_acquire); }
  std::vector<ConnId> Ids() const;  // sorted
  // Every connection, or those that hold memory a sweep could give back.
  std::vector<std::shared_ptr<TcpConnection>> All(bool only_holding_memory = false) const;
  // Returns once no Ref is held any more.
  void WaitForUsers() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    mutable common::Mutex mu;
    std::unordered_map<ConnId, std::shared_ptr<TcpConnection>> map GUARDED_BY(mu);
    mutable std::atomic<int> users{0};  // Refs held
  };
  Shard& ShardOf(ConnId id) { return shards_[id % kShards]; }
  const Shard& ShardOf(ConnId id) const { return shards_[id % kShards]; }

  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace portlyn::net
