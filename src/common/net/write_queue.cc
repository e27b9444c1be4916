/*
 * Keeps pending bytes as owned chunks in a vector with a read position, head_ and head_off_, so
 * that a write never has to pop from the front. Copy builds a chunk without touching the queue,
 * Push appends it, Gather lists the unwritten bytes, and Consume moves the position on by what was
 * written. Gather's buffers point into the chunks' own memory, so Consume and Clear must wait
 * until the write using them is over.
 */
#include "common/net/write_queue.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace portlyn::net {

WriteQueue::Chunk WriteQueue::Copy(const iovec* iov, int count, std::size_t skip, std::size_t total,
                                   Chunk into) {
  if (!into.data || into.cap < total) {
    // Full size even when some was skipped, so that the chunk can serve later sends
    // as a spare; sizes that recur share spares.
    const std::size_t cap = RoundToPage(total);
    BufferPool::Buffer data = BufferPool::Take(cap);
    if (!data) throw std::bad_alloc();
    into = Chunk{std::move(data), 0, cap};
  }
  std::uint8_t* out = into.data.get();
  for (int i = 0; i < count; ++i) {
    std::size_t n = iov[i].iov_len;
    // With entries of 10 and 20 bytes and skip 15, the first is passed over, leaving 5, and the
    // second gives its last 15 bytes.
    if (skip >= n) {
      skip -= n;
      continue;
    }
    std::memcpy(out, static_cast<const std::uint8_t*>(iov[i].iov_base) + skip, n - skip);
    out += n - skip;
    skip = 0;
  }
  into.len = static_cast<std::size_t>(out - into.data.get());
  return into;
}

WriteQueue::Chunk WriteQueue::TakeSpare(std::size_t len) {
  for (std::size_t i = spares_.size(); i-- > 0;) {
    if (spares_[i].cap >= len) {
      Chunk chunk = std::move(spares_[i]);
      // The order of spares has no meaning, so the last one fills the gap instead of shifting the
      // rest.
      spares_[i] = std::move(spares_.back());
      spares_.pop_back();
      spare_bytes_ -= chunk.cap;
      return chunk;
    }
  }
  return {};
}

void WriteQueue::Push(Chunk chunk) {
  const std::size_t now = queued_.fetch_add(chunk.len, std::memory_order_relaxed) + chunk.len;
  peak_backlog_ = std::max(peak_backlog_, now);
  chunks_.push_back(std::move(chunk));
}

void WriteQueue::Gather(Batch* batch) const {
  batch->count = 0;
  for (std::size_t i = head_; i < chunks_.size() && batch->count < kMaxBatch; ++i) {
    const std::size_t off = i == head_ ? head_off_ : 0;
    batch->bufs[batch->count++] =
        asio::const_buffer(chunks_[i].data.get() + off, chunks_[i].len - off);
  }
}

void WriteQueue::Consume(std::size_t n, std::vector<Chunk>* drop) {
  queued_.fetch_sub(n, std::memory_order_relaxed);
  const std::size_t spare_limit = std::clamp(peak_backlog_, kMinSpareBytes, kMaxSpareBytes);
  // n must not exceed the queued bytes, or the loop runs past the last chunk. With chunks of 100
  // and 50 bytes, n = 120 finishes the first and leaves head_off_ at 20 in the second.
  while (n > 0) {
    Chunk& c = chunks_[head_];
    const std::size_t rest = c.len - head_off_;
    if (n < rest) {
      head_off_ += n;
      break;
    }
    n -= rest;
    if (spares_.size() < kMaxSpares && c.cap <= kMaxSpareSize &&
        spare_bytes_ + c.cap <= spare_limit) {
      spare_bytes_ += c.cap;
      spares_.push_back(std::move(c));
    } else {
      drop->push_back(std::move(c));
    }
    ++head_;
    head_off_ = 0;
  }
  if (head_ == chunks_.size()) {
    chunks_.clear();
    head_ = 0;
    if (chunks_.capacity() > kMaxBatch) std::vector<Chunk>().swap(chunks_);
  } else if (head_ >= kMaxBatch && head_ * 2 >= chunks_.size()) {
    // At least half the entries are finished here, so the erase moves no more chunks than were
    // consumed since the last one.
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void WriteQueue::ReleaseSpares(std::vector<Chunk>* drop) {
  for (auto& c : spares_) drop->push_back(std::move(c));
  spares_.clear();
  spare_bytes_ = 0;
  peak_backlog_ = 0;
}

std::size_t WriteQueue::Clear() {
  std::vector<Chunk>().swap(chunks_);
  std::vector<Chunk>().swap(spares_);
  spare_bytes_ = 0;
  head_ = head_off_ = 0;
  return queued_.exchange(0, std::memory_order_relaxed);
}

}  // namespace portlyn::net
