// MemoryTrim: gives the memory of a burst of visitors back to the system once most
// of them have left: the buffers the pool keeps (net::BufferPool) and the free pages
// of the allocator's arenas (malloc_trim). A
// departure arms one timer on the engine's pool, so nothing runs while no visitor
// comes or goes, and a steady trickle costs at most one trim per period. Owned by
// the Engine; Arrived and Left may be called from any thread.
#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

namespace portlyn::engine {

class MemoryTrim {
 public:
  // visitors: how many visitors the engine holds now (called on the timer's lane).
  MemoryTrim(asio::io_context& lane, std::function<std::size_t()> visitors,
             std::chrono::milliseconds period = std::chrono::milliseconds(500));
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

  // A visitor came.
  void Arrived() { arrived_.fetch_add(1, std::memory_order_relaxed); }
  // A visitor left: after a burst (kBurst visitors or more since the last trim), the
  // timer looks a period later whether most of them are gone, and trims; then again
  // each period while the rest keep leaving, the last time when none is left.
  void Left();
  // Trims done so far.
  std::size_t trims() const { return trims_.load(std::memory_order_relaxed); }

  static constexpr std::size_t kBurst = 64;

 private:
  void Check();  // on the lane

  asio::steady_timer timer_;  // on its lane only
  const std::function<std::size_t()> visitors_;
  const std::chrono::milliseconds period_;
  std::atomic<std::size_t> arrived_{0};  // visitors since the last trim
  std::atomic<bool> armed_{false};
  // After a trim with visitors left: the count then (on the lane), and whether
  // their leaving is still trimmed.
  std::size_t last_ = 0;
  std::atomic<bool> draining_{false};
  std::atomic<std::size_t> trims_{0};
};

}  // namespace portlyn::engine
