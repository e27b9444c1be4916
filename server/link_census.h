// LinkCensus: the links of one port by state, and the caps on them. A link is idle
// from its arrival until the role admits it (a login on the control port, a start
// on the node-link port) and again once it is let go (a logout). Idle links are
// capped per address and in total; when either cap is full the oldest idle link of
// the address holding the most goes, so a newcomer from an address that is not
// attacking always gets in. Admitted links are capped per address and per
// account. Every link counts against the process's DescriptorBudget; past it an
// idle link goes for the newcomer, or the newcomer itself when none is idle.
// Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/net/socket_types.h"
#include "common/thread_annotations.h"
#include "server/descriptor_budget.h"

namespace portlyn::server {

class LinkCensus {
 public:
  struct Limits {
    int idle_per_address = 64;
    int idle_total = 4096;
    int per_address = 512;  // admitted
    int per_account = 64;   // admitted
  };
  // budget: shared with the process's other ports; null for none.
  LinkCensus(Limits limits, std::shared_ptr<DescriptorBudget> budget);

  // Why a link was chosen to go.
  enum class Reason { kNone, kIdlePerAddress, kIdleTotal, kDescriptors };
  struct Arrival {
    net::ConnId evict = 0;  // the link to close now: another, or the newcomer itself
    Reason reason = Reason::kNone;
  };
  Arrival Arrive(net::ConnId id, const std::string& address, std::int64_t now_ms);
  enum class Admission { kOk, kAddressFull, kAccountFull, kGone };
  Admission Admit(net::ConnId id, const std::string& account);
  // Back to idle from now (idempotent).
  void LetGo(net::ConnId id, std::int64_t now_ms);
  void Leave(net::ConnId id);
  // Idle links idle since before the time.
  std::vector<net::ConnId> IdleSince(std::int64_t before_ms) const;
  std::size_t idle() const;
  std::size_t admitted() const;

 private:
  struct Record {
    std::string address;
    std::string account;  // empty while idle
    std::int64_t idle_since_ms = 0;
    bool evicted = false;
  };
  using IdleSet = std::set<std::pair<std::int64_t, net::ConnId>>;  // oldest first
  void AddIdle(net::ConnId id, Record& r) REQUIRES(mutex_);
  void RemoveIdle(net::ConnId id, const Record& r) REQUIRES(mutex_);
  // Uncounts an admitted record (it becomes idle, not yet listed as such).
  void Release(Record& r) REQUIRES(mutex_);
  // The oldest idle link of the address holding the most idle ones; 0 when none.
  net::ConnId OldestOfBiggest() const REQUIRES(mutex_);
  void Evict(net::ConnId id) REQUIRES(mutex_);

  const Limits limits_;
  const std::shared_ptr<DescriptorBudget> budget_;
  mutable common::Mutex mutex_;
  std::unordered_map<net::ConnId, Record> records_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, IdleSet> idle_ GUARDED_BY(mutex_);  // by address
  std::unordered_map<std::string, int> admitted_by_address_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, int> admitted_by_account_ GUARDED_BY(mutex_);
  std::size_t idle_count_ GUARDED_BY(mutex_) = 0;
  std::size_t admitted_count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace portlyn::server
