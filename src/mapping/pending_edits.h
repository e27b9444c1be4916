// PendingEdits: the add and amend requests this client sent whose replies have not
// come, each with the local address it carried and the opening of the editor it was
// submitted from. Only such a reply is the user's own edit; any other "back add_nat"
// or "back amend_nat" is the service's word alone. The service answers each kind in
// the order sent, so a reply answers the oldest request of its kind. Requests of a
// closed connection, and any older than kPendingEditLifetime, are never answered.
// Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "common/thread_annotations.h"

namespace portlyn::mapping {

inline constexpr std::chrono::seconds kPendingEditLifetime{120};
inline constexpr std::size_t kMaxPendingEdits = 64;

// One request waiting for its reply.
struct PendingEdit {
  std::string local_address;  // "n_ip:n_port" as sent
  std::uint64_t opening = 0;  // MappingEditor::opening() when it was submitted
};

class PendingEdits {
 public:
  // Before the request leaves: its reply may come at once.
  void Expect(bool add, std::string local_address, std::uint64_t opening);
  // The request did not leave after all.
  void Withdraw(bool add);
  // The oldest live request of the kind; nullopt when none is pending. Peek leaves
  // it, Take ends it (a reply came).
  std::optional<PendingEdit> Peek(bool add);
  std::optional<PendingEdit> Take(bool add);
  void Clear();

 private:
  struct Entry {
    PendingEdit edit;
    std::chrono::steady_clock::time_point sent;
  };
  std::deque<Entry>& Of(bool add) REQUIRES(mutex_) { return add ? adds_ : amends_; }
  // queue is adds_ or amends_.
  void ExpireLocked(std::deque<Entry>& queue) REQUIRES(mutex_);

  common::Mutex mutex_;
  std::deque<Entry> adds_ GUARDED_BY(mutex_);
  std::deque<Entry> amends_ GUARDED_BY(mutex_);
};

}  // namespace portlyn::mapping
