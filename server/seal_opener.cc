#include "server/seal_opener.h"

#include <algorithm>
#include <thread>

namespace portlyn::server {

namespace {

// Plain bytes per sealed block (PKCS#1 v1.5 with the 11 bytes of padding of a
// 1024-bit block; the sealing side cuts every value into such chunks).
constexpr std::size_t kPlainPerBlock = 117;

}  // namespace

SealOpener::SealOpener(std::string private_pem, std::size_t max_waiting, int threads) {
  if (threads <= 0) {
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  }
  for (int i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>(private_pem));
  key_size_ = workers_.front()->key.key_size();
  max_waiting_ = std::max<std::size_t>(1, max_waiting / workers_.size());
}

SealOpener::~SealOpener() { Stop(); }

void SealOpener::Stop() {
  for (auto& w : workers_) w->thread.Stop();
}

std::size_t SealOpener::MaxSealedText(std::size_t max_plain) const {
  const std::size_t blocks = (max_plain + kPlainPerBlock - 1) / kPlainPerBlock;
  return (blocks * key_size_ + 2) / 3 * 4;
}

bool SealOpener::Open(std::string sealed_base64, std::function<void(std::string)> done) {
  std::function<void()> job = [this, sealed = std::move(sealed_base64), done = std::move(done)] {
    for (const auto& w : workers_) {
      if (w->thread.InJobThread()) {
        ++opened_;
        done(w->key.Open(sealed));
        return;
      }
    }
  };
  // Round robin; a full worker passes the opening to the next one (a refused job
  // is dropped, so every try but the last gets a copy).
  const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed);
  const std::size_t n = workers_.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (workers_[(first + i) % n]->thread.TryPost(job, max_waiting_)) return true;
  }
  return workers_[(first + n - 1) % n]->thread.TryPost(std::move(job), max_waiting_);
}

}  // namespace portlyn::server
