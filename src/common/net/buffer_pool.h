// BufferPool: the memory of the sockets' receive buffers and queued sends, in whole
// pages mapped from the system apart from the allocator's arenas. A burst of a
// thousand visitors takes tens of megabytes of such buffers; from the arenas, the
// small objects allocated meanwhile (on every I/O thread) would keep their pages
// after the buffers are freed. Here a freed buffer is kept for the next taker up to
// kKeepBytes in all, and Trim() (once a burst has left) gives every kept one back.
// Every function may be called from any thread; buffers may be freed on any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/thread_annotations.h"

namespace portlyn::net {

class BufferPool {
 public:
  // Gives a buffer back to the pool (it knows its mapped size).
  struct Release {
    std::size_t bytes = 0;
    void operator()(std::uint8_t* data) const;
  };
  using Buffer = std::unique_ptr<std::uint8_t[], Release>;

  static constexpr std::size_t kPage = 4096;
  // Buffers of up to this many pages are kept for reuse; larger ones are unmapped
  // as soon as they are freed.
  static constexpr std::size_t kKeptPages = 16;
  static constexpr std::size_t kKeepBytes = 2u << 20;

  // A buffer of at least bytes (a whole number of pages; 0 gives an empty one); an
  // empty one when the system has no memory to map.
  static Buffer Take(std::size_t bytes);
  // Unmaps every kept buffer; the bytes given back.
  static std::size_t Trim();
  // Bytes of freed buffers kept for reuse, and of buffers taken and not freed.
  static std::size_t kept_bytes();
  static std::size_t taken_bytes();

 private:
  struct Shelf {
    common::Mutex mu;
    std::vector<std::uint8_t*> buffers GUARDED_BY(mu);
  };
  BufferPool() = default;
  static BufferPool& Instance();
  void Put(std::uint8_t* data, std::size_t bytes);

  std::array<Shelf, kKeptPages> shelves_;  // by pages - 1
  std::atomic<std::size_t> kept_{0};
  std::atomic<std::size_t> taken_{0};
};

}  // namespace portlyn::net
