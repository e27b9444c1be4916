#include "engine/memory_trim.h"

#include <malloc.h>

#include <asio/post.hpp>

#include "common/net/buffer_pool.h"

namespace portlyn::engine {

MemoryTrim::MemoryTrim(asio::io_context& lane, std::function<std::size_t()> visitors,
                       std::chrono::milliseconds period)
    : timer_(lane), visitors_(std::move(visitors)), period_(period) {}

void MemoryTrim::Left() {
  if (!draining_.load() && arrived_.load(std::memory_order_relaxed) < kBurst) return;
  if (armed_.exchange(true)) return;
  asio::post(timer_.get_executor(), [this] {
    timer_.expires_after(period_);
    timer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) Check();
    });
  });
}

void MemoryTrim::Check() {
  armed_.store(false);
  const std::size_t now = visitors_();
  if (draining_.load()) {
    // The rest of a burst: trimmed while it goes on leaving.
    if (now >= last_) {
      draining_.store(false);
      arrived_.store(now, std::memory_order_relaxed);
      return;
    }
  } else if (now * 4 > arrived_.load(std::memory_order_relaxed)) {
    return;  // most of the burst is still there
  }
  // What the visitors' buffers took is kept by the buffer pool, and what their
  // other objects took is free in the allocator's arenas.
  last_ = now;
  draining_.store(now > 0);
  arrived_.store(now, std::memory_order_relaxed);
  net::BufferPool::Trim();
  ::malloc_trim(0);
  trims_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace portlyn::engine
