#include "common/net/io_pool.h"

#include <algorithm>
#include <asio/steady_timer.hpp>

namespace portlyn::net {

IoPool::IoPool(int threads) {
  const int n = std::clamp(threads, 1, 256);
  lanes_.reserve(n);
  common::MutexLock lk(stop_mu_);
  threads_.reserve(n);
  for (int i = 0; i < n; ++i) {
    lanes_.push_back(std::make_unique<Lane>());
    guards_.push_back(asio::make_work_guard(*lanes_.back()));
    // The lane's reactor (three descriptors) is made now rather than by the first
    // socket that lands on it: the pool's descriptors stay the same for its life.
    { asio::steady_timer reactor(*lanes_.back()); }
  }
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this, io = lanes_[i].get()] {
      tl_pool_ = this;
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // A handler threw; the lane goes on with the next one.
        }
      }
    });
  }
}

IoPool::~IoPool() {
  Stop();
  // A handler queued on one lane may hold a socket of another. Every lane's services
  // shut down first (the queued handlers are destroyed, and a socket closed after
  // its own lane's shutdown is left to that lane), and only then is a lane freed.
  for (const auto& lane : lanes_) lane->shutdown();
  lanes_.clear();
}

asio::io_context& IoPool::context() {
  return *lanes_[next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
}

int IoPool::IndexOf(const asio::io_context& lane) const {
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    if (lanes_[i].get() == &lane) return static_cast<int>(i);
  }
  return -1;
}

bool IoPool::IsPoolThread() const { return tl_pool_ == this; }

void IoPool::Stop() {
  common::MutexLock lk(stop_mu_);
  if (threads_.empty()) return;
  guards_.clear();
  for (const auto& lane : lanes_) lane->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace portlyn::net
