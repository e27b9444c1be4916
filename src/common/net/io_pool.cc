#include "common/net/io_pool.h"

#include <algorithm>

namespace portlyn::net {

IoPool::IoPool(int threads) : io_(std::clamp(threads, 1, 256)), guard_(io_.get_executor()) {
  const int n = std::clamp(threads, 1, 256);
  threads_.reserve(n);
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler threw; the pool goes on with the next one.
        }
      }
    });
    ids_.push_back(threads_.back().get_id());
  }
}

IoPool::~IoPool() { Stop(); }

bool IoPool::IsPoolThread() const {
  return std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end();
}

void IoPool::Stop() {
  std::lock_guard lk(stop_mu_);
  if (threads_.empty()) return;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace portlyn::net
