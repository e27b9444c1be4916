// WriteQueue: the bytes one TCP connection has queued for sending, in order, as
// chunks that a write gathers into one writev and then consumes. A written chunk
// may be kept as a spare for a later send of the same connection while it has a
// backlog: recycling spares the allocator (and the page faults of fresh memory) on
// the hot path. The spares add up to at most the largest backlog since the queue
// was last quiet (at least kMinSpareBytes, at most kMaxSpareBytes).
// Not thread-safe: the connection guards it with its send lock, except queued(),
// which any thread may read.
#pragma once

#include <sys/uio.h>

#include <array>
#include <asio/buffer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/net/buffer_pool.h"
#include "common/net/socket_types.h"

namespace portlyn::net {

// Queued bytes: len of them from data, in memory of cap bytes.
struct WriteChunk {
  BufferPool::Buffer data;
  std::size_t len = 0;
  std::size_t cap = 0;
};

constexpr std::size_t RoundToPage(std::size_t n) { return (n + 4095) & ~std::size_t{4095}; }

class WriteQueue {
 public:
  static constexpr std::size_t kMaxBatch = 64;  // buffers per writev (Asio's own limit)
  static constexpr std::size_t kMaxSpares = 1024;
  static constexpr std::size_t kMinSpareBytes = 1u << 20;
  static constexpr std::size_t kMaxSpareBytes = 16u << 20;
  // Larger chunks are never kept.
  static constexpr std::size_t kMaxSpareSize = RoundToPage(kPackHeaderSize + kMaxPackBody);

  using Chunk = WriteChunk;

  // The buffers of one write, carried by the write operation itself rather than by
  // every connection (a quiet connection should be small).
  struct Batch {
    std::array<asio::const_buffer, kMaxBatch> bufs;
    std::size_t count = 0;
    const asio::const_buffer* begin() const { return bufs.data(); }
    const asio::const_buffer* end() const { return bufs.data() + count; }
  };

  // A chunk holding the bytes of iov from byte `skip` on (total is the size of all
  // of iov): into `into` when it has room, else into fresh memory of a page-rounded
  // size. Copying needs no lock.
  static Chunk Copy(const iovec* iov, int count, std::size_t skip, std::size_t total, Chunk into);
  static Chunk Copy(const iovec* iov, int count, std::size_t skip, std::size_t total) {
    return Copy(iov, count, skip, total, Chunk{});
  }

  // A spare of at least len bytes (taken out of the spares), or an empty chunk.
  Chunk TakeSpare(std::size_t len);
  // Queues a chunk behind what is queued.
  void Push(Chunk chunk);
  // The unwritten bytes, oldest first, up to kMaxBatch buffers.
  void Gather(Batch* batch) const;
  // n bytes of the front were written. Whole written chunks become spares within
  // the limits, or go to *drop (to be freed outside the caller's lock).
  void Consume(std::size_t n, std::vector<Chunk>* drop);
  // Hands every spare to *drop and forgets the backlog's peak (the connection went
  // quiet).
  void ReleaseSpares(std::vector<Chunk>* drop);
  // Forgets everything, spares included; returns the bytes that were queued.
  std::size_t Clear();

  bool empty() const { return head_ == chunks_.size(); }
  bool has_spares() const { return !spares_.empty(); }
  std::size_t spare_bytes() const { return spare_bytes_; }
  // Bytes queued and not yet written; any thread.
  std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  std::vector<Chunk> chunks_;
  std::size_t head_ = 0;      // first chunk not yet written completely
  std::size_t head_off_ = 0;  // bytes of it already written
  std::vector<Chunk> spares_;
  std::size_t spare_bytes_ = 0;
  std::size_t peak_backlog_ = 0;  // since the last ReleaseSpares
  std::atomic<std::size_t> queued_{0};
};

}  // namespace portlyn::net
