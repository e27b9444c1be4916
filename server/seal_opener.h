// SealOpener: opens sealed values (a link key, a visitor id) with the service's
// private key on a thread of its own, so that no socket thread spends a
// private-key operation, and refuses work beyond a bounded queue. The length
// limit lets a caller refuse a sealed text longer than the value it may carry
// before anything is opened. Any thread; done runs on the opener's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "server/job_thread.h"

namespace portlyn::server {

class SealOpener {
 public:
  SealOpener(std::string private_pem, std::size_t max_waiting);
  ~SealOpener();
  SealOpener(const SealOpener&) = delete;
  SealOpener& operator=(const SealOpener&) = delete;

  // The longest Base64 text that seals at most max_plain bytes with this key;
  // 0 when the key did not load.
  std::size_t MaxSealedText(std::size_t max_plain) const;
  // Queues the opening; done gets the plain bytes (empty when they do not open).
  // False, without calling done, when the queue is full or the opener stopped.
  bool Open(std::string sealed_base64, std::function<void(std::string plain)> done);
  // Private-key openings done so far.
  std::uint64_t opened() const { return opened_; }
  void Stop();

 private:
  const std::string private_pem_;
  const std::size_t max_waiting_;
  std::size_t key_size_ = 0;
  std::atomic<std::uint64_t> opened_{0};
  JobThread thread_;
};

}  // namespace portlyn::server
