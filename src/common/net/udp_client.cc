// UdpClient: a connected datagram socket with an io_context and one thread of its
// own. Receives run on that thread; sends go straight to the socket from the
// caller's thread under a shared lock, which Stop takes exclusively to close.
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/net/error_codes.h"
#include "common/net/name_lookup.h"
#include "common/net/socket_kit.h"

namespace portlyn::net {

class UdpClient::Impl {
 public:
  Impl(ReceiveHandler on_receive, ErrorHandler on_error, std::size_t max_datagram)
      : on_receive_(std::move(on_receive)),
        on_error_(std::move(on_error)),
        max_(max_datagram == 0 ? kMaxDatagram : max_datagram) {}
  ~Impl() { Stop(); }

  bool Start(std::string_view host, std::uint16_t port);
  bool Send(const void* data, std::size_t len);
  void Stop();

 private:
  void Receive();
  void Report(int code, bool refusal);  // client thread
  void Join();                          // life_mu_ held, not the client thread

  const ReceiveHandler on_receive_;
  const ErrorHandler on_error_;
  const std::size_t max_;

  std::mutex life_mu_;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::ip::udp::socket> socket_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  std::vector<std::uint8_t> buf_;  // client thread
  bool refusal_reported_ = false;  // client thread

  std::shared_mutex send_mu_;
  int fd_ = -1;  // under send_mu_; -1 once stopping
};

bool UdpClient::Impl::Start(std::string_view host, std::uint16_t port) {
  if (thread_id_.load() == std::this_thread::get_id()) return false;
  std::lock_guard life(life_mu_);
  {
    std::shared_lock lk(send_mu_);
    if (fd_ >= 0) return false;  // already running
  }
  Join();  // a Stop from the handler left the thread behind
  if (host.empty() || port == 0) return false;
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (ec) {
    const std::string ip = GetIpAddress(host);
    if (ip.empty()) return false;
    address = asio::ip::make_address(ip, ec);
    if (ec) return false;
  }
  const asio::ip::udp::endpoint target(address, port);
  const asio::ip::address any = address.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                : asio::ip::address(asio::ip::address_v6::any());
  io_ = std::make_unique<asio::io_context>(1);
  socket_.emplace(*io_);
  socket_->open(target.protocol(), ec);
  if (!ec) socket_->bind({any, 0}, ec);
  if (!ec) socket_->connect(target, ec);
  if (ec) {
    socket_.reset();
    io_.reset();
    return false;
  }
  buf_.resize(max_ + 1);  // one byte more tells an oversize datagram
  refusal_reported_ = false;
  {
    std::unique_lock lk(send_mu_);
    fd_ = socket_->native_handle();
  }
  Receive();
  try {
    thread_ = std::thread([io = io_.get()] { io->run(); });
  } catch (const std::system_error&) {
    // No thread to be had: nothing stays open.
    {
      std::unique_lock lk(send_mu_);
      fd_ = -1;
    }
    socket_->close(ec);
    socket_.reset();
    io_.reset();
    return false;
  }
  thread_id_.store(thread_.get_id());
  return true;
}

void UdpClient::Impl::Receive() {
  socket_->async_receive(asio::buffer(buf_), [this](const asio::error_code& ec, std::size_t n) {
    if (ec == asio::error::operation_aborted) return;
    if (ec == asio::error::connection_refused) {
      Report(kErrConnRefused, true);
    } else if (ec) {
      Report(MapError(ec), false);
      return;
    } else if (n <= max_ && n > 0 && on_receive_) {
      on_receive_(buf_.data(), n);
    }
    {
      std::shared_lock lk(send_mu_);
      if (fd_ < 0) return;  // stopped from the handler
    }
    Receive();
  });
}

void UdpClient::Impl::Report(int code, bool refusal) {
  if (refusal) {
    if (refusal_reported_) return;
    refusal_reported_ = true;
  }
  if (on_error_) on_error_(code);
}

bool UdpClient::Impl::Send(const void* data, std::size_t len) {
  if (len == 0 || len > max_) return false;
  std::shared_lock lk(send_mu_);
  if (fd_ < 0) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = ::send(fd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(len)) return true;
    if (n >= 0 || errno != ECONNREFUSED) return false;
    // A refusal left by an earlier datagram: report it and send this one again.
    asio::post(*io_, [this] { Report(kErrConnRefused, true); });
  }
  return false;
}

void UdpClient::Impl::Stop() {
  bool on_thread = thread_id_.load() == std::this_thread::get_id();
  if (on_thread) {
    // Inside a handler: close now, the thread is joined later from outside.
    {
      std::unique_lock lk(send_mu_);
      fd_ = -1;
    }
    asio::error_code ec;
    socket_->close(ec);
    io_->stop();
    return;
  }
  std::lock_guard life(life_mu_);
  {
    std::unique_lock lk(send_mu_);
    fd_ = -1;
  }
  Join();
}

void UdpClient::Impl::Join() {
  if (io_) io_->stop();
  if (thread_.joinable()) thread_.join();
  thread_id_.store(std::thread::id());
  if (socket_) {
    asio::error_code ec;
    socket_->close(ec);
  }
  socket_.reset();
  io_.reset();
}

UdpClient::UdpClient(ReceiveHandler on_receive, ErrorHandler on_error, std::size_t max_datagram)
    : impl_(std::make_shared<Impl>(std::move(on_receive), std::move(on_error), max_datagram)) {}
UdpClient::~UdpClient() { impl_->Stop(); }
bool UdpClient::Start(std::string_view host, std::uint16_t port) {
  return impl_->Start(host, port);
}
bool UdpClient::Send(const void* data, std::size_t len) { return impl_->Send(data, len); }
void UdpClient::Stop() { impl_->Stop(); }

}  // namespace portlyn::net
