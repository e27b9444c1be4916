// TcpAgent: the facade, and its Impl's start, stop, connects, listeners and the
// calls into the owner's handlers. The connections are TcpConnection, kept in a
// ConnectionTable; listeners are TcpListener.
#include "common/net/tcp_agent.h"

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "common/net/pack_reader.h"
#include "common/net/tcp_agent_impl.h"
#include "common/net/tcp_connection.h"
#include "common/net/tcp_listener.h"

namespace portlyn::net {
namespace {

// Memory a connection keeps while busy (its receive buffer, spare chunks) goes
// back after a full sweep period without reads or sends.
constexpr auto kSweepPeriod = std::chrono::seconds(1);
constexpr std::size_t kMaxParts = 8;  // gathered parts of one send; more are joined first

}  // namespace

TcpAgent::Impl::Impl(bool packed, Options options, Handlers handlers)
    : packed_(packed),
      options_(options),
      handlers_(std::move(handlers)),
      max_body_(options.max_pack_body == 0
                    ? kMaxPackBody
                    : std::min<std::size_t>(options.max_pack_body, kPackLengthMask)),
      pool_(options.pool) {}

// On a shared pool nothing is left to stop by now: a running agent's connections
// and sweep timer keep it alive.
TcpAgent::Impl::~Impl() {
  if (!pool_) Stop();
}

bool TcpAgent::Impl::OnWorkerThread() const {
  if (pool_) return pool_->IsPoolThread();
  return tl_worker_of_ == this;
}

bool TcpAgent::Impl::Start() {
  if (!pool_ && OnWorkerThread()) return IsStarted();
  common::MutexLock life(life_mu_);
  if (IsStarted()) return true;
  if (!pool_) {
    FinishStop();  // workers left behind by a Stop from a handler
    int n = std::clamp(options_.threads, 1, 256);
    for (int i = 0; i < n; ++i) {
      lanes_.push_back(std::make_unique<asio::io_context>(1));
      guards_.push_back(asio::make_work_guard(*lanes_.back()));
      // The lane's reactor (three descriptors) is made now rather than by the
      // first connection that lands on it: the agent's descriptors stay the same
      // from its start to its stop.
      { tcp::Timer reactor(asio::make_strand(*lanes_.back())); }
      threads_.emplace_back([this, io = lanes_.back().get()] {
        tl_worker_of_ = this;
        for (;;) {
          try {
            io->run();
            return;
          } catch (...) {
            // A handler threw; the connection's strand goes on with its next event.
          }
        }
      });
    }
  }
  // The sweep runs while the agent has connections (the first one arms it).
  sweep_ = std::make_shared<tcp::Timer>(asio::make_strand(io()));
  sweeping_.store(false);
  {
    common::MutexLock lk(run_mu_);
    running_ = true;
  }
  started_.store(true, std::memory_order_release);
  return true;
}

void TcpAgent::Impl::ArmSweep(std::shared_ptr<tcp::Timer> timer, std::uint64_t stops) {
  tcp::Timer& t = *timer;
  t.expires_after(kSweepPeriod);
  t.async_wait([self = shared_from_this(), timer = std::move(timer),
                stops](const asio::error_code& ec) mutable {
    if (ec || self->stops_.load() != stops) return;
    for (const auto& c : self->table_.All(true)) asio::post(c->strand(), [c] { c->Sweep(); });
    if (self->table_.count() == 0) {
      // Nothing to sweep: asleep until a connection comes (Insert), unless one came
      // in between and left the arming to this.
      self->sweeping_.store(false);
      if (self->table_.count() == 0 || self->sweeping_.exchange(true)) return;
    }
    self->ArmSweep(std::move(timer), stops);
  });
}

void TcpAgent::Impl::WakeSweep() {
  if (sweeping_.exchange(true) || !sweep_) return;
  asio::post(sweep_->get_executor(),
             [self = shared_from_this(), t = sweep_, n = stops_.load()] { self->ArmSweep(t, n); });
}
void TcpAgent::Impl::Stop() {
  if (OnWorkerThread()) {
    RequestStop();
    return;
  }
  common::MutexLock life(life_mu_);
  RequestStop();
  FinishStop();
}

void TcpAgent::Impl::Release() {
  if (pool_ && pool_->IsPoolThread()) {
    // The closes cannot be waited for here; their events are dropped instead, and
    // the owner's handlers end with the calls running on other threads.
    released_.store(true);
    RequestStop();
    WaitCalls();
    return;
  }
  Stop();
  released_.store(true);
}

void TcpAgent::Impl::RequestStop() {
  {
    common::MutexLock lk(run_mu_);
    if (!running_) return;
    running_ = false;
  }
  stops_.fetch_add(1);
  started_.store(false, std::memory_order_release);
  if (sweep_) asio::post(sweep_->get_executor(), [t = sweep_] { t->cancel(); });
  std::vector<std::shared_ptr<TcpListener>> listeners;
  {
    common::MutexLock lk(listeners_mu_);
    listeners.swap(listeners_);
  }
  for (const auto& l : listeners) l->Close();
  for (const auto& c : table_.All()) c->RequestClose(true);
}

void TcpAgent::Impl::FinishStop() {
  if (!pool_ && threads_.empty()) return;
  {
    std::unique_lock lk(idle_mu_);
    idle_cv_.wait(lk, [&] { return table_.count() == 0; });
  }
  RunTotalWaiters(true);  // every connection is gone: nothing will write any more
  if (pool_) {
    // Handlers still queued on the pool find the agent stopped; the ones running
    // end first.
    WaitCalls();
    return;
  }
  guards_.clear();
  for (const auto& lane : lanes_) lane->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  sweep_.reset();
  // Callers of Send and the like may still hold a connection for a moment; the
  // io_context must outlive them.
  table_.WaitForUsers();
  lanes_.clear();  // destroys the handlers that were never run, and their connections
  // A write still in flight when its connection closed drops its queue in its
  // completion; a completion the stop cancelled never ran, so nothing is queued now
  // whatever the count says.
  total_pending_.store(0);
}

void TcpAgent::Impl::WaitCalls() {
  int own = 0;
  for (const CallFrame* f = tl_calls_; f != nullptr; f = f->outer) own += f->agent == this;
  std::unique_lock lk(idle_mu_);
  call_waiters_.fetch_add(1);
  idle_cv_.wait(lk, [&] { return calls_.load() <= own; });
  call_waiters_.fetch_sub(1);
}

void TcpAgent::Impl::RunTotalWaiters(bool all) {
  std::vector<std::function<void()>> ready;
  {
    common::MutexLock lk(total_mu_);
    const std::size_t total = total_pending_.load();
    for (std::size_t i = 0; i < total_waiters_.size();) {
      if (all || total <= total_waiters_[i].first) {
        ready.push_back(std::move(total_waiters_[i].second));
        total_waiters_[i] = std::move(total_waiters_.back());
        total_waiters_.pop_back();
      } else {
        ++i;
      }
    }
    total_watched_.store(!total_waiters_.empty());
  }
  if (ready.empty()) return;
  Call([&] {
    for (auto& fn : ready) fn();
  });
}

void TcpAgent::Impl::WhenTotalDrained(std::size_t level, std::function<void()> fn) {
  {
    common::MutexLock lk(total_mu_);
    total_watched_.store(true);  // before the total is read (see total_watched_)
    if (total_pending_.load() > level) {
      total_waiters_.emplace_back(level, std::move(fn));
      return;
    }
    total_watched_.store(!total_waiters_.empty());
  }
  bool running = false;
  {
    common::MutexLock lk(run_mu_);
    running = running_;
    if (running) PostCall(io().get_executor(), std::move(fn));
  }
  if (!running) fn();
}

bool TcpAgent::Impl::WhenDrained(ConnId id, std::size_t level, std::function<void()> fn) {
  ConnectionTable::Ref c = table_.Find(id);
  if (!c) return false;
  c->WhenDrained(level, std::move(fn));
  return true;
}

std::uint16_t TcpAgent::Impl::Listen(std::string_view address, std::uint16_t port) {
  asio::error_code ec;
  asio::ip::address addr = address.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                           : asio::ip::make_address(std::string(address), ec);
  if (ec) return 0;
  common::MutexLock lk(run_mu_);
  if (!running_) return 0;
  auto l = std::make_shared<TcpListener>(shared_from_this(), asio::make_strand(io()));
  const std::uint16_t bound = l->Open({addr, port}, options_.reuse_address);
  if (bound == 0) return 0;
  {
    common::MutexLock llk(listeners_mu_);
    listeners_.push_back(l);
  }
  asio::post(l->strand(), [l] { l->Accept(); });
  return bound;
}

bool TcpAgent::Impl::Insert(const std::shared_ptr<TcpConnection>& conn) {
  if (table_.Insert(conn, options_.max_connections)) {
    WakeSweep();
    return true;
  }
  NotifyIdle();  // the count went up and down again
  return false;
}

void TcpAgent::Impl::NotifyIdle() {
  common::MutexLock lk(idle_mu_);
  idle_cv_.notify_all();
}

void TcpAgent::Impl::Adopt(tcp::Socket socket, const asio::ip::tcp& protocol) {
  common::MutexLock lk(run_mu_);
  if (!running_) return;  // the socket closes as it goes
  // Accepted connections of a pool agent take the lane their owner names (the one
  // of the connection this one will relay with, say), else the pool's lanes in turn,
  // not all the listener's.
  asio::io_context* lane = pool_ ? &AcceptedLane(socket) : nullptr;
  tcp::Socket moved = lane ? tcp::ToLane(std::move(socket), *lane, protocol) : std::move(socket);
  if (!moved.is_open()) return;
  auto conn =
      std::make_shared<TcpConnection>(shared_from_this(), next_id_.fetch_add(1), std::move(moved));
  if (!Insert(conn)) return;
  asio::post(conn->strand(), [conn] { conn->Open(); });
}

asio::io_context& TcpAgent::Impl::AcceptedLane(const tcp::Socket& socket) {
  int lane = -1;  // no preference: the lanes in turn
  if (const auto& choose = handlers_.accepted_lane) {
    asio::error_code ec;
    const asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
    try {
      if (!ec) Call([&] { lane = choose(remote.address().to_string()); });
    } catch (...) {
      lane = -1;
    }
  }
  return LaneOr(lane);
}

void TcpAgent::Impl::Unregister(ConnId id) {
  if (table_.Erase(id)) NotifyIdle();
}

ConnId TcpAgent::Impl::Connect(std::string_view host, std::uint16_t port, std::uint64_t extra,
                               std::string_view bind_address, std::uint16_t local_port, int lane) {
  if (host.empty() || port == 0) return 0;
  if (!bind_address.empty()) {
    asio::error_code ec;
    asio::ip::make_address(std::string(bind_address), ec);
    if (ec) return 0;
  }
  common::MutexLock lk(run_mu_);
  if (!running_) return 0;
  ConnId id = next_id_.fetch_add(1);
  auto conn = std::make_shared<TcpConnection>(shared_from_this(), id,
                                              asio::make_strand(LaneOr(lane)), extra);
  if (!Insert(conn)) return 0;
  asio::post(conn->strand(), [conn, h = std::string(host), port, b = std::string(bind_address),
                              local_port] { conn->StartConnect(h, port, b, local_port); });
  return id;
}

bool TcpAgent::Impl::Send(ConnId id, std::initializer_list<std::string_view> parts) {
  std::size_t len = 0;
  for (auto p : parts) len += p.size();
  if (len == 0 || (packed_ && len > max_body_)) return false;
  ConnectionTable::Ref c = table_.Find(id);
  if (!c) return false;
  std::uint8_t header[kPackHeaderSize];
  std::array<iovec, kMaxParts + 1> iov;
  int count = 0;
  if (packed_) {
    WritePackHeader(header, len);
    iov[count++] = iovec{header, kPackHeaderSize};
  }
  std::string joined;  // only for a send of very many parts
  if (parts.size() > kMaxParts) {
    joined.reserve(len);
    for (auto p : parts) joined.append(p);
    iov[count++] = iovec{joined.data(), len};
  } else {
    for (auto p : parts) {
      if (!p.empty()) iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
  }
  return c->Send(iov.data(), count, len + (packed_ ? kPackHeaderSize : 0));
}

bool TcpAgent::Impl::SendPacks(ConnId id, const std::string_view* packs, std::size_t count) {
  if (!packed_ || count == 0) return false;
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (packs[i].empty() || packs[i].size() > max_body_) return false;
    total += kPackHeaderSize + packs[i].size();
  }
  ConnectionTable::Ref c = table_.Find(id);
  if (!c) return false;
  // A header and a body per pack, gathered into one write.
  constexpr std::size_t kOnStack = 32;
  std::uint8_t stack_headers[kOnStack][kPackHeaderSize];
  iovec stack_iov[2 * kOnStack];
  std::vector<std::uint8_t> heap_headers;
  std::vector<iovec> heap_iov;
  std::uint8_t* headers = &stack_headers[0][0];
  iovec* iov = stack_iov;
  if (count > kOnStack) {
    heap_headers.resize(count * kPackHeaderSize);
    heap_iov.resize(2 * count);
    headers = heap_headers.data();
    iov = heap_iov.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* header = headers + i * kPackHeaderSize;
    WritePackHeader(header, packs[i].size());
    iov[2 * i] = iovec{header, kPackHeaderSize};
    iov[2 * i + 1] = iovec{const_cast<char*>(packs[i].data()), packs[i].size()};
  }
  return c->Send(iov, static_cast<int>(2 * count), total);
}

bool TcpAgent::Impl::Disconnect(ConnId id, bool force) {
  ConnectionTable::Ref c = table_.Find(id);
  if (!c) return false;
  c->RequestClose(force);
  return true;
}

bool TcpAgent::Impl::SetExtra(ConnId id, std::uint64_t extra) {
  ConnectionTable::Ref c = table_.Find(id);
  if (!c) return false;
  c->extra().store(extra, std::memory_order_release);
  return true;
}

bool TcpAgent::Impl::GetExtra(ConnId id, std::uint64_t* extra) const {
  ConnectionTable::Ref c = table_.Find(id);
  if (!c || extra == nullptr) return false;
  *extra = c->extra().load(std::memory_order_acquire);
  return true;
}

int TcpAgent::Impl::Lane(ConnId id) const {
  if (!pool_) return -1;
  ConnectionTable::Ref c = table_.Find(id);
  return c ? pool_->IndexOf(c->strand().get_inner_executor().context()) : -1;
}

bool TcpAgent::Impl::IsConnected(ConnId id) const {
  ConnectionTable::Ref c = table_.Find(id);
  return c && c->IsOpen();
}

std::int64_t TcpAgent::Impl::ConnectPeriod(ConnId id) const {
  ConnectionTable::Ref c = table_.Find(id);
  if (!c) return -1;
  std::int64_t at = c->connected_at();
  return at < 0 ? -1 : tcp::NowMs() - at;
}

std::size_t TcpAgent::Impl::PendingSendBytes(ConnId id) const {
  ConnectionTable::Ref c = table_.Find(id);
  return c ? c->pending() : 0;
}

bool TcpAgent::Impl::PauseReceive(ConnId id, bool pause) {
  ConnectionTable::Ref c = table_.Find(id);
  if (!c) return false;
  c->SetPaused(pause);
  return true;
}

bool TcpAgent::Impl::Address(ConnId id, bool remote, std::string* address,
                             std::uint16_t* port) const {
  ConnectionTable::Ref c = table_.Find(id);
  asio::ip::tcp::endpoint ep;
  if (!c || !c->Endpoint(remote, &ep)) return false;
  if (address != nullptr) *address = ep.address().to_string();
  if (port != nullptr) *port = ep.port();
  return true;
}

// ---- TcpAgent ---------------------------------------------------------------

TcpAgent::TcpAgent(bool packed, Options options, Handlers handlers)
    : impl_(std::make_shared<Impl>(packed, options, std::move(handlers))) {}
TcpAgent::~TcpAgent() { impl_->Release(); }
bool TcpAgent::Start() { return impl_->Start(); }
void TcpAgent::Stop() { impl_->Stop(); }
bool TcpAgent::IsStarted() const { return impl_->IsStarted(); }
bool TcpAgent::IsWorkerThread() const { return impl_->OnWorkerThread(); }
std::uint16_t TcpAgent::Listen(std::string_view address, std::uint16_t port) {
  return impl_->Listen(address, port);
}
ConnId TcpAgent::Connect(std::string_view host, std::uint16_t port, std::uint64_t extra,
                         std::string_view bind_address, std::uint16_t local_port, int lane) {
  return impl_->Connect(host, port, extra, bind_address, local_port, lane);
}
bool TcpAgent::Send(ConnId id, const void* data, std::size_t len) {
  return impl_->Send(id, {std::string_view(static_cast<const char*>(data), len)});
}
bool TcpAgent::SendParts(ConnId id, std::initializer_list<std::string_view> parts) {
  return impl_->Send(id, parts);
}
bool TcpAgent::SendPacks(ConnId id, const std::string_view* packs, std::size_t count) {
  return impl_->SendPacks(id, packs, count);
}
bool TcpAgent::Disconnect(ConnId id, bool force) { return impl_->Disconnect(id, force); }
bool TcpAgent::SetExtra(ConnId id, std::uint64_t extra) { return impl_->SetExtra(id, extra); }
int TcpAgent::Lane(ConnId id) const { return impl_->Lane(id); }
bool TcpAgent::GetExtra(ConnId id, std::uint64_t* extra) const {
  return impl_->GetExtra(id, extra);
}
bool TcpAgent::IsConnected(ConnId id) const { return impl_->IsConnected(id); }
std::size_t TcpAgent::ConnectionCount() const { return impl_->ConnectionCount(); }
std::vector<ConnId> TcpAgent::AllConnectionIds() const { return impl_->AllConnectionIds(); }
std::int64_t TcpAgent::ConnectPeriod(ConnId id) const { return impl_->ConnectPeriod(id); }
std::size_t TcpAgent::PendingSendBytes(ConnId id) const { return impl_->PendingSendBytes(id); }
std::size_t TcpAgent::TotalPendingSendBytes() const { return impl_->TotalPendingSendBytes(); }
bool TcpAgent::PauseReceive(ConnId id, bool pause) { return impl_->PauseReceive(id, pause); }
bool TcpAgent::WhenDrained(ConnId id, std::size_t level, std::function<void()> fn) {
  return impl_->WhenDrained(id, level, std::move(fn));
}
void TcpAgent::WhenTotalDrained(std::size_t level, std::function<void()> fn) {
  impl_->WhenTotalDrained(level, std::move(fn));
}
bool TcpAgent::RemoteAddress(ConnId id, std::string* address, std::uint16_t* port) const {
  return impl_->Address(id, true, address, port);
}
bool TcpAgent::LocalAddress(ConnId id, std::string* address, std::uint16_t* port) const {
  return impl_->Address(id, false, address, port);
}

}  // namespace portlyn::net
