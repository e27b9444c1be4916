/*
 * Take rounds a request up to whole pages and tries the shelf for exactly that page count before
 * it maps new memory. The Buffer's deleter carries the mapped size and leads to Put, which shelves
 * the memory or unmaps it. Each shelf has its own lock; the byte counters are shared by all
 * shelves and relaxed, so they order no other memory.
 */
#include "common/net/buffer_pool.h"

#include <sys/mman.h>

namespace portlyn::net {

BufferPool& BufferPool::Instance() {
  // Never destroyed: buffers may still be freed while statics go away at exit.
  static BufferPool* pool = new BufferPool();
  return *pool;
}

BufferPool::Buffer BufferPool::Take(std::size_t bytes) {
  if (bytes == 0) return Buffer(nullptr, Release{0});
  // 5000 bytes: (5000 + 4095) / 4096 = 2 pages, so 8192 bytes from shelf 1.
  const std::size_t pages = (bytes + kPage - 1) / kPage;
  const std::size_t size = pages * kPage;
  BufferPool& pool = Instance();
  std::uint8_t* data = nullptr;
  if (pages <= kKeptPages) {
    Shelf& shelf = pool.shelves_[pages - 1];
    common::MutexLock lock(shelf.mu);
    if (!shelf.buffers.empty()) {
      data = shelf.buffers.back();
      shelf.buffers.pop_back();
      pool.kept_.fetch_sub(size, std::memory_order_relaxed);
    }
  }
  if (data == nullptr) {
    void* mapped =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return Buffer(nullptr, Release{0});
    data = static_cast<std::uint8_t*>(mapped);
  }
  pool.taken_.fetch_add(size, std::memory_order_relaxed);
  return Buffer(data, Release{size});
}

void BufferPool::Release::operator()(std::uint8_t* data) const {
  if (data != nullptr) Instance().Put(data, bytes);
}

void BufferPool::Put(std::uint8_t* data, std::size_t bytes) {
  taken_.fetch_sub(bytes, std::memory_order_relaxed);
  const std::size_t pages = bytes / kPage;
  // The bytes are added to kept_ before the limit is compared, so threads freeing at once cannot
  // together shelve more than kKeepBytes. A buffer that does not fit takes its bytes off again
  // below; one with too many pages never added any.
  if (pages <= kKeptPages &&
      kept_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= kKeepBytes) {
    Shelf& shelf = shelves_[pages - 1];
    common::MutexLock lock(shelf.mu);
    shelf.buffers.push_back(data);
    return;
  }
  if (pages <= kKeptPages) kept_.fetch_sub(bytes, std::memory_order_relaxed);
  ::munmap(data, bytes);
}

std::size_t BufferPool::Trim() {
  BufferPool& pool = Instance();
  std::size_t freed = 0;
  for (std::size_t i = 0; i < kKeptPages; ++i) {
    std::vector<std::uint8_t*> buffers;
    {
      common::MutexLock lock(pool.shelves_[i].mu);
      // Swapping the list out keeps the munmap calls outside the lock; a Take meanwhile finds the
      // shelf empty and maps anew.
      buffers.swap(pool.shelves_[i].buffers);
    }
    const std::size_t size = (i + 1) * kPage;
    for (std::uint8_t* data : buffers) ::munmap(data, size);
    pool.kept_.fetch_sub(size * buffers.size(), std::memory_order_relaxed);
    freed += size * buffers.size();
  }
  return freed;
}

std::size_t BufferPool::kept_bytes() { return Instance().kept_.load(std::memory_order_relaxed); }
std::size_t BufferPool::taken_bytes() { return Instance().taken_.load(std::memory_order_relaxed); }

}  // namespace portlyn::net
