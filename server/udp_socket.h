// UdpSocket: a bound datagram socket serving many peers (a UDP mapping's public
// side) on a shared I/O context. Datagrams are read in batches where the kernel
// offers it, and each batch is handed to the handler on one of the context's
// threads, one batch at a time, every datagram whole and in order; SendTo queues
// (dropping when too much waits, as UDP may) and writes in batches too.
// SendTo and Close: any thread; once Close returns on another thread than the
// handler's, the handler is not running and is never called again.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace portlyn::server {

// One received datagram; the bytes are valid only during the handler's call.
struct UdpDatagram {
  asio::ip::udp::endpoint from;
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
};

class UdpSocket {
 public:
  // The most datagrams one batch holds.
  static constexpr std::size_t kMaxBatch = 16;
  using Handler = std::function<void(const UdpDatagram* batch, std::size_t count)>;
  UdpSocket(asio::io_context& io, Handler handler, std::size_t max_queued_bytes = 4u << 20);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds and starts receiving; the bound port, 0 on failure.
  std::uint16_t Open(std::string_view address, std::uint16_t port);
  bool SendTo(const std::string& ip, std::uint16_t port, std::string_view data);
  void Close();  // idempotent

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace portlyn::server
