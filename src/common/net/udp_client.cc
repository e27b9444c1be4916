// UdpClient on a shared IoPool. The socket waits for a datagram with a zero-length
// peek (Asio's reactor then tells readiness without losing an edge); the handler,
// on the client's strand, takes what is queued with recvmmsg into the pool
// thread's own buffer, a bounded batch at a time, and waits again. Sends go
// straight to the socket from the caller's thread under a shared lock, which Stop
// takes exclusively to close. handler_mu_ is held while a handler of the client
// runs, so a Stop from another thread that takes it knows none runs any more.
#include "common/net/udp_client.h"

#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/datagram_messages.h"
#include "common/net/error_codes.h"
#include "common/net/io_pool.h"
#include "common/net/name_lookup.h"
#include "common/net/socket_types.h"
#include "common/thread_annotations.h"

namespace portlyn::net {

namespace {

// Datagrams one recvmmsg takes at most, and batches one handler takes before it
// lets the other clients of the pool have their turn.
constexpr unsigned kBatch = UdpClient::kMaxBatch;
constexpr int kRoundsPerTurn = 4;
// One slot of the receive area holds the largest datagram and one byte more.
constexpr std::size_t kSlot = 65536;
static_assert(kSlot > kMaxDatagram);
// Datagrams one sendmmsg hands over at most.
constexpr std::size_t kSendBatch = 64;

// The receive area of one pool thread: every client whose handler runs on the
// thread reads into it, so an idle client holds none. Pages of slots that never
// fill are never touched.
struct ReceiveArea {
  ReceiveArea() : bytes(new std::uint8_t[kBatch * kSlot]) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i].iov_base = bytes.get() + i * kSlot;
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  std::unique_ptr<std::uint8_t[]> bytes;
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
};

ReceiveArea& ThreadArea() {
  thread_local ReceiveArea area;
  return area;
}

}  // namespace

class UdpClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(IoPool& pool, ReceiveHandler on_receive, BatchHandler on_batch, ErrorHandler on_error,
       std::size_t max_datagram)
      : pool_(pool),
        io_(pool.context()),
        strand_(asio::make_strand(io_)),
        on_receive_(std::move(on_receive)),
        on_batch_(std::move(on_batch)),
        on_error_(std::move(on_error)),
        max_(max_datagram == 0 || max_datagram > kMaxDatagram ? kMaxDatagram : max_datagram) {}

  bool Start(std::string_view host, std::uint16_t port);
  bool Send(const void* data, std::size_t len);
  std::size_t SendBatch(const std::string_view* datagrams, std::size_t count);
  void Stop();

 private:
  bool InHandler() const { return in_handler_.load() == std::this_thread::get_id(); }
  // handler_mu_ held for all of these.
  void Arm() REQUIRES(handler_mu_);
  void OnReadable(std::uint64_t gen, const asio::error_code& ec) REQUIRES(handler_mu_);
  // False when the client stopped (from a handler) or may receive no more.
  bool Drain(std::uint64_t gen) REQUIRES(handler_mu_);
  void Report(int code, bool refusal);
  void Close() REQUIRES(handler_mu_);
  // A refusal met by a send: reported on the strand like any other event.
  void PostRefusal();

  IoPool& pool_;
  asio::io_context& io_;  // the pool's context of this client: its socket and strand
  asio::strand<asio::io_context::executor_type> strand_;
  const ReceiveHandler on_receive_;
  const BatchHandler on_batch_;
  const ErrorHandler on_error_;
  const std::size_t max_;

  common::Mutex handler_mu_;
  std::atomic<std::thread::id> in_handler_{};
  std::optional<asio::ip::udp::socket> socket_ GUARDED_BY(handler_mu_);
  // One per Start; written under both locks, so either one makes it steady.
  std::uint64_t gen_ = 0;
  bool running_ GUARDED_BY(handler_mu_) = false;
  std::atomic<bool> refusal_reported_{false};
  std::atomic<bool> segmenting_{true};  // runs of equal datagrams go as one send

  common::Mutex send_mu_;
  int fd_ GUARDED_BY(send_mu_) = -1;  // -1 once stopping
};

bool UdpClient::Impl::Start(std::string_view host, std::uint16_t port) {
  if (InHandler() || host.empty() || port == 0) return false;
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (ec) {
    // A name: looked up here, never on a thread of the pool.
    if (pool_.IsPoolThread()) return false;
    const std::string ip = GetIpAddress(host);
    if (ip.empty()) return false;
    address = asio::ip::make_address(ip, ec);
    if (ec) return false;
  }
  const asio::ip::udp::endpoint target(address, port);
  const asio::ip::address any = address.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                : asio::ip::address(asio::ip::address_v6::any());
  common::MutexLock lk(handler_mu_);
  if (running_) return false;
  socket_.emplace(io_);
  socket_->open(target.protocol(), ec);
  if (!ec) socket_->bind({any, 0}, ec);
  if (!ec) socket_->connect(target, ec);
  if (!ec) socket_->non_blocking(true, ec);
  if (ec) {
    socket_->close(ec);
    socket_.reset();
    return false;
  }
  ++gen_;
  running_ = true;
  refusal_reported_.store(false);
  {
    common::MutexLock send(send_mu_);
    fd_ = socket_->native_handle();
  }
  Arm();
  return true;
}

void UdpClient::Impl::Arm() {
  // A zero-length peek completes when a datagram (or an error) waits, and takes
  // nothing: the handler reads the batch itself.
  socket_->async_receive(asio::mutable_buffer(), asio::socket_base::message_peek,
                         asio::bind_executor(strand_, [self = shared_from_this(), gen = gen_](
                                                          const asio::error_code& ec, std::size_t) {
                           common::MutexLock lk(self->handler_mu_);
                           if (gen != self->gen_ || !self->running_) return;
                           self->in_handler_.store(std::this_thread::get_id());
                           self->OnReadable(gen, ec);
                           self->in_handler_.store(std::thread::id());
                         }));
}

void UdpClient::Impl::OnReadable(std::uint64_t gen, const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  if (ec && ec != asio::error::connection_refused) {
    Report(MapError(ec), false);
    return;
  }
  if (ec) {
    // The peek took the refusal a datagram of ours met; the socket goes on.
    Report(kErrConnRefused, true);
    if (gen != gen_ || !running_) return;
  }
  if (!Drain(gen)) return;
  Arm();
}

bool UdpClient::Impl::Drain(std::uint64_t gen) {
  ReceiveArea& area = ThreadArea();
  const int fd = socket_->native_handle();
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    for (unsigned i = 0; i < kBatch; ++i) {
      // One byte more than the largest datagram tells an oversize one.
      area.iov[i].iov_len = max_ + 1;
      area.msgs[i].msg_hdr.msg_flags = 0;
      area.msgs[i].msg_len = 0;
    }
    const int n = ::recvmmsg(fd, area.msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return true;
      if (err == EINTR) continue;
      if (err == ECONNREFUSED) {
        Report(kErrConnRefused, true);
        if (gen != gen_ || !running_) return false;
        continue;
      }
      Report(MapErrno(err), false);
      return false;
    }
    Datagram batch[kBatch];
    std::size_t count = 0;
    for (int i = 0; i < n; ++i) {
      const std::size_t len = area.msgs[i].msg_len;
      const bool cut = (area.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      if (len == 0 || len > max_ || cut) continue;
      const auto* data = static_cast<const std::uint8_t*>(area.iov[i].iov_base);
      if (on_batch_) {
        batch[count++] = Datagram{data, len};
      } else if (on_receive_) {
        on_receive_(data, len);
        if (gen != gen_ || !running_) return false;  // stopped from the handler
      }
    }
    if (count != 0) {
      on_batch_(batch, count);
      if (gen != gen_ || !running_) return false;
    }
    // A short batch may be followed at once by more: read again until none waits.
  }
  // More may wait: the next wait finds it at once, after the other clients' turns.
  return true;
}

void UdpClient::Impl::Report(int code, bool refusal) {
  if (refusal && refusal_reported_.exchange(true)) return;
  if (on_error_) on_error_(code);
}

void UdpClient::Impl::PostRefusal() {
  if (refusal_reported_.load()) return;
  // Called with send_mu_ shared and fd_ open: gen_ changes only after a Stop has
  // closed fd_ under the exclusive lock, so it is steady here.
  const std::uint64_t gen = gen_;
  asio::post(strand_, [self = shared_from_this(), gen] {
    common::MutexLock lk(self->handler_mu_);
    if (gen != self->gen_ || !self->running_) return;
    self->in_handler_.store(std::this_thread::get_id());
    self->Report(kErrConnRefused, true);
    self->in_handler_.store(std::thread::id());
  });
}

bool UdpClient::Impl::Send(const void* data, std::size_t len) {
  if (len == 0 || len > max_) return false;
  common::MutexLock lk(send_mu_);
  if (fd_ < 0) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = ::send(fd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(len)) return true;
    if (n >= 0 || errno != ECONNREFUSED) return false;
    // A refusal left by an earlier datagram: report it and send this one again.
    PostRefusal();
  }
  return false;
}

std::size_t UdpClient::Impl::SendBatch(const std::string_view* datagrams, std::size_t count) {
  common::MutexLock lk(send_mu_);
  if (fd_ < 0) return 0;
  std::size_t usable = 0;  // an empty or oversize datagram ends the run
  while (usable < count && !datagrams[usable].empty() && datagrams[usable].size() <= max_) {
    ++usable;
  }
  std::size_t done = 0;
  bool retried = false;
  DatagramMessages<kSendBatch> m;
  while (done < usable) {
    const bool segment = segmenting_.load(std::memory_order_relaxed);
    m.Fill(
        usable - done, segment, [&](std::size_t i) { return datagrams[done + i]; },
        [](std::size_t, std::size_t) { return true; }, [](std::size_t, msghdr&) {});
    const int n = ::sendmmsg(fd_, m.msgs, m.count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == ECONNREFUSED && !retried) {
        retried = true;
        PostRefusal();
        continue;
      }
      if (m.runs[0] > 1 && SegmentingRefused(errno)) {
        segmenting_.store(false, std::memory_order_relaxed);
        continue;
      }
      break;
    }
    if (n == 0) break;
    done += m.Datagrams(static_cast<unsigned>(n));
    retried = false;
  }
  return done;
}

void UdpClient::Impl::Close() {
  running_ = false;
  {
    common::MutexLock send(send_mu_);
    fd_ = -1;
  }
  if (socket_) {
    asio::error_code ec;
    socket_->close(ec);  // the waiting peek ends as aborted and is ignored
  }
}

// Inside a handler this thread holds handler_mu_ already (see InHandler).
void UdpClient::Impl::Stop() NO_THREAD_SAFETY_ANALYSIS {
  if (InHandler()) {
    // Inside one of the client's handlers: handler_mu_ is held by this thread.
    Close();
    return;
  }
  common::MutexLock lk(handler_mu_);
  Close();
}

UdpClient::UdpClient(IoPool& pool, ReceiveHandler on_receive, ErrorHandler on_error,
                     std::size_t max_datagram)
    : impl_(std::make_shared<Impl>(pool, std::move(on_receive), nullptr, std::move(on_error),
                                   max_datagram)) {}
UdpClient::UdpClient(IoPool& pool, BatchHandler on_batch, ErrorHandler on_error,
                     std::size_t max_datagram)
    : impl_(std::make_shared<Impl>(pool, nullptr, std::move(on_batch), std::move(on_error),
                                   max_datagram)) {}
UdpClient::~UdpClient() { impl_->Stop(); }
bool UdpClient::Start(std::string_view host, std::uint16_t port) {
  return impl_->Start(host, port);
}
bool UdpClient::Send(const void* data, std::size_t len) { return impl_->Send(data, len); }
std::size_t UdpClient::SendBatch(const std::string_view* datagrams, std::size_t count) {
  return impl_->SendBatch(datagrams, count);
}
void UdpClient::Stop() { impl_->Stop(); }

}  // namespace portlyn::net
