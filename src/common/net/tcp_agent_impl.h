// TcpAgent::Impl: the agent's state behind its facade: start and stop, its own
// worker lanes or the shared pool, the connection table, the listeners, the calls
// into the owner's handlers and the agent-wide drain waiters. Shared with its
// connections and listeners, which keep it alive. Internal to the socket kit; every
// public method may be called from any thread unless its comment names one.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/net/connection_table.h"
#include "common/net/io_pool.h"
#include "common/net/tcp_agent.h"
#include "common/net/tcp_parts.h"
#include "common/thread_annotations.h"

namespace portlyn::net {

class TcpListener;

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
  std::size_t ConnectionCount() const { return table_.count(); }
  std::vector<ConnId> AllConnectionIds() const { return table_.Ids(); }
  std::int64_t ConnectPeriod(ConnId id) const;
  std::size_t PendingSendBytes(ConnId id) const;
  std::size_t TotalPendingSendBytes() const {
    return total_pending_.load(std::memory_order_relaxed);
  }
  void AddPending(std::size_t n) { total_pending_.fetch_add(n, std::memory_order_relaxed); }
  // Runs the total waiters whose level the agent's queue is down to (no lock of a
  // connection held).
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
    const CallFrame frame{this, tl_calls_};
    tl_calls_ = &frame;
    struct Leave {
      Impl* agent;
      const CallFrame* outer;
      ~Leave() {
        tl_calls_ = outer;
        agent->calls_.fetch_sub(1);
        if (agent->call_waiters_.load() != 0) {
          common::MutexLock lk(agent->idle_mu_);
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
  // Listener strand: an accepted connection.
  void Adopt(tcp::Socket socket, const asio::ip::tcp& protocol);
  // A connection leaves the table (its close event has run).
  void Unregister(ConnId id);

 private:
  // The agents whose handlers the thread is inside, innermost first: a handler that
  // destroys its own agent must not wait for itself.
  struct CallFrame {
    const void* agent;
    const CallFrame* outer;
  };
  static inline thread_local const CallFrame* tl_calls_ = nullptr;
  // The agent whose own worker the thread is, set by the worker itself: a thread
  // that took the id of a joined worker is never taken for one.
  static inline thread_local const Impl* tl_worker_of_ = nullptr;

  asio::io_context& AcceptedLane(const tcp::Socket& socket);  // of a pool agent's Adopt
  // Under run_mu_ with running_ true.
  bool Insert(const std::shared_ptr<TcpConnection>& conn) REQUIRES(run_mu_);
  void NotifyIdle();
  void RequestStop();  // any thread, never waits
  // On the timer's strand; the sweeps of one run of the agent (stops_ unchanged).
  // The timer runs while the agent has connections: WakeSweep (under run_mu_, a
  // connection inserted) arms it unless it runs, and it stops once none is left.
  void ArmSweep(std::shared_ptr<tcp::Timer> timer, std::uint64_t stops);
  void WakeSweep() REQUIRES(run_mu_);
  void FinishStop() REQUIRES(life_mu_);  // not a worker
  void RunTotalWaiters(bool all);
  // Returns once no handler of the agent runs on another thread (sequentially
  // consistent with Call, so a call either is seen here or sees released_).
  void WaitCalls();

  const bool packed_;
  const Options options_;
  const Handlers handlers_;
  const std::size_t max_body_;
  IoPool* const pool_;  // the shared pool, or null for threads of the agent's own

  common::Mutex life_mu_;  // Start and Stop from outside the workers
  std::vector<std::thread> threads_ GUARDED_BY(life_mu_);
  // Own threads only: a context per thread, so the thread that waits for a
  // connection's events also runs them and no event wakes a second thread. Made by
  // Start and freed by a stop under life_mu_; read by io() meanwhile.
  std::vector<std::unique_ptr<asio::io_context>> lanes_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_
      GUARDED_BY(life_mu_);
  std::atomic<std::size_t> next_lane_{0};
  std::atomic<int> calls_{0};         // handlers running (Call)
  std::atomic<int> call_waiters_{0};  // threads in WaitCalls
  std::atomic<bool> released_{false};
  std::atomic<std::uint64_t> stops_{0};  // bumped by every stop (PostCall)

  // running_ admits new connections and listeners; flipped under the lock so that
  // nothing registers after Stop has collected what to close.
  common::Mutex run_mu_;
  bool running_ GUARDED_BY(run_mu_) = false;
  std::atomic<bool> started_{false};

  std::atomic<ConnId> next_id_{1};
  ConnectionTable table_;
  std::atomic<std::size_t> total_pending_{0};  // the sum of every connection's queue
  // WhenTotalDrained's waiters; total_watched_ is set while there are any, before
  // the total is read, so that a write bringing it down meanwhile sees them.
  common::Mutex total_mu_;
  std::vector<std::pair<std::size_t, std::function<void()>>> total_waiters_ GUARDED_BY(total_mu_);
  std::atomic<bool> total_watched_{false};
  common::Mutex idle_mu_;  // with idle_cv_: the last connection went, or a call ended
  std::condition_variable_any idle_cv_;

  common::Mutex listeners_mu_;
  std::vector<std::shared_ptr<TcpListener>> listeners_ GUARDED_BY(listeners_mu_);

  std::shared_ptr<tcp::Timer> sweep_;  // made by Start, used on its strand
  std::atomic<bool> sweeping_{false};  // the sweep timer is armed or about to be
};

}  // namespace portlyn::net
