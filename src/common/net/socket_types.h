// The socket kit's shared vocabulary: connection ids, the operation and error codes
// a close reports, the pack framing, and the handlers and options every TCP
// component takes. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace portlyn::net {

class IoPool;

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
  // Pool agents only: the pool lane (IoPool::lane) a connection just accepted from
  // this address (as RemoteAddress gives it) runs on; -1 for the lanes in turn.
  // Called on the listener's thread before the connection exists.
  std::function<int(const std::string& remote_address)> accepted_lane = nullptr;
};

struct Options {
  int threads = 2;  // worker threads of the component
  // Runs the component on this shared pool instead (threads is then unused); the
  // pool must outlive the component.
  IoPool* pool = nullptr;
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

}  // namespace portlyn::net
