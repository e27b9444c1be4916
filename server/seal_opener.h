// SealOpener: opens sealed values (a link key, a visitor id) with the service's
// private key on threads of its own (one per core, each with the key read once),
// so that no socket thread spends a private-key operation. Its queue is bounded
// and shared fairly among source addresses (FairWorkPool), and a sealed text it
// has seen lately is refused as a replay before any opening. The length limit lets
// a caller refuse a sealed text longer than the value it may carry before anything
// is opened. Any thread; done and displaced run on any thread (done on one of the
// opener's).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "server/fair_work_pool.h"
#include "server/replay_memory.h"

namespace portlyn::server {

class SealOpener {
 public:
  static constexpr std::size_t kReplayCapacity = 1 << 16;
  static constexpr std::int64_t kReplayLifetimeMs = 30 * 60 * 1000;

  // max_waiting: openings queued at most (over every worker); threads 0: one per
  // core (at most 8).
  SealOpener(std::string private_pem, std::size_t max_waiting, int threads = 0);
  ~SealOpener();
  SealOpener(const SealOpener&) = delete;
  SealOpener& operator=(const SealOpener&) = delete;

  // The longest Base64 text that seals at most max_plain bytes with this key;
  // 0 when the key did not load.
  std::size_t MaxSealedText(std::size_t max_plain) const;

  enum class Outcome {
    kQueued,    // done follows, or displaced when a fairer newcomer takes the place
    kReplayed,  // seen lately: refused without an opening
    kBusy,      // the queue is full and the source holds its share (or stopped)
  };
  // Queues the opening of a value from source; done gets the plain bytes (empty
  // when they do not open). Openings run in parallel, so dones may come in any order.
  Outcome Submit(const std::string& source, std::string sealed_base64,
                 std::function<void(std::string plain)> done, std::function<void()> displaced);
  // Submit from no particular source; true when queued.
  bool Open(std::string sealed_base64, std::function<void(std::string plain)> done) {
    return Submit("", std::move(sealed_base64), std::move(done), {}) == Outcome::kQueued;
  }
  // Private-key openings done so far, and replays refused without one.
  std::uint64_t opened() const { return opened_; }
  std::uint64_t replays() const { return replays_; }
  void Stop();

 private:
  std::size_t key_size_ = 0;
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> replays_{0};
  std::vector<std::unique_ptr<common::PrivateKeyOpener>> keys_;  // one per worker
  ReplayMemory seen_;
  std::unique_ptr<FairWorkPool> pool_;  // after keys_: stopped first
};

}  // namespace portlyn::server
