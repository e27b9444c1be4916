// SealOpener: opens sealed values (a link key, a visitor id) with the service's
// private key on threads of its own (one per core, each with the key read once),
// so that no socket thread spends a private-key operation, and refuses work beyond
// a bounded queue. The length limit lets a caller refuse a sealed text longer than
// the value it may carry before anything is opened. Any thread; done runs on one
// of the opener's threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "server/job_thread.h"

namespace portlyn::server {

class SealOpener {
 public:
  // threads 0: one per core (at most 8).
  SealOpener(std::string private_pem, std::size_t max_waiting, int threads = 0);
  ~SealOpener();
  SealOpener(const SealOpener&) = delete;
  SealOpener& operator=(const SealOpener&) = delete;

  // The longest Base64 text that seals at most max_plain bytes with this key;
  // 0 when the key did not load.
  std::size_t MaxSealedText(std::size_t max_plain) const;
  // Queues the opening; done gets the plain bytes (empty when they do not open).
  // False, without calling done, when the queue is full or the opener stopped.
  // Openings run in parallel, so their dones may come in any order.
  bool Open(std::string sealed_base64, std::function<void(std::string plain)> done);
  // Private-key openings done so far.
  std::uint64_t opened() const { return opened_; }
  void Stop();

 private:
  struct Worker {
    explicit Worker(const std::string& pem) : key(pem) {}
    common::PrivateKeyOpener key;  // used on the worker's thread only
    JobThread thread;
  };
  std::size_t key_size_ = 0;
  std::size_t max_waiting_ = 1;  // per worker
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::size_t> next_{0};
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace portlyn::server
