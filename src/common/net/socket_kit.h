// The socket kit's UDP client and zlib helpers. The shared types are in
// socket_types.h, the TCP components in tcp_agent.h and pack_client.h, name
// resolution in name_lookup.h. Every method may be called from any thread unless
// its comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/net/socket_types.h"

namespace portlyn::net {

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

// zlib stream helpers.
std::size_t GuessCompressBound(std::size_t len);
bool Compress(std::string_view in, std::string* out);  // zlib format, default level
// Grows the output as needed; false for anything but one whole zlib stream or an
// output over 64 MiB.
bool Uncompress(std::string_view in, std::string* out);
// The same with the output capped at max_out bytes; *over_limit (when given) tells
// a stream that would have produced more from one that is invalid.
bool Uncompress(std::string_view in, std::string* out, std::size_t max_out, bool* over_limit);

}  // namespace portlyn::net
