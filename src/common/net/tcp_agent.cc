// TcpAgent: connections on the agent's worker threads, each with an io_context of
// its own that a connection keeps for life, or on a shared pool's threads.
// Every connection has its own strand: all of its socket operations and all of its
// events run there, so they never overlap and keep their order, while different
// connections run in parallel. Sends from any thread go through a short-held
// per-connection lock into a queue that one write at a time drains, many queued
// sends gathered into one writev.
#include "common/net/tcp_agent.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/basic_socket_acceptor.hpp>
#include <asio/basic_stream_socket.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/net/error_codes.h"
#include "common/net/io_pool.h"
#include "common/net/pack_reader.h"
#include "common/net/write_queue.h"

namespace portlyn::net {
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Strand>;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Strand>;

constexpr std::size_t kShards = 16;
// Memory a connection keeps while busy (its receive buffer, spare chunks) goes
// back after a full sweep period without reads or sends.
constexpr auto kSweepPeriod = std::chrono::seconds(1);
constexpr std::size_t kReadBudget = 1u << 20;  // bytes one connection reads before it yields

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::size_t kMaxParts = 8;  // gathered parts of one send; more are joined first

void ApplyKeepAlive(int fd, const Options& o) {
  if (o.keepalive_time_ms == 0) return;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = static_cast<int>(std::max<std::uint32_t>(1, (o.keepalive_time_ms + 999) / 1000));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  if (o.keepalive_interval_ms != 0) {
    int intvl =
        static_cast<int>(std::max<std::uint32_t>(1, (o.keepalive_interval_ms + 999) / 1000));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  }
}

// The socket, now waiting on lane (closed if the move fails).
Socket ToLane(Socket socket, asio::io_context& lane, const asio::ip::tcp& protocol) {
  if (&lane == &socket.get_executor().get_inner_executor().context()) return socket;
  Socket moved(asio::make_strand(lane));
  asio::error_code ec;
  const int fd = socket.release(ec);
  if (ec) return moved;
  moved.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return moved;
}

// Memory for the one read or readability wait a connection has out at a time: they
// take no allocation of their own, so none lands among the receive buffers of a
// burst and keeps their pages from going back to the system once a sweep frees them.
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
  // Asio's read operation here is 176 bytes, its wait 136; anything larger falls
  // back to the heap.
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

bool WouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The agents whose handlers the thread is inside, innermost first: a handler that
// destroys its own agent must not wait for itself.
struct CallFrame {
  const void* agent;
  const CallFrame* outer;
};
thread_local const CallFrame* tl_calls = nullptr;

}  // namespace

class Connection;
struct Listener;

class TcpAgent::Impl : public std::enable_shared_from_this<TcpAgent::Impl> {
 public:
  Impl(bool packed, Options options, Handlers handlers);
  ~Impl();

  bool Start();
  void Stop();
  void Release();  // the owner lets go of the agent
  bool IsStarted() const { return started_.load(std::memory_order_acquire); }
  bool OnWorkerThread() const;
  std::uint16_t Listen(std::string_view address, std::uint16_t port);
  ConnId Connect(std::string_view host, std::uint16_t port, std::uint64_t extra,
                 std::string_view bind_address, std::uint16_t local_port, int lane);
  bool Send(ConnId id, std::initializer_list<std::string_view> parts);
  bool SendPacks(ConnId id, const std::string_view* packs, std::size_t count);
  bool Disconnect(ConnId id, bool force);
  bool SetExtra(ConnId id, std::uint64_t extra);
  bool GetExtra(ConnId id, std::uint64_t* extra) const;
  bool IsConnected(ConnId id) const;
  int Lane(ConnId id) const;
  std::size_t ConnectionCount() const { return count_.load(std::memory_order_acquire); }
  std::vector<ConnId> AllConnectionIds() const;
  std::int64_t ConnectPeriod(ConnId id) const;
  std::size_t PendingSendBytes(ConnId id) const;
  std::size_t TotalPendingSendBytes() const {
    return total_pending_.load(std::memory_order_relaxed);
  }
  void AddPending(std::size_t n) { total_pending_.fetch_add(n, std::memory_order_relaxed); }
  // Runs the total waiters whose level the agent's queue is down to (any thread; no
  // lock of a connection held).
  void SubPending(std::size_t n) {
    total_pending_.fetch_sub(n);
    if (total_watched_.load()) RunTotalWaiters(false);
  }
  bool WhenDrained(ConnId id, std::size_t level, std::function<void()> fn);
  void WhenTotalDrained(std::size_t level, std::function<void()> fn);
  bool PauseReceive(ConnId id, bool pause);
  bool Address(ConnId id, bool remote, std::string* address, std::uint16_t* port) const;

  // For connections and listeners (worker threads).
  const Handlers& handlers() const { return handlers_; }
  const Options& options() const { return options_; }
  bool packed() const { return packed_; }
  std::size_t max_body() const { return max_body_; }
  // The context a new connection, listener or timer runs on: the pool's, or the
  // lanes of the agent's own threads in turn.
  asio::io_context& io() {
    if (pool_) return pool_->context();
    return *lanes_[next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
  }
  // The pool's lane `lane` when the agent is on a pool that has it, else io().
  asio::io_context& LaneOr(int lane) {
    return pool_ && lane >= 0 && lane < pool_->size() ? pool_->lane(lane) : io();
  }
  // Runs a handler of the agent's owner unless the owner has let go of a pool agent
  // (an exception passes through). Only a pool agent counts its calls: one with
  // threads of its own joins them instead, and its relay path pays nothing here.
  template <typename Fn>
  void Call(Fn&& fn) {
    if (pool_ == nullptr) {
      fn();
      return;
    }
    const CallFrame frame{this, tl_calls};
    tl_calls = &frame;
    struct Leave {
      Impl* agent;
      const CallFrame* outer;
      ~Leave() {
        tl_calls = outer;
        agent->calls_.fetch_sub(1);
        if (agent->call_waiters_.load() != 0) {
          std::lock_guard lk(agent->idle_mu_);
          agent->idle_cv_.notify_all();
        }
      }
    } leave{this, frame.outer};
    calls_.fetch_add(1);
    if (!released_.load()) fn();
  }
  // Runs fn through Call later on the executor, unless the agent has stopped
  // meanwhile (as a stopped agent with threads of its own drops what is queued).
  template <typename Executor>
  void PostCall(const Executor& ex, std::function<void()> fn) {
    asio::post(ex, [self = shared_from_this(), stops = stops_.load(), fn = std::move(fn)] {
      if (self->stops_.load() == stops) self->Call(fn);
    });
  }
  void Adopt(Socket socket, const asio::ip::tcp& protocol);  // an accepted connection
  asio::io_context& AcceptedLane(const Socket& socket);       // of a pool agent's Adopt
  void Unregister(ConnId id);

 private:
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<ConnId, std::shared_ptr<Connection>> map;
    // Callers holding a connection found here; the io_context outlives them.
    mutable std::atomic<int> users{0};
  };
  // A connection found by id, held for the length of one call.
  class Ref {
   public:
    Ref(const Shard* shard, std::shared_ptr<Connection> conn)
        : shard_(shard), conn_(std::move(conn)) {}
    ~Ref() {
      conn_.reset();
      shard_->users.fetch_sub(1, std::memory_order_release);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Connection* operator->() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }

   private:
    const Shard* shard_;
    std::shared_ptr<Connection> conn_;
  };

  Shard& ShardOf(ConnId id) { return shards_[id % kShards]; }
  const Shard& ShardOf(ConnId id) const { return shards_[id % kShards]; }
  Ref Find(ConnId id) const;
  // Under run_mu_ (shared) with running_ true.
  bool Insert(const std::shared_ptr<Connection>& conn);
  void RequestStop();  // any thread, never waits
  // On the timer's strand; the sweeps of one run of the agent (stops_ unchanged).
  void ArmSweep(std::shared_ptr<Timer> timer, std::uint64_t stops);
  void FinishStop();   // not a worker; life_mu_ held
  void RunTotalWaiters(bool all);
  // Returns once no handler of the agent runs on another thread (sequentially
  // consistent with Call, so a call either is seen here or sees released_).
  void WaitCalls();

  const bool packed_;
  const Options options_;
  const Handlers handlers_;
  const std::size_t max_body_;
  IoPool* const pool_;  // the shared pool, or null for threads of the agent's own

  std::mutex life_mu_;  // Start and Stop from outside the workers
  mutable std::mutex workers_mu_;
  std::vector<std::thread::id> worker_ids_;
  std::vector<std::thread> threads_;
  // Own threads only: a context per thread, so the thread that waits for a
  // connection's events also runs them and no event wakes a second thread.
  std::vector<std::unique_ptr<asio::io_context>> lanes_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_lane_{0};
  std::atomic<int> calls_{0};         // handlers running (Call)
  std::atomic<int> call_waiters_{0};  // threads in WaitCalls
  std::atomic<bool> released_{false};
  std::atomic<std::uint64_t> stops_{0};  // bumped by every stop (PostCall)

  // running_ admits new connections and listeners; flipped under the exclusive lock
  // so that nothing registers after Stop has collected what to close.
  std::shared_mutex run_mu_;
  bool running_ = false;
  std::atomic<bool> started_{false};

  std::atomic<ConnId> next_id_{1};
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> total_pending_{0};  // the sum of every connection's queue
  // WhenTotalDrained's waiters; total_watched_ is set while there are any, before
  // the total is read, so that a write bringing it down meanwhile sees them.
  std::mutex total_mu_;
  std::vector<std::pair<std::size_t, std::function<void()>>> total_waiters_;
  std::atomic<bool> total_watched_{false};
  std::mutex idle_mu_;  // with idle_cv_: the last connection went, or a call ended
  std::condition_variable idle_cv_;

  std::mutex listeners_mu_;
  std::vector<std::shared_ptr<Listener>> listeners_;

  std::shared_ptr<Timer> sweep_;  // created by Start, used on its strand
};

// One connection. Members marked (strand) are touched only on its strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<TcpAgent::Impl> owner, ConnId id, Strand strand,
             std::uint64_t extra)
      : owner_(std::move(owner)),
        id_(id),
        strand_(std::move(strand)),
        socket_(strand_),
        reader_(owner_->packed(), owner_->max_body()),
        extra_(extra) {}
  Connection(std::shared_ptr<TcpAgent::Impl> owner, ConnId id, Socket socket)
      : owner_(std::move(owner)),
        id_(id),
        strand_(socket.get_executor()),
        socket_(std::move(socket)),
        reader_(owner_->packed(), owner_->max_body()) {}

  ConnId id() const { return id_; }
  const Strand& strand() const { return strand_; }

  // Any thread. Writes at once when nothing is queued, else queues a copy.
  bool Send(const iovec* iov, int count, std::size_t total);
  void RequestClose(bool force);
  void SetPaused(bool pause);
  void WhenDrained(std::size_t level, std::function<void()> fn);
  bool IsOpen() const {
    return open_.load(std::memory_order_acquire) && !closing_.load(std::memory_order_acquire);
  }
  std::int64_t connected_at() const { return connected_at_.load(std::memory_order_acquire); }
  std::size_t pending() const { return queue_.queued(); }
  bool Endpoint(bool remote, asio::ip::tcp::endpoint* ep) const {
    if (!have_endpoints_.load(std::memory_order_acquire)) return false;
    *ep = remote ? remote_ : local_;
    return true;
  }
  std::atomic<std::uint64_t>& extra() { return extra_; }

  // Whether the connection keeps memory a sweep could give back.
  bool holds_memory() const { return holds_memory_.load(std::memory_order_relaxed); }

  // Strand.
  // Gives back the receive buffer and spare chunks when nothing moved since the
  // previous sweep.
  void Sweep();
  void StartConnect(const std::string& host, std::uint16_t port, const std::string& bind,
                    std::uint16_t local_port);
  void Open();

 private:
  enum class Phase { kConnecting, kOpen, kClosed };

  void ConnectTo(const asio::ip::tcp::endpoint& ep, const std::string& bind,
                 std::uint16_t local_port);
  void OnConnect(const asio::error_code& ec);
  void Close(Op op, int error);
  void ReadLoop();
  void WaitReadable();
  void ReadAsync();
  void OnRead(const asio::error_code& ec, std::size_t n, std::size_t room);
  bool Deliver();
  bool DeliverBatches();  // Deliver for a receiver of several packs at once
  void Resume();
  void DoWrite();
  void OnWrite(const asio::error_code& ec, std::size_t n);
  // Under send_mu_: forgets the queue; returns the bytes it held (for SubPending
  // once the lock is released).
  std::size_t DropQueueLocked();
  // Under send_mu_: notes a crossing of the water marks; true when an event is due.
  bool NoteMarksLocked();
  // Under send_mu_: moves the drain waiters whose level is reached (all of them
  // when all is set) into *ready.
  void TakeWaitersLocked(bool all, std::vector<std::function<void()>>* ready);
  void RaiseMarks();  // the high-water and drained events that are due, in order

  // Kept alive by its connections: on a shared pool their handlers may run after
  // the agent's owner has let go.
  const std::shared_ptr<TcpAgent::Impl> owner_;
  const ConnId id_;
  const Strand strand_;
  Socket socket_;                                    // (strand)
  std::optional<asio::ip::tcp::resolver> resolver_;  // (strand)
  std::optional<Timer> connect_timer_;               // (strand) the connect's time-out
  Phase phase_ = Phase::kConnecting;                 // (strand)
  bool reading_ = false;                             // (strand) a read or wait is running
  bool read_pending_ = false;                        // (strand) ReadAsync's read is out
  OpMemory op_memory_;                               // (strand) for that read or a wait
  PackReader reader_;                                // (strand)
  std::atomic<std::uint64_t> extra_{0};

  std::atomic<bool> open_{false};
  std::atomic<bool> closing_{false};  // a close is on its way: no more sends or receives
  std::atomic<bool> paused_{false};
  std::atomic<std::int64_t> connected_at_{-1};
  std::atomic<bool> have_endpoints_{false};
  std::atomic<std::uint32_t> activity_{0};  // bumped by reads and sends
  std::atomic<bool> holds_memory_{false};
  std::uint32_t swept_activity_ = 0;        // (strand)
  asio::ip::tcp::endpoint remote_, local_;  // written once before have_endpoints_

  // Guards the members below. Held across the one non-blocking write a Send makes
  // when nothing is queued (so bytes keep their order and Close cannot take the
  // descriptor away meanwhile); never across a handler.
  std::mutex send_mu_;
  int fd_ = -1;               // the socket's descriptor once connected
  WriteQueue queue_;          // its queued() is read without the lock
  bool write_ready_ = false;  // connected: writes may start
  bool write_active_ = false;
  bool send_closed_ = false;
  bool flush_close_ = false;  // close once the queue is written
  // Water-mark events: above_ from a high-water crossing to its drained crossing;
  // marks_due_ counts the crossings, marks_raised_ the events raised (high water on
  // even counts), so that they go out in order whichever thread saw the crossing.
  bool above_ = false;
  std::uint32_t marks_due_ = 0;
  std::uint32_t marks_raised_ = 0;
  std::vector<std::pair<std::size_t, std::function<void()>>> waiters_;  // WhenDrained
};

// A listening socket. Close runs on the caller's thread, so that the port is free
// once a Stop has returned, even one that cannot wait for the workers.
struct Listener : std::enable_shared_from_this<Listener> {
  Listener(std::shared_ptr<TcpAgent::Impl> o, Strand s)
      : owner(std::move(o)), strand(s), acceptor(s), retry(s) {}
  void Accept();
  void OnAccept(const asio::error_code& ec, Socket socket);
  void Close() {
    std::lock_guard lk(mu);
    closed = true;
    asio::error_code ec;
    acceptor.close(ec);
    retry.cancel();
  }

  std::shared_ptr<TcpAgent::Impl> owner;
  Strand strand;
  std::mutex mu;  // guards the members below; never held across a handler
  Acceptor acceptor;
  asio::ip::tcp protocol = asio::ip::tcp::v4();  // of the accepted sockets; set before Accept
  Timer retry;
  bool closed = false;
};

// ---- Connection -------------------------------------------------------------

bool Connection::Send(const iovec* iov, int count, std::size_t total) {
  activity_.fetch_add(1, std::memory_order_relaxed);
  WriteQueue::Chunk chunk;
  bool start = false;
  bool marks = false;
  {
    std::lock_guard lk(send_mu_);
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
      marks = NoteMarksLocked();
    } else {
      chunk = queue_.TakeSpare(total);
    }
  }
  if (!start) {
    // A backlog: copy outside the lock, then queue behind it.
    chunk = WriteQueue::Copy(iov, count, 0, total, std::move(chunk));
    std::lock_guard lk(send_mu_);
    if (send_closed_) return false;
    owner_->AddPending(total);
    queue_.Push(std::move(chunk));
    if (write_ready_ && !write_active_) write_active_ = start = true;
    marks = NoteMarksLocked();
  }
  if (marks) asio::post(strand_, [self = shared_from_this()] { self->RaiseMarks(); });
  // Inline when called from this connection's own handler, else queued to its strand.
  if (start) asio::dispatch(strand_, [self = shared_from_this()] { self->DoWrite(); });
  return true;
}

void Connection::RequestClose(bool force) {
  {
    std::lock_guard lk(send_mu_);
    send_closed_ = true;
    closing_.store(true, std::memory_order_release);
    if (!force && write_active_) {
      flush_close_ = true;
      return;
    }
  }
  asio::post(strand_, [self = shared_from_this()] { self->Close(Op::kClose, kErrConnAborted); });
}

void Connection::SetPaused(bool pause) {
  paused_.store(pause, std::memory_order_release);
  if (!pause) asio::post(strand_, [self = shared_from_this()] { self->Resume(); });
}

void Connection::StartConnect(const std::string& host, std::uint16_t port, const std::string& bind,
                              std::uint16_t local_port) {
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

void Connection::ConnectTo(const asio::ip::tcp::endpoint& ep, const std::string& bind,
                           std::uint16_t local_port) {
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

void Connection::OnConnect(const asio::error_code& ec) {
  if (phase_ != Phase::kConnecting) return;
  if (ec) return Close(Op::kConnect, MapError(ec));
  Open();
}

void Connection::Open() {
  if (phase_ != Phase::kConnecting) return;
  if (connect_timer_) connect_timer_->cancel();
  asio::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);  // packs are already gathered
  ApplyKeepAlive(socket_.native_handle(), owner_->options());
  socket_.non_blocking(true, ec);
  remote_ = socket_.remote_endpoint(ec);
  local_ = socket_.local_endpoint(ec);
  have_endpoints_.store(true, std::memory_order_release);
  connected_at_.store(NowMs(), std::memory_order_release);
  phase_ = Phase::kOpen;
  open_.store(true, std::memory_order_release);
  if (closing_.load(std::memory_order_acquire)) return;  // its close is queued
  // Writable before the connected event: a graceful Disconnect from that handler
  // then finds the handler's sends in flight and lets them leave first.
  bool start = false;
  {
    std::lock_guard lk(send_mu_);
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

void Connection::Close(Op op, int error) {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  open_.store(false, std::memory_order_release);
  closing_.store(true, std::memory_order_release);
  std::size_t dropped = 0;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lk(send_mu_);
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

std::size_t Connection::DropQueueLocked() { return queue_.Clear(); }

bool Connection::NoteMarksLocked() {
  const Options& o = owner_->options();
  if (o.high_water_mark == 0) return false;
  const std::size_t queued = queue_.queued();
  if (!above_ && queued > o.high_water_mark) {
    above_ = true;
  } else if (above_ && queued <= o.low_water_mark) {
    above_ = false;
  } else {
    return false;
  }
  ++marks_due_;
  return true;
}

void Connection::TakeWaitersLocked(bool all, std::vector<std::function<void()>>* ready) {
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

void Connection::RaiseMarks() {
  const Handlers& h = owner_->handlers();
  for (;;) {
    bool high = false;
    std::size_t queued = 0;
    {
      std::lock_guard lk(send_mu_);
      if (phase_ == Phase::kClosed || marks_raised_ == marks_due_) return;
      high = marks_raised_++ % 2 == 0;
      queued = queue_.queued();
    }
    if (high && h.on_high_water) {
      owner_->Call([&] { h.on_high_water(id_, queued); });
    } else if (!high && h.on_drained) {
      owner_->Call([&] { h.on_drained(id_); });
    }
  }
}

void Connection::WhenDrained(std::size_t level, std::function<void()> fn) {
  {
    std::lock_guard lk(send_mu_);
    if (!send_closed_ && queue_.queued() > level) {
      waiters_.emplace_back(level, std::move(fn));
      return;
    }
  }
  owner_->PostCall(strand_, std::move(fn));
}

void Connection::Resume() {
  if (phase_ != Phase::kOpen || reading_ || paused_.load(std::memory_order_acquire)) return;
  reading_ = true;
  ReadLoop();
}

bool Connection::DeliverBatches() {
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

bool Connection::Deliver() {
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

void Connection::Sweep() {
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
      std::lock_guard lk(send_mu_);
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
    std::lock_guard lk(send_mu_);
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
void Connection::ReadLoop() {
  activity_.fetch_add(1, std::memory_order_relaxed);
  std::size_t budget = kReadBudget;
  for (;;) {
    if (!Deliver()) return;
    PackReader::Room room = reader_.PrepareRead();
    asio::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(room.data, room.size), ec);
    if (WouldBlock(ec)) return ReadAsync();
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

void Connection::ReadAsync() {
  PackReader::Room room = reader_.PrepareRead();
  holds_memory_.store(true, std::memory_order_relaxed);  // the buffer, until a sweep
  read_pending_ = true;
  socket_.async_read_some(
      asio::buffer(room.data, room.size),
      asio::bind_allocator(OpAllocator<void>(&op_memory_),
                           [self = shared_from_this(), size = room.size](
                               const asio::error_code& ec, std::size_t n) {
                             self->OnRead(ec, n, size);
                           }));
}

void Connection::OnRead(const asio::error_code& ec, std::size_t n, std::size_t room) {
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

void Connection::WaitReadable() {
  socket_.async_wait(Socket::wait_read,
                     asio::bind_allocator(OpAllocator<void>(&op_memory_),
                                          [self = shared_from_this()](const asio::error_code& ec) {
                                            if (self->phase_ != Phase::kOpen) return;
                                            if (ec) return self->Close(Op::kReceive, MapError(ec));
                                            self->ReadLoop();
                                          }));
}

void Connection::DoWrite() {
  if (phase_ != Phase::kOpen) {
    std::size_t dropped = 0;
    {
      std::lock_guard lk(send_mu_);
      write_active_ = false;
      if (send_closed_) dropped = DropQueueLocked();
    }
    owner_->SubPending(dropped);
    return;
  }
  WriteQueue::Batch batch;
  {
    std::lock_guard lk(send_mu_);
    queue_.Gather(&batch);
  }
  socket_.async_write_some(batch,
                           [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                             self->OnWrite(ec, n);
                           });
}

void Connection::OnWrite(const asio::error_code& ec, std::size_t n) {
  if (phase_ != Phase::kOpen || ec) {
    std::size_t dropped = 0;
    {
      std::lock_guard lk(send_mu_);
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
  bool marks = false;
  std::vector<WriteQueue::Chunk> drop;  // freed after the lock
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lk(send_mu_);
    queue_.Consume(n, &drop);
    marks = NoteMarksLocked();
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
  if (marks) RaiseMarks();
  if (more) {
    DoWrite();
  } else if (close_now) {
    Close(Op::kClose, kErrConnAborted);
  }
}

// ---- Listener ---------------------------------------------------------------

void Listener::Accept() {
  std::lock_guard lk(mu);
  if (closed) return;
  // An accepted connection runs on the listener's context: no pending accept holds
  // a socket of another lane when the lanes go.
  acceptor.async_accept(asio::make_strand(acceptor.get_executor().get_inner_executor()),
                        [self = shared_from_this()](const asio::error_code& ec, Socket socket) {
                          self->OnAccept(ec, std::move(socket));
                        });
}

void Listener::OnAccept(const asio::error_code& ec, Socket socket) {
  if (ec == asio::error::operation_aborted) return;
  {
    std::lock_guard lk(mu);
    if (closed) return;
  }
  if (ec) {
    // Out of descriptors or memory: accepting again at once would only spin.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      std::lock_guard lk(mu);
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([self = shared_from_this()](const asio::error_code& wec) {
        if (!wec) self->Accept();
      });
      return;
    }
    Accept();
    return;
  }
  owner->Adopt(std::move(socket), protocol);
  Accept();
}

// ---- TcpAgent::Impl ---------------------------------------------------------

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
  std::lock_guard lk(workers_mu_);
  return std::find(worker_ids_.begin(), worker_ids_.end(), std::this_thread::get_id()) !=
         worker_ids_.end();
}

bool TcpAgent::Impl::Start() {
  if (!pool_ && OnWorkerThread()) return IsStarted();
  std::lock_guard life(life_mu_);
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
      { Timer reactor(asio::make_strand(*lanes_.back())); }
      threads_.emplace_back([io = lanes_.back().get()] {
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
    std::lock_guard lk(workers_mu_);
    for (const auto& t : threads_) worker_ids_.push_back(t.get_id());
  }
  sweep_ = std::make_shared<Timer>(asio::make_strand(io()));
  asio::post(sweep_->get_executor(), [self = shared_from_this(), t = sweep_, n = stops_.load()] {
    self->ArmSweep(t, n);
  });
  {
    std::unique_lock lk(run_mu_);
    running_ = true;
  }
  started_.store(true, std::memory_order_release);
  return true;
}

void TcpAgent::Impl::ArmSweep(std::shared_ptr<Timer> timer, std::uint64_t stops) {
  Timer& t = *timer;
  t.expires_after(kSweepPeriod);
  t.async_wait([self = shared_from_this(), timer = std::move(timer),
                stops](const asio::error_code& ec) mutable {
    if (ec || self->stops_.load() != stops) return;
    std::vector<std::shared_ptr<Connection>> busy;
    for (const auto& s : self->shards_) {
      std::lock_guard lk(s.mu);
      for (const auto& [id, c] : s.map) {
        if (c->holds_memory()) busy.push_back(c);
      }
    }
    for (const auto& c : busy) asio::post(c->strand(), [c] { c->Sweep(); });
    self->ArmSweep(std::move(timer), stops);
  });
}

void TcpAgent::Impl::Stop() {
  if (OnWorkerThread()) {
    RequestStop();
    return;
  }
  std::lock_guard life(life_mu_);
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
    std::unique_lock lk(run_mu_);
    if (!running_) return;
    running_ = false;
  }
  stops_.fetch_add(1);
  started_.store(false, std::memory_order_release);
  if (sweep_) asio::post(sweep_->get_executor(), [t = sweep_] { t->cancel(); });
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lk(listeners_mu_);
    listeners.swap(listeners_);
  }
  for (const auto& l : listeners) l->Close();
  std::vector<std::shared_ptr<Connection>> all;
  for (const auto& s : shards_) {
    std::lock_guard lk(s.mu);
    for (const auto& [id, c] : s.map) all.push_back(c);
  }
  for (const auto& c : all) c->RequestClose(true);
}

void TcpAgent::Impl::FinishStop() {
  if (!pool_ && threads_.empty()) return;
  {
    std::unique_lock lk(idle_mu_);
    idle_cv_.wait(lk, [&] { return count_.load(std::memory_order_acquire) == 0; });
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
  {
    std::lock_guard lk(workers_mu_);
    worker_ids_.clear();
  }
  sweep_.reset();
  // Callers of Send and the like may still hold a connection for a moment; the
  // io_context must outlive them.
  for (const auto& s : shards_) {
    while (s.users.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  lanes_.clear();  // destroys the handlers that were never run, and their connections
  // A write still in flight when its connection closed drops its queue in its
  // completion; a completion the stop cancelled never ran, so nothing is queued now
  // whatever the count says.
  total_pending_.store(0);
}

void TcpAgent::Impl::WaitCalls() {
  int own = 0;
  for (const CallFrame* f = tl_calls; f != nullptr; f = f->outer) own += f->agent == this;
  std::unique_lock lk(idle_mu_);
  call_waiters_.fetch_add(1);
  idle_cv_.wait(lk, [&] { return calls_.load() <= own; });
  call_waiters_.fetch_sub(1);
}

void TcpAgent::Impl::RunTotalWaiters(bool all) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lk(total_mu_);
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
    std::lock_guard lk(total_mu_);
    total_watched_.store(true);  // before the total is read (see total_watched_)
    if (total_pending_.load() > level) {
      total_waiters_.emplace_back(level, std::move(fn));
      return;
    }
    total_watched_.store(!total_waiters_.empty());
  }
  std::shared_lock lk(run_mu_);
  if (running_) {
    PostCall(io().get_executor(), std::move(fn));
  } else {
    lk.unlock();
    fn();
  }
}

bool TcpAgent::Impl::WhenDrained(ConnId id, std::size_t level, std::function<void()> fn) {
  Ref c = Find(id);
  if (!c) return false;
  c->WhenDrained(level, std::move(fn));
  return true;
}

std::uint16_t TcpAgent::Impl::Listen(std::string_view address, std::uint16_t port) {
  asio::error_code ec;
  asio::ip::address addr = address.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                           : asio::ip::make_address(std::string(address), ec);
  if (ec) return 0;
  std::shared_lock lk(run_mu_);
  if (!running_) return 0;
  auto l = std::make_shared<Listener>(shared_from_this(), asio::make_strand(io()));
  asio::ip::tcp::endpoint ep(addr, port);
  l->protocol = ep.protocol();
  l->acceptor.open(l->protocol, ec);
  if (ec) return 0;
  if (options_.reuse_address) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  l->acceptor.bind(ep, ec);
  if (ec) return 0;
  l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return 0;
  std::uint16_t bound = l->acceptor.local_endpoint(ec).port();
  if (ec) return 0;
  {
    std::lock_guard llk(listeners_mu_);
    listeners_.push_back(l);
  }
  asio::post(l->strand, [l] { l->Accept(); });
  return bound;
}

bool TcpAgent::Impl::Insert(const std::shared_ptr<Connection>& conn) {
  if (count_.fetch_add(1, std::memory_order_acq_rel) >= options_.max_connections) {
    Unregister(0);  // undo the count; id 0 is never in the map
    return false;
  }
  Shard& s = ShardOf(conn->id());
  std::lock_guard lk(s.mu);
  s.map.emplace(conn->id(), conn);
  return true;
}

void TcpAgent::Impl::Adopt(Socket socket, const asio::ip::tcp& protocol) {
  std::shared_lock lk(run_mu_);
  if (!running_) return;  // the socket closes as it goes
  // Accepted connections of a pool agent take the lane their owner names (the one
  // of the connection this one will relay with, say), else the pool's lanes in turn,
  // not all the listener's.
  asio::io_context* lane = pool_ ? &AcceptedLane(socket) : nullptr;
  Socket moved = lane ? ToLane(std::move(socket), *lane, protocol) : std::move(socket);
  if (!moved.is_open()) return;
  auto conn =
      std::make_shared<Connection>(shared_from_this(), next_id_.fetch_add(1), std::move(moved));
  if (!Insert(conn)) return;
  asio::post(conn->strand(), [conn] { conn->Open(); });
}

asio::io_context& TcpAgent::Impl::AcceptedLane(const Socket& socket) {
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
  if (id != 0) {
    Shard& s = ShardOf(id);
    std::lock_guard lk(s.mu);
    s.map.erase(id);
  }
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lk(idle_mu_);
    idle_cv_.notify_all();
  }
}

ConnId TcpAgent::Impl::Connect(std::string_view host, std::uint16_t port, std::uint64_t extra,
                               std::string_view bind_address, std::uint16_t local_port,
                               int lane) {
  if (host.empty() || port == 0) return 0;
  if (!bind_address.empty()) {
    asio::error_code ec;
    asio::ip::make_address(std::string(bind_address), ec);
    if (ec) return 0;
  }
  std::shared_lock lk(run_mu_);
  if (!running_) return 0;
  ConnId id = next_id_.fetch_add(1);
  auto conn =
      std::make_shared<Connection>(shared_from_this(), id, asio::make_strand(LaneOr(lane)), extra);
  if (!Insert(conn)) return 0;
  asio::post(conn->strand(), [conn, h = std::string(host), port, b = std::string(bind_address),
                              local_port] { conn->StartConnect(h, port, b, local_port); });
  return id;
}

TcpAgent::Impl::Ref TcpAgent::Impl::Find(ConnId id) const {
  const Shard& s = ShardOf(id);
  s.users.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(id);
  return Ref(&s, it == s.map.end() ? nullptr : it->second);
}

bool TcpAgent::Impl::Send(ConnId id, std::initializer_list<std::string_view> parts) {
  std::size_t len = 0;
  for (auto p : parts) len += p.size();
  if (len == 0 || (packed_ && len > max_body_)) return false;
  Ref c = Find(id);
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
  Ref c = Find(id);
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
  Ref c = Find(id);
  if (!c) return false;
  c->RequestClose(force);
  return true;
}

bool TcpAgent::Impl::SetExtra(ConnId id, std::uint64_t extra) {
  Ref c = Find(id);
  if (!c) return false;
  c->extra().store(extra, std::memory_order_release);
  return true;
}

bool TcpAgent::Impl::GetExtra(ConnId id, std::uint64_t* extra) const {
  Ref c = Find(id);
  if (!c || extra == nullptr) return false;
  *extra = c->extra().load(std::memory_order_acquire);
  return true;
}

int TcpAgent::Impl::Lane(ConnId id) const {
  if (!pool_) return -1;
  Ref c = Find(id);
  return c ? pool_->IndexOf(c->strand().get_inner_executor().context()) : -1;
}

bool TcpAgent::Impl::IsConnected(ConnId id) const {
  Ref c = Find(id);
  return c && c->IsOpen();
}

std::vector<ConnId> TcpAgent::Impl::AllConnectionIds() const {
  std::vector<ConnId> ids;
  for (const auto& s : shards_) {
    std::lock_guard lk(s.mu);
    for (const auto& [id, c] : s.map) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::int64_t TcpAgent::Impl::ConnectPeriod(ConnId id) const {
  Ref c = Find(id);
  if (!c) return -1;
  std::int64_t at = c->connected_at();
  return at < 0 ? -1 : NowMs() - at;
}

std::size_t TcpAgent::Impl::PendingSendBytes(ConnId id) const {
  Ref c = Find(id);
  return c ? c->pending() : 0;
}

bool TcpAgent::Impl::PauseReceive(ConnId id, bool pause) {
  Ref c = Find(id);
  if (!c) return false;
  c->SetPaused(pause);
  return true;
}

bool TcpAgent::Impl::Address(ConnId id, bool remote, std::string* address,
                             std::uint16_t* port) const {
  Ref c = Find(id);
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
