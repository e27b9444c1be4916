// The receive buffer of one connection: reads go into it, whole packs (or, on a
// plain stream, the bytes read) come out. It holds no memory while nothing is
// buffered and the connection has gone quiet, and grows only with what arrives.
// Owned by one connection and used on its strand only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/net/buffer_pool.h"

namespace portlyn::net {

// Header of a pack: body length in the low 22 bits, flag in the high 10 bits.
inline constexpr std::uint32_t kPackLengthMask = (1u << 22) - 1;
std::uint32_t EncodePackHeader(std::size_t body_len);  // little-endian on the wire
void WritePackHeader(std::uint8_t* out, std::size_t body_len);

class PackReader {
 public:
  // Reads ask for this much room at first; a read that fills its room doubles it.
  static constexpr std::size_t kFirstRead = 4096;
  static constexpr std::size_t kMaxRead = 64 * 1024;

  enum class Next { kPack, kNeedMore, kBadHeader };

  PackReader(bool packed, std::size_t max_body) : packed_(packed), max_body_(max_body) {}

  struct Room {
    std::uint8_t* data;
    std::size_t size;
  };
  // Room for the next read. Inside a pack larger than the read size the room ends
  // where the pack ends, and the buffer doubles as the body arrives, so a header
  // alone never reserves the size it declares.
  Room PrepareRead();
  // n bytes were read into the room of the last PrepareRead.
  void Commit(std::size_t n);

  // Packed: takes the next whole pack off the buffer; the pointer stays valid until
  // the next PrepareRead or Release; an empty pack has len 0. kBadHeader as soon as
  // a header is wrong (a flag, a body over the maximum).
  Next NextPack(const std::uint8_t** body, std::size_t* len);
  // Plain stream: takes everything buffered; false when nothing is.
  bool TakeAll(const std::uint8_t** data, std::size_t* len);

  // Frees the buffer when it holds nothing (the connection has gone quiet).
  void ReleaseIfEmpty();
  void Reset();

  std::size_t buffered() const { return end_ - begin_; }
  std::size_t capacity() const { return cap_; }

 private:
  // Whole size of the pack at the front when its header is there, else 0.
  std::size_t FrontPackSize() const;
  void Reserve(std::size_t cap);

  bool packed_;
  std::size_t max_body_;
  BufferPool::Buffer buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t read_size_ = kFirstRead;
  std::size_t last_room_ = 0;
};

}  // namespace portlyn::net
