// TcpConnection: one connection of a TcpAgent (outgoing or accepted). All of its
// socket operations and events run on its strand, so they never overlap and keep
// their order. Sends from any thread go through a short-held lock into a queue that
// one write at a time drains, many queued sends gathered into one writev. Owned by
// the agent's connection table and by its own pending operations; it keeps the
// agent's state alive. Members marked (strand) are touched only on its strand, and
// the methods listed under "Strand" check that they run there.
#pragma once

#include <sys/uio.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/net/op_allocator.h"
#include "common/net/pack_reader.h"
#include "common/net/tcp_agent.h"
#include "common/net/tcp_parts.h"
#include "common/net/write_queue.h"
#include "common/thread_annotations.h"

namespace portlyn::net {

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  // An outgoing connection, to be started by StartConnect on the strand.
  TcpConnection(std::shared_ptr<TcpAgent::Impl> owner, ConnId id, tcp::Strand strand,
                std::uint64_t extra);
  // An accepted one, to be opened by Open on the socket's strand.
  TcpConnection(std::shared_ptr<TcpAgent::Impl> owner, ConnId id, tcp::Socket socket);

  ConnId id() const { return id_; }
  const tcp::Strand& strand() const { return strand_; }

  // Any thread. Writes at once when nothing is queued, else queues a copy.
  bool Send(const iovec* iov, int count, std::size_t total);
  void RequestClose(bool force);
  void SetPaused(bool pause);
  // Runs fn on the strand once the queue is at most level, or the connection closes.
  void WhenDrained(std::size_t level, std::function<void()> fn);
  bool IsOpen() const {
    return open_.load(std::memory_order_acquire) && !closing_.load(std::memory_order_acquire);
  }
  std::int64_t connected_at() const { return connected_at_.load(std::memory_order_acquire); }
  // WriteQueue::queued is an atomic read: no lock needed.
  std::size_t pending() const NO_THREAD_SAFETY_ANALYSIS { return queue_.queued(); }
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

  void AssertOnStrand() const { PORTLYN_CHECK_THREAD(strand_.running_in_this_thread()); }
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
  // Forgets the queue; returns the bytes it held (for SubPending once the lock is
  // released).
  std::size_t DropQueueLocked() REQUIRES(send_mu_);
  // Moves the drain waiters whose level is reached (all of them when all is set)
  // into *ready.
  void TakeWaitersLocked(bool all, std::vector<std::function<void()>>* ready) REQUIRES(send_mu_);

  // Kept alive by its connections: on a shared pool their handlers may run after
  // the agent's owner has let go.
  const std::shared_ptr<TcpAgent::Impl> owner_;
  const ConnId id_;
  const tcp::Strand strand_;
  tcp::Socket socket_;                               // (strand)
  std::optional<asio::ip::tcp::resolver> resolver_;  // (strand)
  std::optional<tcp::Timer> connect_timer_;          // (strand) the connect's time-out
  Phase phase_ = Phase::kConnecting;                 // (strand)
  bool reading_ = false;                             // (strand) a read or wait is running
  bool read_pending_ = false;                        // (strand) ReadAsync's read is out
  tcp::OpMemory op_memory_;                          // (strand) for that read or a wait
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

  // Held across the one non-blocking write a Send makes when nothing is queued (so
  // bytes keep their order and Close cannot take the descriptor away meanwhile);
  // never across a handler.
  common::Mutex send_mu_;
  int fd_ GUARDED_BY(send_mu_) = -1;  // the socket's descriptor once connected
  WriteQueue queue_ GUARDED_BY(send_mu_);
  bool write_ready_ GUARDED_BY(send_mu_) = false;  // connected: writes may start
  bool write_active_ GUARDED_BY(send_mu_) = false;
  bool send_closed_ GUARDED_BY(send_mu_) = false;
  bool flush_close_ GUARDED_BY(send_mu_) = false;  // close once the queue is written
  std::vector<std::pair<std::size_t, std::function<void()>>> waiters_
      GUARDED_BY(send_mu_);  // WhenDrained
};

}  // namespace portlyn::net
