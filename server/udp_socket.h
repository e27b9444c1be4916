// UdpSocket: a bound datagram socket serving many peers (a UDP mapping's public
// side), with its own I/O thread. Received datagrams are handed to the handler on
// that thread; SendTo queues (dropping when too much waits, as UDP may).
// SendTo and Close: any thread but the handler's for Close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace portlyn::server {

class UdpSocket {
 public:
  using Handler = std::function<void(const std::string& ip, std::uint16_t port,
                                     const std::uint8_t* data, std::size_t len)>;
  explicit UdpSocket(Handler handler, std::size_t max_queued_bytes = 4u << 20);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds and starts receiving; the bound port, 0 on failure.
  std::uint16_t Open(std::string_view address, std::uint16_t port);
  bool SendTo(const std::string& ip, std::uint16_t port, std::string_view data);
  void Close();  // idempotent; returns when the I/O thread has ended

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace portlyn::server
