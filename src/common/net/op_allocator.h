// OpAllocator: the allocator of the one read or readability wait a TCP connection
// has out at a time, over the connection's own OpMemory. Such operations take no
// allocation of their own, so none lands among the receive buffers of a burst and
// keeps their pages from going back to the system once a sweep frees them. Used on
// the connection's strand only (one operation out at a time).
#pragma once

#include <cstddef>
#include <new>

namespace portlyn::net::tcp {

// Room for one operation; a second one, or a larger one, falls back to the heap.
class OpMemory {
 public:
  void* Allocate(std::size_t n) {
    if (!used_ && n <= sizeof storage_) {
      used_ = true;
      return storage_;
    }
    return ::operator new(n);
  }
  void Deallocate(void* p) {
    if (p == storage_) {
      used_ = false;
    } else {
      ::operator delete(p);
    }
  }

 private:
  // Asio's read operation here is 176 bytes, its wait 136.
  alignas(std::max_align_t) unsigned char storage_[176];
  bool used_ = false;
};

template <typename T>
struct OpAllocator {
  using value_type = T;
  explicit OpAllocator(OpMemory* m) : memory(m) {}
  template <typename U>
  OpAllocator(const OpAllocator<U>& other) : memory(other.memory) {}  // NOLINT: a rebind
  T* allocate(std::size_t n) { return static_cast<T*>(memory->Allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) { memory->Deallocate(p); }
  template <typename U>
  bool operator==(const OpAllocator<U>& other) const {
    return memory == other.memory;
  }
  OpMemory* memory;
};

}  // namespace portlyn::net::tcp
