#include "server/udp_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "common/net/datagram_messages.h"
#include "common/thread_annotations.h"
#include "server/call_gate.h"

namespace portlyn::server {

namespace {

// Datagrams read per system call; a slot holds the largest datagram, and only the
// pages a datagram touches are backed by memory.
constexpr unsigned kBatch = UdpSocket::kMaxBatch;
constexpr std::size_t kSendBatch = 64;  // datagrams one sendmmsg hands over at most
using net::DatagramMessages;
using net::SegmentingRefused;
constexpr std::size_t kSlot = 65536;

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

class UdpSocket::Impl : public std::enable_shared_from_this<UdpSocket::Impl> {
 public:
  Impl(asio::io_context& io, Handler handler, std::size_t max_queued)
      : handler_(std::move(handler)),
        max_queued_(max_queued),
        strand_(io.get_executor()),
        socket_(strand_) {}

  std::uint16_t Open(std::string_view address, std::uint16_t port) {
    asio::error_code ec;
    auto ip = asio::ip::make_address(std::string(address), ec);
    if (ec) return 0;
    asio::ip::udp::endpoint endpoint(ip, port);
    socket_.open(endpoint.protocol(), ec);
    if (ec) return 0;
    if (ip.is_v6()) socket_.set_option(asio::ip::v6_only(false), ec);
    socket_.set_option(asio::socket_base::receive_buffer_size(1 << 20), ec);
    socket_.bind(endpoint, ec);
    if (ec) return 0;
    socket_.non_blocking(true, ec);
    if (ec) return 0;
    std::uint16_t bound = socket_.local_endpoint(ec).port();
    if (ec) return 0;
    slots_.reset(new std::uint8_t[kBatch * kSlot]);  // left uninitialised on purpose
    asio::post(strand_, [self = shared_from_this()] { self->WaitReadable(); });
    return bound;
  }

  bool SendTo(const std::string& ip, std::uint16_t port, std::string_view data) {
    asio::error_code ec;
    auto address = asio::ip::make_address(ip, ec);
    if (ec) return false;
    bool post = false;
    {
      common::MutexLock lock(mutex_);
      if (closed_ || queued_bytes_ + data.size() > max_queued_) return false;
      queued_bytes_ += data.size();
      inbox_.emplace_back(asio::ip::udp::endpoint(address, port), std::string(data));
      // One hand-over to the strand carries every datagram that comes before it runs.
      post = !handover_posted_;
      handover_posted_ = true;
    }
    if (post) asio::post(strand_, [self = shared_from_this()] { self->TakeInbox(); });
    return true;
  }

  void Close() {
    {
      common::MutexLock lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    gate_.Close();
    // Closing ends the pending operations on the strand, where they run.
    asio::post(strand_, [self = shared_from_this()] {
      asio::error_code ec;
      self->socket_.close(ec);
    });
  }

 private:
  void WaitReadable() {
    if (!socket_.is_open()) return;
    socket_.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this()](const asio::error_code& ec) {
                         if (ec || !self->socket_.is_open()) return;
                         if (self->ReadAll()) self->WaitReadable();
                       });
  }

  // Reads what is waiting, a batch at a time, and hands each datagram over whole;
  // false once the socket is closed.
  bool ReadAll() {
    for (int round = 0; round < 8; ++round) {
      bool drained = false;
      const int n = ReadBatch(&drained);
      if (n < 0) return !gate_.closed();
      if (drained) return true;
    }
    return true;  // the rest on the next turn, so other work of the pool goes on
  }

  // Fills a batch from what waits, reading again after a short read (datagrams that
  // trickle in meanwhile join the batch, and the handler writes them on in one go),
  // until the batch is full or nothing waits (*drained). The datagrams read, or -1
  // when the handler may no longer run.
  int ReadBatch(bool* drained) {
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    sockaddr_storage senders[kBatch];
    std::memset(messages, 0, sizeof messages);
    for (unsigned i = 0; i < kBatch; ++i) {
      vectors[i] = {slots_.get() + i * kSlot, kSlot};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    const int fd = socket_.native_handle();
    unsigned n = 0;
    while (n < kBatch) {
      int got;
      if (batching_) {
        got = ::recvmmsg(fd, messages + n, kBatch - n, MSG_DONTWAIT, nullptr);
        if (got < 0 && (errno == ENOSYS || errno == EOPNOTSUPP)) {
          batching_ = false;
          continue;
        }
      } else {
        // One at a time where the kernel has no batch call.
        const ssize_t one = ::recvmsg(fd, &messages[n].msg_hdr, MSG_DONTWAIT);
        if (one >= 0) messages[n].msg_len = static_cast<unsigned>(one);
        got = one >= 0 ? 1 : -1;
      }
      // Nothing waits (or an error the next wait reports again).
      if (got <= 0) {
        *drained = true;
        break;
      }
      n += static_cast<unsigned>(got);
    }
    if (n == 0) return gate_.closed() ? -1 : 0;
    UdpDatagram batch[kBatch];
    std::size_t count = 0;
    for (unsigned i = 0; i < n; ++i) {
      // A datagram larger than a slot cannot reach a UDP socket; dropped, never cut.
      if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      UdpDatagram& d = batch[count++];
      std::memcpy(d.from.data(), &senders[i], messages[i].msg_hdr.msg_namelen);
      d.from.resize(messages[i].msg_hdr.msg_namelen);
      d.data = slots_.get() + i * kSlot;
      d.len = messages[i].msg_len;
    }
    const bool open = count == 0 ? !gate_.closed() : gate_.Run([&] { handler_(batch, count); });
    return open ? static_cast<int>(n) : -1;
  }

  void TakeInbox() {
    {
      common::MutexLock lock(mutex_);
      handover_posted_ = false;
      if (queue_.empty()) {
        queue_.swap(inbox_);
      } else {
        for (auto& d : inbox_) queue_.push_back(std::move(d));
        inbox_.clear();
      }
    }
    if (!write_waiting_) Flush();
  }

  // Writes what is queued, a batch per call, until the socket would block.
  void Flush() {
    const int fd = socket_.native_handle();
    DatagramMessages<kSendBatch> m;
    while (!queue_.empty() && socket_.is_open()) {
      m.Fill(
          std::min(queue_.size(), kSendBatch), segmenting_,
          [&](std::size_t i) { return std::string_view(queue_[i].second); },
          [&](std::size_t i, std::size_t j) { return queue_[i].first == queue_[j].first; },
          [&](std::size_t i, msghdr& h) {
            h.msg_name = queue_[i].first.data();
            h.msg_namelen = static_cast<socklen_t>(queue_[i].first.size());
          });
      int n;
      if (batching_) {
        n = ::sendmmsg(fd, m.msgs, m.count, MSG_DONTWAIT | MSG_NOSIGNAL);
      } else {
        n = ::sendmsg(fd, &m.msgs[0].msg_hdr, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ? 1 : -1;
      }
      if (n < 0) {
        const int err = errno;
        if (m.runs[0] > 1 && SegmentingRefused(err)) {
          segmenting_ = false;
          continue;
        }
        if (batching_ && (err == ENOSYS || err == EOPNOTSUPP)) {
          batching_ = false;  // one at a time where the kernel has no batch call
          continue;
        }
        if (WouldBlock(err)) {
          write_waiting_ = true;
          socket_.async_wait(asio::socket_base::wait_write,
                             [self = shared_from_this()](const asio::error_code& ec) {
                               self->write_waiting_ = false;
                               if (!ec) self->Flush();
                             });
          return;
        }
      }
      // A datagram the system refuses (an unreachable peer, say) is dropped, as UDP
      // may, with the equal ones to the same peer that shared its message.
      Pop(n < 0 ? m.runs[0] : m.Datagrams(static_cast<unsigned>(n)));
    }
  }

  void Pop(std::size_t count) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
      bytes += queue_.front().second.size();
      queue_.pop_front();
    }
    common::MutexLock lock(mutex_);
    queued_bytes_ -= bytes;
  }

  Handler handler_;
  const std::size_t max_queued_;
  asio::strand<asio::io_context::executor_type> strand_;  // every socket operation runs here
  asio::ip::udp::socket socket_;
  // Strand only.
  std::unique_ptr<std::uint8_t[]> slots_;  // kBatch slots of kSlot bytes
  std::deque<std::pair<asio::ip::udp::endpoint, std::string>> queue_;
  bool batching_ = true;    // recvmmsg and sendmmsg work here
  bool segmenting_ = true;  // equal datagrams to one peer leave as one segmented send
  bool write_waiting_ = false;
  CallGate gate_;  // the handler's calls
  common::Mutex mutex_;
  std::size_t queued_bytes_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  // Not yet on the strand.
  std::deque<std::pair<asio::ip::udp::endpoint, std::string>> inbox_ GUARDED_BY(mutex_);
  bool handover_posted_ GUARDED_BY(mutex_) = false;
};

UdpSocket::UdpSocket(asio::io_context& io, Handler handler, std::size_t max_queued_bytes)
    : impl_(std::make_shared<Impl>(io, std::move(handler), max_queued_bytes)) {}

UdpSocket::~UdpSocket() { Close(); }

std::uint16_t UdpSocket::Open(std::string_view address, std::uint16_t port) {
  return impl_->Open(address, port);
}

bool UdpSocket::SendTo(const std::string& ip, std::uint16_t port, std::string_view data) {
  return impl_->SendTo(ip, port, data);
}

void UdpSocket::Close() { impl_->Close(); }

}  // namespace portlyn::server
