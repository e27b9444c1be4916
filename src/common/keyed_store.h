// KeyedStore: the client's one table of text keys to text values, shared by every
// thread (per-mapping state, queued hand-offs, atomic counters). Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_annotations.h"

namespace portlyn::common {

// The ordinary text-to-integer rule: optional sign, then digits; anything else
// (or nothing) reads as 0. Never throws.
std::int64_t TextToInt(std::string_view text);

class KeyedStore {
 public:
  KeyedStore();
  ~KeyedStore();
  KeyedStore(const KeyedStore&) = delete;
  KeyedStore& operator=(const KeyedStore&) = delete;

  // Creates the lock and an empty 64-bucket table. Until then every operation
  // reads as empty and writes fail.
  bool Open();
  bool IsOpen() const;

  bool Put(std::string_view key, std::string_view value);
  // Inserts only when the key is absent; false when it was taken (or closed).
  bool PutIfAbsent(std::string_view key, std::string_view value);
  std::string Get(std::string_view key) const;
  bool Exists(std::string_view key) const;
  bool Remove(std::string_view key);
  // Get and Remove in one step under the lock (the consumer side of a hand-off).
  std::string Take(std::string_view key);
  // Reads the value as an integer (absent = 0), adds n, stores and returns the sum.
  std::int64_t Add(std::string_view key, std::int64_t n);
  // Removes every key; the store stays open and usable.
  void Clear();

  std::size_t Size() const;
  std::size_t BucketCount() const;
  // Every key starting with prefix (for diagnostics and teardown checks).
  std::vector<std::string> KeysWithPrefix(std::string_view prefix) const;

 private:
  struct Node;
  struct Table;
  // The innermost lock of the client: no operation calls out while holding it, so it
  // is never taken twice by one thread.
  mutable Mutex mutex_;
  std::unique_ptr<Table> table_ GUARDED_BY(mutex_);  // null while closed
};

// Hash of a key: CRC-32C with the SSE4.2 instruction when the CPU has it,
// otherwise h = h * 31 + byte.
std::uint32_t HashKey(std::string_view key);
// Whether HashKey is CRC-32C here (the processor has an instruction for it).
bool HashKeyIsCrc32c();

}  // namespace portlyn::common
