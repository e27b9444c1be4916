// UdpClient: a datagram socket bound to any address of the target's family (IPv4 or
// IPv6), port 0, and aimed at one host:port. It has no thread of its own: its socket
// waits on a shared IoPool, and its handlers run on the pool's threads, never two of
// one client at once and in the order the datagrams arrived. Receives take up to a
// batch of datagrams per system call into a buffer of the pool thread, so an idle
// client holds no receive buffer.
// Every method may be called from any thread. Stop (and the destructor) from
// another thread returns when no handler of the client runs any more; Stop from the
// client's own handler only closes. The pool must outlive its clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace portlyn::net {

class IoPool;

// The largest UDP payload over IPv4.
inline constexpr std::size_t kMaxDatagram = 65507;

class UdpClient {
 public:
  // One whole datagram; datagrams larger than max_datagram are dropped, never cut.
  // The bytes are valid only during the call.
  using ReceiveHandler = std::function<void(const std::uint8_t* data, std::size_t len)>;
  // The first refusal (10061, the target port is closed) once per Start, the socket
  // staying usable; any other receive error, after which nothing more is received.
  // Not called by Stop.
  using ErrorHandler = std::function<void(int error)>;
  // The most datagrams one receive call takes.
  static constexpr std::size_t kMaxBatch = 32;
  // The datagrams one system call took (1 to kMaxBatch), in order, each whole; the
  // bytes are valid only during the call.
  struct Datagram {
    const std::uint8_t* data;
    std::size_t len;
  };
  using BatchHandler = std::function<void(const Datagram* batch, std::size_t count)>;
  UdpClient(IoPool& pool, ReceiveHandler on_receive, ErrorHandler on_error = {},
            std::size_t max_datagram = kMaxDatagram);
  // The same, with the datagrams handed over a batch at a time.
  UdpClient(IoPool& pool, BatchHandler on_batch, ErrorHandler on_error = {},
            std::size_t max_datagram = kMaxDatagram);
  ~UdpClient();  // Stop; must not run inside the client's own handler
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  // A numeric address is used as it is; a name is looked up on the calling thread,
  // and refused on a pool thread (callers that must not block pass an address).
  // False when already started, from the client's own handler, or when the socket
  // cannot be opened.
  bool Start(std::string_view host, std::uint16_t port);
  // One datagram of 1..max_datagram bytes, straight to the socket; false when it was
  // not handed to the system (not started, stopped, or the socket's buffer full).
  bool Send(const void* data, std::size_t len);
  // Sends count datagrams in as few system calls as the kernel allows; how many
  // were handed to the system, in order (a datagram that cannot be sent ends the
  // run).
  std::size_t SendBatch(const std::string_view* datagrams, std::size_t count);
  // Releases the socket at once (see the class comment). A stopped client may be
  // started again.
  void Stop();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace portlyn::net
