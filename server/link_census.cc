/*
 * Counts the links of a node and picks which idle one must go when there are too many. A link
 * arrives idle, moves to the admitted counts through Admit, returns through LetGo and ends with
 * Leave. A record with an empty account is idle, one with an account is admitted, and an evicted
 * one is in neither count. The caller closes the link that Arrive names.
 */
#include "server/link_census.h"

namespace portlyn::server {

LinkCensus::LinkCensus(Limits limits, std::shared_ptr<DescriptorBudget> budget)
    : limits_(limits), budget_(std::move(budget)) {}

void LinkCensus::AddIdle(net::ConnId id, Record& r) {
  r.account.clear();
  // Ordered by time and then id, so the first entry is the address's oldest idle link.
  idle_[r.address].emplace(r.idle_since_ms, id);
  ++idle_count_;
}

void LinkCensus::RemoveIdle(net::ConnId id, const Record& r) {
  auto it = idle_.find(r.address);
  if (it == idle_.end()) return;
  // Needs the same idle_since_ms the link was added with, so that time may change only while the
  // link is outside the set.
  if (it->second.erase({r.idle_since_ms, id}) > 0) --idle_count_;
  if (it->second.empty()) idle_.erase(it);
}

// Takes from the address with the most idle links, so one that holds many pays before one that
// holds few. Between equal sizes the older link goes; 0 means there is none.
net::ConnId LinkCensus::OldestOfBiggest() const {
  const IdleSet* biggest = nullptr;
  for (const auto& [address, set] : idle_) {
    if (!biggest || set.size() > biggest->size() ||
        (set.size() == biggest->size() && *set.begin() < *biggest->begin())) {
      biggest = &set;
    }
  }
  return biggest ? biggest->begin()->second : 0;
}

void LinkCensus::Evict(net::ConnId id) {
  auto it = records_.find(id);
  if (it == records_.end() || it->second.evicted) return;
  if (it->second.account.empty()) RemoveIdle(id, it->second);
  // The record stays until Leave, marked so that Admit refuses it and Leave does not subtract it
  // twice.
  it->second.evicted = true;
}

LinkCensus::Arrival LinkCensus::Arrive(net::ConnId id, const std::string& address,
                                       std::int64_t now_ms) {
  const bool within_budget = !budget_ || budget_->Take();
  common::MutexLock lock(mutex_);
  Record& r = records_[id];
  r.address = address;
  r.idle_since_ms = now_ms;
  AddIdle(id, r);
  Arrival arrival;
  // The newcomer is counted already: with a limit of 4 the fifth link brings the size to 5, and
  // the oldest goes.
  if (static_cast<int>(idle_[address].size()) > limits_.idle_per_address) {
    arrival = {idle_[address].begin()->second, Reason::kIdlePerAddress};
  } else if (idle_count_ > static_cast<std::size_t>(limits_.idle_total)) {
    arrival = {OldestOfBiggest(), Reason::kIdleTotal};
  } else if (!within_budget) {
    arrival = {OldestOfBiggest(), Reason::kDescriptors};
  }
  if (arrival.evict != 0) Evict(arrival.evict);
  return arrival;
}

LinkCensus::Admission LinkCensus::Admit(net::ConnId id, const std::string& account) {
  common::MutexLock lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.evicted) return Admission::kGone;
  Record& r = it->second;
  if (!r.account.empty()) {
    if (r.account == account) return Admission::kOk;
    // Another account on the same link: counted afresh.
    Release(r);
    AddIdle(id, r);
  }
  // Both limits are checked before anything moves, so a refused link stays idle.
  if (admitted_by_address_[r.address] >= limits_.per_address) return Admission::kAddressFull;
  if (admitted_by_account_[account] >= limits_.per_account) return Admission::kAccountFull;
  RemoveIdle(id, r);
  ++admitted_by_address_[r.address];
  ++admitted_by_account_[account];
  ++admitted_count_;
  r.account = account;
  return Admission::kOk;
}

void LinkCensus::Release(Record& r) {
  if (--admitted_by_address_[r.address] <= 0) admitted_by_address_.erase(r.address);
  if (--admitted_by_account_[r.account] <= 0) admitted_by_account_.erase(r.account);
  --admitted_count_;
  r.account.clear();
}

void LinkCensus::LetGo(net::ConnId id, std::int64_t now_ms) {
  common::MutexLock lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.evicted || it->second.account.empty()) return;
  Record& r = it->second;
  Release(r);
  // The idle time starts afresh, so the time spent admitted does not count against the link.
  r.idle_since_ms = now_ms;
  AddIdle(id, r);
}

void LinkCensus::Leave(net::ConnId id) {
  {
    common::MutexLock lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return;
    Record& r = it->second;
    if (!r.evicted) {
      if (r.account.empty()) {
        RemoveIdle(id, r);
      } else {
        Release(r);
      }
    }
    records_.erase(it);
  }
  // Reached only when a record was removed, so a repeated Leave gives nothing back.
  if (budget_) budget_->Give();
}

std::vector<net::ConnId> LinkCensus::IdleSince(std::int64_t before_ms) const {
  common::MutexLock lock(mutex_);
  std::vector<net::ConnId> out;
  for (const auto& [address, set] : idle_) {
    for (const auto& [since, id] : set) {
      // The set is in time order, so the rest are younger still.
      if (since >= before_ms) break;
      out.push_back(id);
    }
  }
  return out;
}

std::size_t LinkCensus::idle() const {
  common::MutexLock lock(mutex_);
  return idle_count_;
}

std::size_t LinkCensus::admitted() const {
  common::MutexLock lock(mutex_);
  return admitted_count_;
}

}  // namespace portlyn::server
