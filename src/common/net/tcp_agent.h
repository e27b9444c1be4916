// TcpAgent: many TCP connections of one kind on standalone Asio, on the agent's own
// worker threads or on a shared IoPool (Options::pool). Events of one connection
// never overlap and arrive in order; events of different connections run in
// parallel on the workers. Every method may be called from any thread, including
// the agent's own handlers, except that an agent with threads of its own must not
// be destroyed from inside one of its own handlers. On a shared pool the workers
// are the pool's threads: there Stop cannot wait for the close events (they need
// the pool), and destroying the agent on a pool thread ends its connections
// without their close events; in both cases the agent's own state lives on until
// its last connection has gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/socket_types.h"

namespace portlyn::net {

// Many connections of one kind: outgoing (Connect) and, for a listener, accepted.
// packed = true frames every send and delivers whole packs. A quiet connection
// holds no receive buffer; a busy one gives its buffers back a second or two
// after it goes quiet.
class TcpAgent {
 public:
  TcpAgent(bool packed, Options options, Handlers handlers);
  ~TcpAgent();  // stops
  TcpAgent(const TcpAgent&) = delete;
  TcpAgent& operator=(const TcpAgent&) = delete;

  // Starts the worker threads (none on a shared pool); true when the agent runs
  // after the call (a second Start is harmless). From one of its own handlers an
  // agent with threads of its own only reports IsStarted().
  bool Start();
  // True on one of the agent's worker threads (inside its handlers; on a shared
  // pool, any of the pool's threads).
  bool IsWorkerThread() const;
  // Ends every connection and listener, raises the close events (Op::kClose, 10053)
  // and returns when they have run and no handler of the agent is running, then
  // joins the agent's own workers. Called on a worker thread it cannot wait: it
  // starts the closes and returns at once, the events follow on the workers (own
  // workers are joined by the next Start or Stop from another thread, or by the
  // destructor). A stopped agent can be started again; ids go on counting.
  void Stop();
  bool IsStarted() const;

  // Accepts connections on address:port (port 0 picks one); returns the bound
  // port, 0 on failure. Accepted connections raise on_connected.
  std::uint16_t Listen(std::string_view address, std::uint16_t port);

  // Returns at once with the new id, or 0 when it cannot even start. The close
  // event reports a failed connect (Op::kConnect).
  // lane: on a pool agent, the pool lane (IoPool::lane) the connection runs on, as
  // Lane gives it for a connection it will relay with; -1 for the lanes in turn.
  ConnId Connect(std::string_view host, std::uint16_t port, std::uint64_t extra = 0,
                 std::string_view bind_address = {}, std::uint16_t local_port = 0, int lane = -1);
  // Sends the bytes (framed on a pack agent): written at once from the caller's
  // buffer when nothing is queued, else (and for what the socket did not take)
  // copied and queued. False when the connection is gone or closing, or a pack is
  // empty or too large. Never waits for the network. Sends of one thread keep
  // their order.
  bool Send(ConnId id, const void* data, std::size_t len);
  bool Send(ConnId id, std::string_view bytes) { return Send(id, bytes.data(), bytes.size()); }
  // Sends the parts as one pack (pack agent) or one run of bytes, without the caller
  // joining them first (a prefix and a payload, say).
  bool SendParts(ConnId id, std::initializer_list<std::string_view> parts);
  // Pack agent: sends count packs, each framed on its own, in one write (a batch of
  // datagrams, say). All or none: false, with nothing sent, when the connection is
  // gone or closing, or any pack is empty or too large.
  bool SendPacks(ConnId id, const std::string_view* packs, std::size_t count);
  // Ends one connection; its close event follows (Op::kClose, 10053). force = false
  // first writes what is queued (no new sends are taken meanwhile).
  bool Disconnect(ConnId id, bool force = true);

  bool SetExtra(ConnId id, std::uint64_t extra);
  bool GetExtra(ConnId id, std::uint64_t* extra) const;
  bool IsConnected(ConnId id) const;
  std::size_t ConnectionCount() const;
  std::vector<ConnId> AllConnectionIds() const;
  // Milliseconds since the connection was established; -1 when unknown.
  std::int64_t ConnectPeriod(ConnId id) const;
  // Bytes queued for sending and not yet written (framing included).
  std::size_t PendingSendBytes(ConnId id) const;
  // The same summed over every connection of the agent.
  std::size_t TotalPendingSendBytes() const;
  // Runs fn once, on the connection's strand, as soon as its queued send bytes are
  // at most level (soon when they already are), or when it closes. False, with fn
  // dropped, when the connection is gone. Not for a stopped agent's handlers to
  // outlive: Stop runs what is left as its connections close.
  bool WhenDrained(ConnId id, std::size_t level, std::function<void()> fn);
  // Runs fn once as soon as the agent's whole queue (TotalPendingSendBytes) is at
  // most level: on the thread whose write brought it there, or posted to the
  // workers when it already is; Stop runs what is left.
  void WhenTotalDrained(std::size_t level, std::function<void()> fn);
  // Back-pressure: stop or resume reading from one connection. While paused no
  // receive event is raised for it (packs already read wait) and the peer is slowed
  // down by the transport.
  bool PauseReceive(ConnId id, bool pause);
  bool RemoteAddress(ConnId id, std::string* address, std::uint16_t* port) const;
  // Pool agents: the index of the pool lane the connection runs on (IoPool::lane);
  // -1 when it is gone or the agent has threads of its own.
  int Lane(ConnId id) const;
  bool LocalAddress(ConnId id, std::string* address, std::uint16_t* port) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace portlyn::net
