// The socket kit: TCP and UDP components on standalone Asio with their own worker
// threads. Events of one connection never overlap and arrive in order; events of
// different connections run in parallel on the component's workers. Every method
// may be called from any thread, including the component's own handlers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace portlyn::net {

using ConnId = std::uint64_t;  // unique within a component, never 0, never reused

// Operation codes reported with a close.
enum class Op : int { kUnknown = 0, kAccept = 1, kConnect = 2, kSend = 3, kReceive = 4, kClose = 5 };

// Windows socket error codes the client's logic and log texts compare with.
inline constexpr int kErrConnAborted = 10053;  // also a local close
inline constexpr int kErrConnReset = 10054;
inline constexpr int kErrTimedOut = 10060;
inline constexpr int kErrConnRefused = 10061;
inline constexpr int kErrNetUnreach = 10051;
inline constexpr int kErrHostUnreach = 10065;
inline constexpr int kErrAddrInUse = 10048;
inline constexpr int kErrAddrNotAvail = 10049;
// errno -> the code above; 0 stays 0 (orderly close); others are returned as they are.
int MapErrno(int err);

// Pack framing: 4-byte little-endian header, body length in the low 22 bits, flag
// (always 0) in the high 10 bits.
inline constexpr std::size_t kPackHeaderSize = 4;
inline constexpr std::size_t kMaxPackBody = 262144;

struct Handlers {
  std::function<void(ConnId)> on_connected;  // the "handshake" event
  // One whole pack (pack components) or the bytes that arrived (plain stream).
  std::function<void(ConnId, const std::uint8_t* data, std::size_t len)> on_receive;
  // Exactly once per connection, also for a connect that fails.
  std::function<void(ConnId, Op op, int error)> on_close;
};

struct Options {
  int threads = 2;                      // worker threads of the component
  std::size_t max_connections = 10000;  // a connect beyond it fails
  bool reuse_address = true;
  std::uint32_t keepalive_time_ms = 0;  // 0 = off
  std::uint32_t keepalive_interval_ms = 0;
  std::size_t max_pack_body = kMaxPackBody;
};

// Many connections of one kind: outgoing (Connect) and, for a listener, accepted.
// packed = true frames every send and delivers whole packs.
class TcpAgent {
 public:
  TcpAgent(bool packed, Options options, Handlers handlers);
  ~TcpAgent();  // stops
  TcpAgent(const TcpAgent&) = delete;
  TcpAgent& operator=(const TcpAgent&) = delete;

  bool Start();
  // Ends every connection, raises their close events and returns when they have
  // run. Safe from a handler.
  void Stop();
  bool IsStarted() const;

  // Accepts connections on address:port (port 0 picks one); returns the bound
  // port, 0 on failure. Accepted connections raise on_connected.
  std::uint16_t Listen(std::string_view address, std::uint16_t port);

  // Returns at once with the new id, or 0 when it cannot even start. The close
  // event reports a failed connect (Op::kConnect).
  ConnId Connect(std::string_view host, std::uint16_t port, std::uint64_t extra = 0,
                 std::string_view bind_address = {}, std::uint16_t local_port = 0);
  // Queues the bytes (framed on a pack agent); false when the connection is gone
  // or a pack is empty or too large. Never blocks.
  bool Send(ConnId id, const void* data, std::size_t len);
  bool Send(ConnId id, std::string_view bytes) { return Send(id, bytes.data(), bytes.size()); }
  // Ends one connection; its close event follows (error 10053 for a local close).
  bool Disconnect(ConnId id, bool force = true);

  bool SetExtra(ConnId id, std::uint64_t extra);
  bool GetExtra(ConnId id, std::uint64_t* extra) const;
  bool IsConnected(ConnId id) const;
  std::size_t ConnectionCount() const;
  std::vector<ConnId> AllConnectionIds() const;
  // Milliseconds since the connection was established; -1 when unknown.
  std::int64_t ConnectPeriod(ConnId id) const;
  // Bytes queued for sending and not yet written.
  std::size_t PendingSendBytes(ConnId id) const;
  // Back-pressure: stop or resume reading from one connection.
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

  // Connects in the background; on_connected or on_close follows.
  bool Start(std::string_view host, std::uint16_t port, std::string_view bind_address = "0.0.0.0",
             std::uint16_t local_port = 0);
  bool Send(const void* data, std::size_t len);
  bool Send(std::string_view bytes) { return Send(bytes.data(), bytes.size()); }
  void Stop();
  State GetState() const;
  ConnId connection_id() const;
  std::string LastErrorDesc() const;

 private:
  TcpAgent agent_;
  std::atomic<ConnId> id_{0};
  std::string last_error_;
};

// A datagram socket bound to 0.0.0.0:0 and aimed at one host:port.
class UdpClient {
 public:
  using ReceiveHandler = std::function<void(const std::uint8_t* data, std::size_t len)>;
  // Called once when the socket reports an error it cannot go on from, or on Stop.
  using ErrorHandler = std::function<void(int error)>;
  explicit UdpClient(ReceiveHandler on_receive, ErrorHandler on_error = {},
                     std::size_t max_datagram = 1432);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  bool Start(std::string_view host, std::uint16_t port);
  bool Send(const void* data, std::size_t len);
  void Stop();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// zlib stream helpers and name resolution.
std::size_t GuessCompressBound(std::size_t len);
bool Compress(std::string_view in, std::string* out);    // zlib format, default level
bool Uncompress(std::string_view in, std::string* out);  // grows the output as needed
// The first IPv4 address of a host name as text; empty when it cannot be resolved.
std::string GetIpAddress(std::string_view host);

}  // namespace portlyn::net
