// TcpConnection: the strand-bound reads and writes of one connection (see the
// header).
#include "common/net/tcp_connection.h"

#include <sys/socket.h>

#include <asio/bind_allocator.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "common/net/error_codes.h"
#include "common/net/tcp_agent_impl.h"

namespace portlyn::net {
namespace {

constexpr std::size_t kReadBudget = 1u << 20;  // bytes one connection reads before it yields

}  // namespace

TcpConnection::TcpConnection(std::shared_ptr<TcpAgent::Impl> owner, ConnId id, tcp::Strand strand,
                             std::uint64_t extra)
    : owner_(std::move(owner)),
      id_(id),
      strand_(std::move(strand)),
      socket_(strand_),
      reader_(owner_->packed(), owner_->max_body()),
      extra_(extra) {}

TcpConnection::TcpConnection(std::shared_ptr<TcpAgent::Impl> owner, ConnId id, tcp::Socket socket)
    : owner_(std::move(owner)),
      id_(id),
      strand_(socket.get_executor()),
      socket_(std::move(socket)),
      reader_(owner_->packed(), owner_->max_body()) {}

bool TcpConnection::Send(const iovec* iov, int count, std::size_t total) {
  activity_.fetch_add(1, std::memory_order_relaxed);
  WriteQueue::Chunk chunk;
  bool start = false;
  {
    common::MutexLock lk(send_mu_);
    if (send_closed_) return false;
    if (write_ready_ && !write_active_ && queue_.empty()) {
      // Nothing queued: write straight from the caller's buffers.
      msghdr m{};
      m.msg_iov = const_cast<iovec*>(iov);
      m.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(total)) return true;
      // The rest (all of it on an error, which the strand's write then reports)
      // is queued here, under the lock, so nothing can come in between.
      std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
      chunk = WriteQueue::Copy(iov, count, done, total);
      owner_->AddPending(chunk.len);
      queue_.Push(std::move(chunk));
      write_active_ = start = true;
    } else {
      chunk = queue_.TakeSpare(total);
    }
  }
  if (!start) {
    // A backlog: copy outside the lock, then queue behind it.
    chunk = WriteQueue::Copy(iov, count, 0, total, std::move(chunk));
    common::MutexLock lk(send_mu_);
    if (send_closed_) return false;
    owner_->AddPending(total);
    queue_.Push(std::move(chunk));
    if (write_ready_ && !write_active_) write_active_ = start = true;
  }
  // Inline when called from this connection's own handler, else queued to its strand.
  if (start) asio::dispatch(strand_, [self = shared_from_this()] { self->DoWrite(); });
  return true;
}

void TcpConnection::RequestClose(bool force) {
  {
    common::MutexLock lk(send_mu_);
    send_closed_ = true;
    closing_.store(true, std::memory_order_release);
    if (!force && write_active_) {
      flush_close_ = true;
      return;
    }
  }
  asio::post(strand_, [self = shared_from_this()] { self->Close(Op::kClose, kErrConnAborted); });
}

void TcpConnection::SetPaused(bool pause) {
  paused_.store(pause, std::memory_order_release);
  if (!pause) asio::post(strand_, [self = shared_from_this()] { self->Resume(); });
}

void TcpConnection::StartConnect(const std::string& host, std::uint16_t port,
                                 const std::string& bind, std::uint16_t local_port) {
  AssertOnStrand();
  if (phase_ != Phase::kConnecting) return;
  if (const std::uint32_t limit = owner_->options().connect_timeout_ms; limit != 0) {
    // A peer that never answers would otherwise hold the connect for the system's
    // whole run of retries (minutes on Linux).
    connect_timer_.emplace(strand_);
    connect_timer_->expires_after(std::chrono::milliseconds(limit));
    connect_timer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec && self->phase_ == Phase::kConnecting) self->Close(Op::kConnect, kErrTimedOut);
    });
  }
  asio::error_code ec;
  asio::ip::address addr = asio::ip::make_address(host, ec);
  if (!ec) {
    ConnectTo({addr, port}, bind, local_port);
    return;
  }
  resolver_.emplace(strand_);
  resolver_->async_resolve(
      host, std::to_string(port), asio::ip::resolver_base::numeric_service,
      [self = shared_from_this(), bind, local_port](const asio::error_code& rec,
                                                    asio::ip::tcp::resolver::results_type results) {
        if (self->phase_ != Phase::kConnecting) return;
        if (rec || results.empty()) {
          self->Close(Op::kConnect, rec ? MapError(rec) : 11001);
          return;
        }
        // With a bind address the target must be of its family.
        asio::error_code bec;
        asio::ip::address b = asio::ip::make_address(bind, bec);
        bool want_v4 = !bec && !b.is_unspecified() && b.is_v4();
        bool want_v6 = !bec && !b.is_unspecified() && b.is_v6();
        asio::ip::tcp::endpoint ep = results.begin()->endpoint();
        for (const auto& r : results) {
          if ((want_v4 && r.endpoint().address().is_v4()) ||
              (want_v6 && r.endpoint().address().is_v6())) {
            ep = r.endpoint();
            break;
          }
        }
        self->ConnectTo(ep, bind, local_port);
      });
}

void TcpConnection::ConnectTo(const asio::ip::tcp::endpoint& ep, const std::string& bind,
                              std::uint16_t local_port) {
  AssertOnStrand();
  asio::error_code ec;
  socket_.open(ep.protocol(), ec);
  if (ec) return Close(Op::kConnect, MapError(ec));
  asio::ip::address bind_addr;
  bool has_bind = false;
  if (!bind.empty()) {
    bind_addr = asio::ip::make_address(bind, ec);
    if (ec) return Close(Op::kConnect, kErrAddrNotAvail);
    has_bind = !bind_addr.is_unspecified();
  }
  // Binding to any address and port 0 would only take an ephemeral port early.
  if (has_bind || local_port != 0) {
    if (!has_bind) {
      bind_addr = ep.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                       : asio::ip::address(asio::ip::address_v6::any());
    }
    if (bind_addr.is_v4() != ep.address().is_v4())
      return Close(Op::kConnect, MapErrno(EAFNOSUPPORT));
    if (owner_->options().reuse_address)
      socket_.set_option(asio::socket_base::reuse_address(true), ec);
    socket_.bind({bind_addr, local_port}, ec);
    if (ec) return Close(Op::kConnect, MapError(ec));
  }
  socket_.async_connect(
      ep, [self = shared_from_this()](const asio::error_code& cec) { self->OnConnect(cec); });
}

void TcpConnection::OnConnect(const asio::error_code& ec) {
  if (phase_ != Phase::kConnecting) return;
  if (ec) return Close(Op::kConnect, MapError(ec));
  Open();
}

void TcpConnection::Open() {
  AssertOnStrand();
  if (phase_ != Phase::kConnecting) return;
  if (connect_timer_) connect_timer_->cancel();
  asio::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);  // packs are already gathered
  tcp::ApplyKeepAlive(socket_.native_handle(), owner_->options());
  socket_.non_blocking(true, ec);
  remote_ = socket_.remote_endpoint(ec);
  local_ = socket_.local_endpoint(ec);
  have_endpoints_.store(true, std::memory_order_release);
  connected_at_.store(tcp::NowMs(), std::memory_order_release);
  phase_ = Phase::kOpen;
  open_.store(true, std::memory_order_release);
  if (closing_.load(std::memory_order_acquire)) return;  // its close is queued
  // Writable before the connected event: a graceful Disconnect from that handler
  // then finds the handler's sends in flight and lets them leave first.
  bool start = false;
  {
    common::MutexLock lk(send_mu_);
    fd_ = socket_.native_handle();
    write_ready_ = true;
    if (!queue_.empty() && !write_active_ && !send_closed_) write_active_ = start = true;
  }
  if (start) DoWrite();
  if (const auto& h = owner_->handlers().on_connected) {
    try {
      owner_->Call([&] { h(id_); });
    } catch (...) {
      // A handler that failed (no thread or descriptor to be had, say) must not
      // leave a connection that nobody reads: it would stay half closed for good.
      Close(Op::kClose, kErrConnAborted);
      return;
    }
  }
  // Wait for data rather than try a read: a quiet new connection takes no buffer.
  reading_ = true;
  WaitReadable();
}

void TcpConnection::Close(Op op, int error) {
  AssertOnStrand();
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  open_.store(false, std::memory_order_release);
  closing_.store(true, std::memory_order_release);
  std::size_t dropped = 0;
  std::vector<std::function<void()>> waiters;
  {
    common::MutexLock lk(send_mu_);
    send_closed_ = true;
    // A write in flight still points into the queue; its completion drops it.
    if (!write_active_) dropped = DropQueueLocked();
    TakeWaitersLocked(true, &waiters);
  }
  owner_->SubPending(dropped);
  asio::error_code ec;
  socket_.close(ec);
  if (resolver_) resolver_->cancel();
  if (connect_timer_) connect_timer_->cancel();
  reader_.Reset();
  reading_ = false;
  // The connection leaves the agent even when the handler throws: Stop waits for
  // every connection to go.
  struct Leave {
    TcpAgent::Impl* owner;
    ConnId id;
    ~Leave() { owner->Unregister(id); }
  } leave{owner_.get(), id_};
  owner_->Call([&] {
    for (auto& fn : waiters) fn();  // whoever waited for the queue: it is gone
    if (const auto& h = owner_->handlers().on_close) h(id_, op, error);
  });
}

std::size_t TcpConnection::DropQueueLocked() { return queue_.Clear(); }

void TcpConnection::TakeWaitersLocked(bool all, std::vector<std::function<void()>>* ready) {
  const std::size_t queued = queue_.queued();
  for (std::size_t i = 0; i < waiters_.size();) {
    if (all || queued <= waiters_[i].first) {
      ready->push_back(std::move(waiters_[i].second));
      waiters_[i] = std::move(waiters_.back());
      waiters_.pop_back();
    } else {
      ++i;
    }
  }
}

void TcpConnection::WhenDrained(std::size_t level, std::function<void()> fn) {
  {
    common::MutexLock lk(send_mu_);
    if (!send_closed_ && queue_.queued() > level) {
      waiters_.emplace_back(level, std::move(fn));
      return;
    }
  }
  owner_->PostCall(strand_, std::move(fn));
}

void TcpConnection::Resume() {
  AssertOnStrand();
  if (phase_ != Phase::kOpen || reading_ || paused_.load(std::memory_order_acquire)) return;
  reading_ = true;
  ReadLoop();
}

bool TcpConnection::DeliverBatches() {
  const auto& on_packs = owner_->handlers().on_receive_packs;
  for (;;) {
    if (closing_.load(std::memory_order_acquire) || paused_.load(std::memory_order_acquire)) {
      reading_ = false;
      return false;
    }
    // The packs stay where they are in the buffer until the next read.
    PackView batch[kMaxPackBatch];
    std::size_t n = 0;
    PackReader::Next next = PackReader::Next::kPack;
    while (n < kMaxPackBatch) {
      const std::uint8_t* data = nullptr;
      std::size_t len = 0;
      next = reader_.NextPack(&data, &len);
      if (next != PackReader::Next::kPack) break;
      if (len != 0) batch[n++] = PackView{data, len};  // an empty pack carries nothing
    }
    if (n != 0) {
      try {
        owner_->Call([&] { on_packs(id_, batch, n); });
      } catch (...) {
        Close(Op::kReceive, kErrConnAborted);
        return false;
      }
    }
    if (next == PackReader::Next::kBadHeader) {
      Close(Op::kReceive, kErrBadPack);
      return false;
    }
    if (next == PackReader::Next::kNeedMore) return true;
  }
}

bool TcpConnection::Deliver() {
  if (owner_->packed() && owner_->handlers().on_receive_packs) return DeliverBatches();
  const auto& on_receive = owner_->handlers().on_receive;
  for (;;) {
    if (closing_.load(std::memory_order_acquire) || paused_.load(std::memory_order_acquire)) {
      reading_ = false;
      return false;
    }
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    if (owner_->packed()) {
      PackReader::Next next = reader_.NextPack(&data, &len);
      if (next == PackReader::Next::kNeedMore) return true;
      if (next == PackReader::Next::kBadHeader) {
        Close(Op::kReceive, kErrBadPack);
        return false;
      }
      if (len == 0) continue;  // an empty pack carries nothing to deliver
    } else if (!reader_.TakeAll(&data, &len)) {
      return true;
    }
    if (!on_receive) continue;
    try {
      owner_->Call([&] { on_receive(id_, data, len); });
    } catch (...) {
      Close(Op::kReceive, kErrConnAborted);
      return false;
    }
  }
}

void TcpConnection::Sweep() {
  AssertOnStrand();
  std::uint32_t now = activity_.load(std::memory_order_relaxed);
  if (now != swept_activity_ || phase_ == Phase::kClosed) {
    swept_activity_ = now;
    return;
  }
  if (read_pending_) {
    // Quiet with a read out: end it, and its completion gives the buffer back and
    // waits without one. A write in flight would end too: then the next sweep.
    // (Writes start on this strand, so none can start meanwhile.)
    {
      common::MutexLock lk(send_mu_);
      if (write_active_) return;
    }
    asio::error_code ec;
    socket_.cancel(ec);
    return;
  }
  reader_.ReleaseIfEmpty();
  std::vector<WriteQueue::Chunk> drop;
  bool keeps = reader_.capacity() != 0;
  {
    common::MutexLock lk(send_mu_);
    if (!write_active_) queue_.ReleaseSpares(&drop);
    keeps = keeps || queue_.has_spares();
  }
  holds_memory_.store(keeps, std::memory_order_relaxed);
}

// A busy connection keeps a read out into its buffer: asio reads as the data comes,
// and the next read starts without touching the descriptor's registration. A quiet
// connection only waits for readability (no buffer); each such wait re-arms the
// descriptor (an epoll_ctl), and on a socket that ever waited to write (a connect)
// the re-arm also reports it writable again: a wake-up for nothing. A sweep moves a
// connection that went quiet back to waiting.
void TcpConnection::ReadLoop() {
  AssertOnStrand();
  activity_.fetch_add(1, std::memory_order_relaxed);
  std::size_t budget = kReadBudget;
  for (;;) {
    if (!Deliver()) return;
    PackReader::Room room = reader_.PrepareRead();
    asio::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(room.data, room.size), ec);
    if (tcp::WouldBlock(ec)) return ReadAsync();
    if (ec) return Close(Op::kReceive, MapError(ec));  // end of stream reports 0
    reader_.Commit(n);
    if (n < room.size) {
      // Most likely all there was: deliver it and let the next read wait.
      if (Deliver()) ReadAsync();
      return;
    }
    if (n >= budget) {
      // Let the other connections on this worker have their turn.
      asio::post(strand_, [self = shared_from_this()] {
        if (self->phase_ == Phase::kOpen && self->reading_) self->ReadLoop();
      });
      return;
    }
    budget -= n;
  }
}

void TcpConnection::ReadAsync() {
  PackReader::Room room = reader_.PrepareRead();
  holds_memory_.store(true, std::memory_order_relaxed);  // the buffer, until a sweep
  read_pending_ = true;
  socket_.async_read_some(asio::buffer(room.data, room.size),
                          asio::bind_allocator(tcp::OpAllocator<void>(&op_memory_),
                                               [self = shared_from_this(), size = room.size](
                                                   const asio::error_code& ec, std::size_t n) {
                                                 self->OnRead(ec, n, size);
                                               }));
}

void TcpConnection::OnRead(const asio::error_code& ec, std::size_t n, std::size_t room) {
  AssertOnStrand();
  read_pending_ = false;
  if (phase_ != Phase::kOpen) return;
  if (ec == asio::error::operation_aborted) {
    // A sweep found the connection quiet.
    reader_.ReleaseIfEmpty();
    WaitReadable();
    return;
  }
  if (ec) return Close(Op::kReceive, MapError(ec));  // end of stream included
  activity_.fetch_add(1, std::memory_order_relaxed);
  reader_.Commit(n);
  if (n == room) return ReadLoop();  // a full read: more may wait
  if (Deliver()) ReadAsync();
}

void TcpConnection::WaitReadable() {
  socket_.async_wait(tcp::Socket::wait_read,
                     asio::bind_allocator(tcp::OpAllocator<void>(&op_memory_),
                                          [self = shared_from_this()](const asio::error_code& ec) {
                                            if (self->phase_ != Phase::kOpen) return;
                                            if (ec) return self->Close(Op::kReceive, MapError(ec));
                                            self->ReadLoop();
                                          }));
}

void TcpConnection::DoWrite() {
  AssertOnStrand();
  if (phase_ != Phase::kOpen) {
    std::size_t dropped = 0;
    {
      common::MutexLock lk(send_mu_);
      write_active_ = false;
      if (send_closed_) dropped = DropQueueLocked();
    }
    owner_->SubPending(dropped);
    return;
  }
  WriteQueue::Batch batch;
  {
    common::MutexLock lk(send_mu_);
    queue_.Gather(&batch);
  }
  socket_.async_write_some(batch,
                           [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                             self->OnWrite(ec, n);
                           });
}

void TcpConnection::OnWrite(const asio::error_code& ec, std::size_t n) {
  AssertOnStrand();
  if (phase_ != Phase::kOpen || ec) {
    std::size_t dropped = 0;
    {
      common::MutexLock lk(send_mu_);
      write_active_ = false;
      if (phase_ != Phase::kOpen) dropped = DropQueueLocked();
    }
    owner_->SubPending(dropped);
    if (ec && phase_ == Phase::kOpen) Close(Op::kSend, MapError(ec));
    return;
  }
  owner_->SubPending(n);
  bool more = false;
  bool close_now = false;
  std::vector<WriteQueue::Chunk> drop;  // freed after the lock
  std::vector<std::function<void()>> ready;
  {
    common::MutexLock lk(send_mu_);
    queue_.Consume(n, &drop);
    if (!waiters_.empty()) TakeWaitersLocked(false, &ready);
    more = !queue_.empty();
    if (!more) {
      write_active_ = false;
      close_now = flush_close_;
      // Spares stay for the next burst; a sweep takes them back once it is quiet.
      if (queue_.has_spares()) holds_memory_.store(true, std::memory_order_relaxed);
    }
  }
  if (!ready.empty()) {
    owner_->Call([&] {
      for (auto& fn : ready) fn();
    });
  }
  if (more) {
    DoWrite();
  } else if (close_now) {
    Close(Op::kClose, kErrConnAborted);
  }
}

}  // namespace portlyn::net
