#include "server/udp_socket.h"

#include <asio.hpp>
#include <deque>
#include <mutex>

#include "server/call_gate.h"

namespace portlyn::server {

class UdpSocket::Impl : public std::enable_shared_from_this<UdpSocket::Impl> {
 public:
  Impl(asio::io_context& io, Handler handler, std::size_t max_queued)
      : handler_(std::move(handler)),
        max_queued_(max_queued),
        strand_(io.get_executor()),
        socket_(strand_) {}

  std::uint16_t Open(std::string_view address, std::uint16_t port) {
    asio::error_code ec;
    auto ip = asio::ip::make_address(std::string(address), ec);
    if (ec) return 0;
    asio::ip::udp::endpoint endpoint(ip, port);
    socket_.open(endpoint.protocol(), ec);
    if (ec) return 0;
    if (ip.is_v6()) socket_.set_option(asio::ip::v6_only(false), ec);
    socket_.set_option(asio::socket_base::receive_buffer_size(1 << 20), ec);
    socket_.bind(endpoint, ec);
    if (ec) return 0;
    std::uint16_t bound = socket_.local_endpoint(ec).port();
    if (ec) return 0;
    asio::post(strand_, [self = shared_from_this()] { self->Receive(); });
    return bound;
  }

  bool SendTo(const std::string& ip, std::uint16_t port, std::string_view data) {
    asio::error_code ec;
    auto address = asio::ip::make_address(ip, ec);
    if (ec) return false;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || queued_bytes_ + data.size() > max_queued_) return false;
      queued_bytes_ += data.size();
    }
    asio::post(strand_,
               [self = shared_from_this(), endpoint = asio::ip::udp::endpoint(address, port),
                bytes = std::string(data)]() mutable {
                 self->queue_.emplace_back(endpoint, std::move(bytes));
                 if (self->queue_.size() == 1) self->WriteNext();
               });
    return true;
  }

  void Close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    gate_.Close();
    // Closing ends the pending operations on the strand, where they run.
    asio::post(strand_, [self = shared_from_this()] {
      asio::error_code ec;
      self->socket_.close(ec);
    });
  }

 private:
  void Receive() {
    if (!socket_.is_open()) return;
    socket_.async_receive_from(
        asio::buffer(buffer_), sender_,
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
          if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
          if (!ec) {
            const bool open = self->gate_.Run([&] {
              self->handler_(self->sender_.address().to_string(), self->sender_.port(),
                             self->buffer_.data(), n);
            });
            if (!open) return;
          }
          self->Receive();
        });
  }

  void WriteNext() {
    auto& [endpoint, bytes] = queue_.front();
    socket_.async_send_to(asio::buffer(bytes), endpoint,
                          [self = shared_from_this()](const asio::error_code&, std::size_t) {
                            {
                              std::lock_guard lock(self->mutex_);
                              self->queued_bytes_ -= self->queue_.front().second.size();
                            }
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) self->WriteNext();
                          });
  }

  Handler handler_;
  const std::size_t max_queued_;
  asio::strand<asio::io_context::executor_type> strand_;  // every socket operation runs here
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint sender_;
  std::array<std::uint8_t, 65536> buffer_{};
  std::deque<std::pair<asio::ip::udp::endpoint, std::string>> queue_;  // strand only
  CallGate gate_;                                                      // the handler's calls
  std::mutex mutex_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
};

UdpSocket::UdpSocket(asio::io_context& io, Handler handler, std::size_t max_queued_bytes)
    : impl_(std::make_shared<Impl>(io, std::move(handler), max_queued_bytes)) {}

UdpSocket::~UdpSocket() { Close(); }

std::uint16_t UdpSocket::Open(std::string_view address, std::uint16_t port) {
  return impl_->Open(address, port);
}

bool UdpSocket::SendTo(const std::string& ip, std::uint16_t port, std::string_view data) {
  return impl_->SendTo(ip, port, data);
}

void UdpSocket::Close() { impl_->Close(); }

}  // namespace portlyn::server
