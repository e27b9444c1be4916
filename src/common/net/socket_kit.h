// The socket kit: TCP and UDP components on standalone Asio with their own worker
// threads. Events of one connection never overlap and arrive in order; events of
// different connections run in parallel on the component's workers. Every method
// may be called from any thread, including the component's own handlers, except
// that a component must not be destroyed from inside one of its own handlers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace portlyn::net {

using ConnId = std::uint64_t;  // unique within a component, never 0, never reused

// Operation codes reported with a close.
enum class Op : int {
  kUnknown = 0,
  kAccept = 1,
  kConnect = 2,
  kSend = 3,
  kReceive = 4,
  kClose = 5
};

// Windows socket error codes the client's logic and log texts compare with.
inline constexpr int kErrConnAborted = 10053;  // also a local close
inline constexpr int kErrConnReset = 10054;
inline constexpr int kErrTimedOut = 10060;
inline constexpr int kErrConnRefused = 10061;
inline constexpr int kErrNetUnreach = 10051;
inline constexpr int kErrHostUnreach = 10065;
inline constexpr int kErrAddrInUse = 10048;
inline constexpr int kErrAddrNotAvail = 10049;
// A received pack header with a flag or a body over the maximum (reported with
// Op::kReceive); the value of EPROTO. An empty body is a valid, empty pack.
inline constexpr int kErrBadPack = 71;
// errno -> the code above (and the other Windows socket codes with a twin); 0 stays
// 0 (orderly close); others are returned as they are.
int MapErrno(int err);
// A short English description of a code MapErrno returns, for log texts.
std::string ErrorDescription(int code);

// Pack framing: 4-byte little-endian header, body length in the low 22 bits, flag
// (always 0) in the high 10 bits.
inline constexpr std::size_t kPackHeaderSize = 4;
inline constexpr std::size_t kMaxPackBody = 262144;

// How long a TCP connect may take by default.
inline constexpr std::uint32_t kDefaultConnectTimeoutMs = 20000;
// The largest UDP payload over IPv4.
inline constexpr std::size_t kMaxDatagram = 65507;

// One whole pack inside the receive buffer.
struct PackView {
  const std::uint8_t* data;
  std::size_t len;
};
// The most packs handed over at once by on_receive_packs.
inline constexpr std::size_t kMaxPackBatch = 16;

struct Handlers {
  std::function<void(ConnId)> on_connected;  // the "handshake" event
  // One whole pack (pack components) or the bytes that arrived (plain stream).
  std::function<void(ConnId, const std::uint8_t* data, std::size_t len)> on_receive;
  // Exactly once per connection, also for a connect that fails. The connection is
  // gone from the component even when the handler throws.
  std::function<void(ConnId, Op op, int error)> on_close;
  // Pack components only, in place of on_receive when set: the whole packs one read
  // brought, 1 to kMaxPackBatch at a time, in order (a receiver that works on several
  // packs at once). Pausing inside it stops the delivery after this batch.
  std::function<void(ConnId, const PackView* packs, std::size_t n)> on_receive_packs = nullptr;
};

struct Options {
  int threads = 2;                      // worker threads of the component
  std::size_t max_connections = 10000;  // a connect beyond it fails
  bool reuse_address = true;
  std::uint32_t keepalive_time_ms = 0;  // 0 = off
  std::uint32_t keepalive_interval_ms = 0;
  std::size_t max_pack_body = kMaxPackBody;
  // A connect (its name look-up included) that has not completed by then ends with
  // Op::kConnect and 10060, as the system's own give-up would, only sooner; 0 waits
  // as long as the system does.
  std::uint32_t connect_timeout_ms = kDefaultConnectTimeoutMs;
};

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

  // Starts the worker threads; true when the agent runs after the call (a second
  // Start is harmless). From one of its own handlers it only reports IsStarted().
  bool Start();
  // True on one of the agent's own worker threads (inside its handlers).
  bool IsWorkerThread() const;
  // Ends every connection and listener, raises the close events (Op::kClose, 10053)
  // and returns when they have run, then joins the workers. Called from one of the
  // agent's own handlers it cannot wait for itself: it starts the closes and returns
  // at once; the workers are joined by the next Start or Stop from another thread,
  // or by the destructor. A stopped agent can be started again; ids go on counting.
  void Stop();
  bool IsStarted() const;

  // Accepts connections on address:port (port 0 picks one); returns the bound
  // port, 0 on failure. Accepted connections raise on_connected.
  std::uint16_t Listen(std::string_view address, std::uint16_t port);

  // Returns at once with the new id, or 0 when it cannot even start. The close
  // event reports a failed connect (Op::kConnect).
  ConnId Connect(std::string_view host, std::uint16_t port, std::uint64_t extra = 0,
                 std::string_view bind_address = {}, std::uint16_t local_port = 0);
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
  // Back-pressure: stop or resume reading from one connection. While paused no
  // receive event is raised for it (packs already read wait) and the peer is slowed
  // down by the transport.
  bool PauseReceive(ConnId id, bool pause);
  bool RemoteAddress(ConnId id, std::string* address, std::uint16_t* port) const;
  bool LocalAddress(ConnId id, std::string* address, std::uint16_t* port) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// One outgoing pack connection (the control channel).
class PackClient {
 public:
  enum class State { kStarting, kStarted, kStopping, kStopped };
  PackClient(Options options, Handlers handlers);
  ~PackClient();
  PackClient(const PackClient&) = delete;
  PackClient& operator=(const PackClient&) = delete;

  // Connects in the background; on_connected or on_close follows. False (with
  // LastErrorDesc set) when the client is not stopped or the connect cannot start.
  // After a close the client is stopped and may be started again, also from its
  // on_close handler.
  bool Start(std::string_view host, std::uint16_t port, std::string_view bind_address = "0.0.0.0",
             std::uint16_t local_port = 0);
  bool Send(const void* data, std::size_t len);
  bool Send(std::string_view bytes) { return Send(bytes.data(), bytes.size()); }
  // Closes the connection; from another thread it returns after on_close has run,
  // from a handler it returns at once (as TcpAgent::Stop).
  void Stop();
  State GetState() const;
  ConnId connection_id() const;
  // Bytes queued on the connection and not yet written (framing included); 0 when
  // there is no connection.
  std::size_t PendingSendBytes() const;
  std::string LastErrorDesc() const;
  int LastErrorCode() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // state the handlers update; outlives agent_
  TcpAgent agent_;
};

// A datagram socket bound to any address of the target's family (IPv4 or IPv6),
// port 0, and aimed at one host:port, with its own thread for the handlers. It must
// not be stopped and destroyed from its handlers (Stop from a handler only closes;
// the destructor joins).
class UdpClient {
 public:
  // One whole datagram; datagrams larger than max_datagram are dropped, never cut.
  using ReceiveHandler = std::function<void(const std::uint8_t* data, std::size_t len)>;
  // On the client's thread: the first refusal (10061, the target port is closed)
  // once per Start, the socket staying usable; any other receive error, after
  // which nothing more is received. Not called by Stop.
  using ErrorHandler = std::function<void(int error)>;
  explicit UdpClient(ReceiveHandler on_receive, ErrorHandler on_error = {},
                     std::size_t max_datagram = kMaxDatagram);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  // A numeric address is used as it is; a name is looked up on the calling thread
  // (callers that must not block pass an address).
  bool Start(std::string_view host, std::uint16_t port);
  // One datagram of 1..max_datagram bytes; false when it was not handed to the system.
  bool Send(const void* data, std::size_t len);
  // Releases the socket at once and joins the thread (see the class comment).
  void Stop();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Name resolution.
// The first address of a host name as text (its first IPv4 address when it has
// one, else its first IPv6 address); a numeric address comes back in its usual
// form. Empty when it cannot be resolved. Blocks for a name look-up.
std::string GetIpAddress(std::string_view host);

}  // namespace portlyn::net
