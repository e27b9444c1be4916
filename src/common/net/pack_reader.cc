/*
 * Keeps received bytes in one buffer, the unread ones between begin_ and end_, and cuts them into
 * packs by their 4-byte header. A caller reads into the room from PrepareRead, reports the size
 * with Commit, then calls NextPack until it stops returning kPack, or TakeAll on a plain stream.
 * Taking data only moves begin_, so the pointers handed out stay good until the buffer is next
 * moved, replaced or freed.
 */
#include "common/net/pack_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/net/socket_types.h"

namespace portlyn::net {

// The length must already fit in 22 bits, as the agent's send checks ensure; a longer one would
// lose its high bits.
std::uint32_t EncodePackHeader(std::size_t body_len) {
  return static_cast<std::uint32_t>(body_len) & kPackLengthMask;  // flag 0
}

void WritePackHeader(std::uint8_t* out, std::size_t body_len) {
  std::uint32_t h = EncodePackHeader(body_len);
  out[0] = static_cast<std::uint8_t>(h);
  out[1] = static_cast<std::uint8_t>(h >> 8);
  out[2] = static_cast<std::uint8_t>(h >> 16);
  out[3] = static_cast<std::uint8_t>(h >> 24);
}

namespace {

std::uint32_t ReadHeader(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::size_t PackReader::FrontPackSize() const {
  if (!packed_ || end_ - begin_ < kPackHeaderSize) return 0;
  return kPackHeaderSize + (ReadHeader(buf_.get() + begin_) & kPackLengthMask);
}

void PackReader::Reserve(std::size_t cap) {
  std::size_t have = end_ - begin_;
  BufferPool::Buffer fresh = BufferPool::Take(cap);
  // Thrown before any field changes, so the bytes already buffered survive a failed allocation.
  if (!fresh) throw std::bad_alloc();
  if (have != 0) std::memcpy(fresh.get(), buf_.get() + begin_, have);
  buf_ = std::move(fresh);
  cap_ = cap;
  begin_ = 0;
  end_ = have;
}

PackReader::Room PackReader::PrepareRead() {
  std::size_t have = end_ - begin_;
  if (have == 0) {
    begin_ = end_ = 0;
    if (cap_ < read_size_) Reserve(read_size_);  // nothing to copy: take the full read size
  }
  std::size_t pack = FrontPackSize();
  bool large = pack > read_size_;
  // need: room the read must get. A large pack's buffer grows with what arrives
  // (doubling, up to the pack), never with what its header only declares.
  std::size_t need = large ? std::min(pack - have, read_size_)
                           : std::max(read_size_ / 2, pack > have ? pack - have : 1);
  if (cap_ - end_ < need) {
    // Sliding the unread bytes to the front is enough only if the buffer has also kept up with
    // read_size_.
    if (cap_ - have >= need && cap_ >= read_size_) {
      std::memmove(buf_.get(), buf_.get() + begin_, have);
      begin_ = 0;
      end_ = have;
    } else {
      // With 4096 bytes held of a 100004-byte pack and read_size_ now 8192, this reserves
      // max(8192, 12288) = 12288.
      Reserve(large ? std::min(pack, std::max(cap_ * 2, have + need))
                    : std::max(read_size_, have + need));
    }
  }
  std::size_t room = cap_ - end_;
  if (large) room = std::min(room, begin_ + pack - end_);
  last_room_ = room;
  return {buf_.get() + end_, room};
}

void PackReader::Commit(std::size_t n) {
  end_ += n;
  // A read that filled a normal room asks for a bigger one next time.
  if (n == last_room_ && n >= read_size_ / 2 && read_size_ < kMaxRead) {
    read_size_ = std::min(read_size_ * 2, kMaxRead);
  }
}

PackReader::Next PackReader::NextPack(const std::uint8_t** body, std::size_t* len) {
  std::size_t have = end_ - begin_;
  if (have < kPackHeaderSize) return Next::kNeedMore;
  std::uint32_t h = ReadHeader(buf_.get() + begin_);
  std::size_t body_len = h & kPackLengthMask;
  // Nothing is consumed here, so further calls give kBadHeader again.
  if ((h >> 22) != 0 || body_len > max_body_) return Next::kBadHeader;
  if (have < kPackHeaderSize + body_len) return Next::kNeedMore;
  *body = buf_.get() + begin_ + kPackHeaderSize;
  *len = body_len;
  begin_ += kPackHeaderSize + body_len;
  return Next::kPack;
}

bool PackReader::TakeAll(const std::uint8_t** data, std::size_t* len) {
  if (end_ == begin_) return false;
  *data = buf_.get() + begin_;
  *len = end_ - begin_;
  begin_ = end_;
  return true;
}

// Taken packs count as gone, so their body pointers must no longer be in use.
void PackReader::ReleaseIfEmpty() {
  if (end_ != begin_) return;
  buf_.reset();
  cap_ = begin_ = end_ = 0;
}

// Drops unread bytes too, but read_size_ keeps its grown value.
void PackReader::Reset() {
  buf_.reset();
  cap_ = begin_ = end_ = 0;
}

}  // namespace portlyn::net
