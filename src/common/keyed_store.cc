/*
 * Keeps text values under text keys in a chained hash table, guarded by one mutex. The KeyedStore
 * methods take the lock first and then test table_, so before Open they fail or return an empty or
 * zero result. Writers hash the key, ask Slot for its place in the chain, and call Insert or
 * Unlink, while readers use Find. Unlinked nodes may go to a spare list, from which Insert takes
 * before it allocates. TextToInt and the hash functions stand apart from the table and need no
 * lock.
 */
#include "common/keyed_store.h"

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#elif defined(__aarch64__)
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <charconv>
#include <cstring>
#include <limits>

namespace portlyn::common {
namespace {

// Must be a power of two, as must each later size, because Mask() turns a hash into a bucket
// number by masking.
constexpr std::size_t kInitialBuckets = 64;
// Removed nodes kept for reuse: hand-off keys come and go all the time, and a
// recycled node keeps the capacity of its key and value texts.
constexpr std::size_t kMaxSpareNodes = 256;

// The key hash: CRC-32C where the processor has an instruction for it (SSE4.2 on
// x86, the CRC32 extension on ARMv8), else a plain multiplicative hash. It never
// leaves the process, so the two need not agree.
#if defined(__x86_64__) || defined(__i386__)

__attribute__((target("sse4.2"))) std::uint32_t Crc32c(std::string_view key) {
  // Call this only after CpuHasCrc32c() has returned true: without SSE4.2 the processor traps on
  // the instruction.
  const char* p = key.data();
  std::size_t n = key.size();
  std::uint32_t crc32 = 0xFFFFFFFFu;
#if defined(__x86_64__)
  std::uint64_t crc = crc32;
  // Eight bytes at a time, read through memcpy because the key may be unaligned. Up to seven
  // remaining bytes go through the loop below; 32-bit builds hash the whole key there.
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    crc = _mm_crc32_u64(crc, word);
    p += 8;
    n -= 8;
  }
  crc32 = static_cast<std::uint32_t>(crc);
#endif
  while (n > 0) {
    crc32 = _mm_crc32_u8(crc32, static_cast<unsigned char>(*p));
    ++p;
    --n;
  }
  return crc32 ^ 0xFFFFFFFFu;
}

bool CpuHasCrc32c() {
  // Tested once. The answer must stay the same for the whole process, since nodes store hashes
  // made with the chosen function.
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

#elif defined(__aarch64__)

// As on x86, this needs CpuHasCrc32c() to be true first.
__attribute__((target("+crc"))) std::uint32_t Crc32c(std::string_view key) {
  const char* p = key.data();
  std::size_t n = key.size();
  std::uint32_t crc = 0xFFFFFFFFu;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    crc = __crc32cd(crc, word);
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    crc = __crc32cb(crc, static_cast<std::uint8_t>(*p));
    ++p;
    --n;
  }
  return crc ^ 0xFFFFFFFFu;
}

bool CpuHasCrc32c() {
  static const bool has = (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
  return has;
}

#else

// Exists only so that HashKey compiles; with CpuHasCrc32c() false, X31 is used.
std::uint32_t Crc32c(std::string_view) { return 0; }
bool CpuHasCrc32c() { return false; }

#endif

std::uint32_t X31(std::string_view key) {
  // Wraps modulo 2^32. For "ab" this gives 97 * 31 + 98 = 3105.
  std::uint32_t h = 0;
  for (unsigned char c : key) h = h * 31 + c;
  return h;
}

}  // namespace

// Reads optional white space, one optional sign and then digits, stopping at the first other
// character: " -42x" gives -42, and a text without digits gives 0.
std::int64_t TextToInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Up to 18 digits cannot overflow: the usual case, without checks.
  std::int64_t value = 0;
  std::size_t limit = i + 18 < text.size() ? i + 18 : text.size();
  for (; i < limit && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  if (i == text.size() || text[i] < '0' || text[i] > '9') return negative ? -value : value;
  // Longer: continue as a negative number so that the minimum fits; saturate beyond.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  value = -value;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // Tests whether value * 10 - digit would pass the minimum, without computing it. At
    // -922337203685477580 a digit 8 gives exactly the minimum, while a 9 saturates.
    if (value < (kMin + digit) / 10) {
      value = kMin;
      break;
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so negating it would overflow; the maximum is
  // returned instead.
  return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

std::uint32_t HashKey(std::string_view key) { return CpuHasCrc32c() ? Crc32c(key) : X31(key); }

bool HashKeyIsCrc32c() { return CpuHasCrc32c(); }

// The stored hash lets Grow move nodes without hashing keys again and lets searches skip most text
// comparisons. next links a node either into a bucket chain or into the spare list.
struct KeyedStore::Node {
  Node* next = nullptr;
  std::uint32_t hash = 0;
  std::string key;
  std::string value;
};

// Owns its nodes through raw pointers: each is in exactly one bucket chain or in the spare list,
// and count covers the chains only. It has no lock of its own, so callers hold the store's mutex.
struct KeyedStore::Table {
  std::vector<Node*> buckets;
  std::size_t count = 0;
  Node* spare = nullptr;
  std::size_t spare_count = 0;

  explicit Table(std::size_t bucket_count) : buckets(bucket_count, nullptr) {}
  ~Table() {
    FreeChains();
    while (spare != nullptr) {
      Node* next = spare->next;
      delete spare;
      spare = next;
    }
  }

  void FreeChains() {
    // head is a reference, so each bucket is left null and the array can be used again.
    for (Node*& head : buckets) {
      while (head != nullptr) {
        Node* next = head->next;
        delete head;
        head = next;
      }
    }
    count = 0;
  }

  std::size_t Mask() const { return buckets.size() - 1; }

  // The slot that points at the node of key (or the null slot at the end of its chain).
  Node** Slot(std::string_view key, std::uint32_t hash) {
    // Returning the address of the link lets Unlink remove a node without searching for its
    // predecessor. The address may become stale once Insert grows the table.
    Node** slot = &buckets[hash & Mask()];
    while (*slot != nullptr) {
      Node* node = *slot;
      if (node->hash == hash && node->key.size() == key.size() &&
          std::memcmp(node->key.data(), key.data(), key.size()) == 0) {
        break;
      }
      slot = &node->next;
    }
    return slot;
  }

  Node* Find(std::string_view key) const {
    std::uint32_t hash = HashKey(key);
    for (Node* node = buckets[hash & Mask()]; node != nullptr; node = node->next) {
      if (node->hash == hash && node->key.size() == key.size() &&
          std::memcmp(node->key.data(), key.data(), key.size()) == 0) {
        return node;
      }
    }
    return nullptr;
  }

  void Grow() {
    std::vector<Node*> bigger(buckets.size() * 2, nullptr);
    std::size_t mask = bigger.size() - 1;
    // Nodes are relinked, not copied, so pointers to them stay valid. Going from 64 to 128
    // buckets, a node with hash 70 moves from bucket 6 to bucket 70.
    for (Node* head : buckets) {
      while (head != nullptr) {
        Node* next = head->next;
        Node*& target = bigger[head->hash & mask];
        head->next = target;
        target = head;
        head = next;
      }
    }
    buckets.swap(bigger);
  }

  // Links a new node for key at the head of its chain; the caller sets the value.
  Node* Insert(std::string_view key, std::uint32_t hash) {
    // Double before the entry count would exceed three quarters of the buckets.
    if ((count + 1) * 4 > buckets.size() * 3) Grow();
    Node* node = spare;
    if (node != nullptr) {
      spare = node->next;
      --spare_count;
    } else {
      node = new Node;
    }
    node->hash = hash;
    node->key.assign(key.data(), key.size());
    // The bucket is chosen after a possible Grow, because the mask may have changed.
    Node*& head = buckets[hash & Mask()];
    node->next = head;
    head = node;
    ++count;
    return node;
  }

  void Unlink(Node** slot) {
    Node* node = *slot;
    *slot = node->next;
    --count;
    // The capacity limits keep one huge text from staying allocated in the spare list. Nodes
    // beyond them, or beyond the list's size, are deleted.
    if (spare_count < kMaxSpareNodes && node->key.capacity() <= 256 &&
        node->value.capacity() <= 4096) {
      node->value.clear();
      node->next = spare;
      spare = node;
      ++spare_count;
    } else {
      delete node;
    }
  }
};

KeyedStore::KeyedStore() = default;
KeyedStore::~KeyedStore() = default;

// A second call keeps the existing entries.
bool KeyedStore::Open() {
  MutexLock lock(mutex_);
  if (!table_) table_ = std::make_unique<Table>(kInitialBuckets);
  return true;
}

bool KeyedStore::IsOpen() const {
  MutexLock lock(mutex_);
  return table_ != nullptr;
}

bool KeyedStore::Put(std::string_view key, std::string_view value) {
  MutexLock lock(mutex_);
  if (!table_) return false;
  std::uint32_t hash = HashKey(key);
  Node** slot = table_->Slot(key, hash);
  // slot is not used after Insert, which may have replaced the bucket array.
  Node* node = *slot != nullptr ? *slot : table_->Insert(key, hash);
  node->value.assign(value.data(), value.size());
  return true;
}

// Test and insertion happen under one lock, so of several threads offering the same key one
// succeeds. False can also mean that the store is not open.
bool KeyedStore::PutIfAbsent(std::string_view key, std::string_view value) {
  MutexLock lock(mutex_);
  if (!table_) return false;
  std::uint32_t hash = HashKey(key);
  if (*table_->Slot(key, hash) != nullptr) return false;
  table_->Insert(key, hash)->value.assign(value.data(), value.size());
  return true;
}

// Returns a copy, which stays valid after the lock is released. An absent key and an empty value
// look the same; Exists tells them apart.
std::string KeyedStore::Get(std::string_view key) const {
  MutexLock lock(mutex_);
  if (!table_) return {};
  const Node* node = table_->Find(key);
  return node != nullptr ? node->value : std::string();
}

bool KeyedStore::Exists(std::string_view key) const {
  MutexLock lock(mutex_);
  return table_ && table_->Find(key) != nullptr;
}

bool KeyedStore::Remove(std::string_view key) {
  MutexLock lock(mutex_);
  if (!table_) return false;
  Node** slot = table_->Slot(key, HashKey(key));
  if (*slot == nullptr) return false;
  table_->Unlink(slot);
  return true;
}

std::string KeyedStore::Take(std::string_view key) {
  MutexLock lock(mutex_);
  if (!table_) return {};
  Node** slot = table_->Slot(key, HashKey(key));
  if (*slot == nullptr) return {};
  // The value must be moved out before Unlink, which clears or deletes the node.
  std::string value = std::move((*slot)->value);
  table_->Unlink(slot);
  return value;
}

// An absent key counts as 0, and so does a value without leading digits: adding 3 to "5" stores
// "8", and adding 3 to "abc" stores "3".
std::int64_t KeyedStore::Add(std::string_view key, std::int64_t n) {
  MutexLock lock(mutex_);
  if (!table_) return 0;
  std::uint32_t hash = HashKey(key);
  Node** slot = table_->Slot(key, hash);
  Node* node = *slot;
  std::int64_t current = 0;
  if (node != nullptr) {
    current = TextToInt(node->value);
  } else {
    node = table_->Insert(key, hash);
  }
  // Wrap around on overflow instead of undefined behaviour.
  auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(current) +
                                       static_cast<std::uint64_t>(n));
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, sum);
  node->value.assign(digits, result.ptr);
  return sum;
}

// Deletes the entries but leaves the store open and the spare nodes in place.
void KeyedStore::Clear() {
  MutexLock lock(mutex_);
  if (!table_) return;
  table_->FreeChains();
  if (table_->buckets.size() != kInitialBuckets) {
    // Swapping with a new vector releases the large array; resizing it could keep its memory.
    std::vector<Node*>(kInitialBuckets, nullptr).swap(table_->buckets);
  }
}

std::size_t KeyedStore::Size() const {
  MutexLock lock(mutex_);
  return table_ ? table_->count : 0;
}

std::size_t KeyedStore::BucketCount() const {
  MutexLock lock(mutex_);
  return table_ ? table_->buckets.size() : 0;
}

// Visits every node under the lock, so the cost follows the size of the store. Keys come in bucket
// order, not sorted, and an empty prefix matches every key.
std::vector<std::string> KeyedStore::KeysWithPrefix(std::string_view prefix) const {
  MutexLock lock(mutex_);
  std::vector<std::string> keys;
  if (!table_) return keys;
  for (const Node* head : table_->buckets) {
    for (const Node* node = head; node != nullptr; node = node->next) {
      if (node->key.size() >= prefix.size() &&
          std::memcmp(node->key.data(), prefix.data(), prefix.size()) == 0) {
        keys.push_back(node->key);
      }
    }
  }
  return keys;
}

}  // namespace portlyn::common
