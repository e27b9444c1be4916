/*
 * Runs an accept loop with one accept outstanding at a time. Open prepares the socket, the first
 * Accept starts the loop, and OnAccept hands a good socket to the owner and calls Accept again.
 * Close sets closed_ under mu_, and both methods check it, so a completion already queued ends the
 * loop.
 */
#include "common/net/tcp_listener.h"

#include <cerrno>

#include "common/net/tcp_agent_impl.h"

namespace portlyn::net {

TcpListener::TcpListener(std::shared_ptr<TcpAgent::Impl> owner, tcp::Strand strand)
    : owner_(std::move(owner)), strand_(strand), acceptor_(strand), retry_(strand) {}

std::uint16_t TcpListener::Open(const asio::ip::tcp::endpoint& ep, bool reuse_address) {
  common::MutexLock lk(mu_);
  asio::error_code ec;
  protocol_ = ep.protocol();
  acceptor_.open(protocol_, ec);
  if (ec) return 0;
  if (reuse_address) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) return 0;
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return 0;
  // With port 0 in ep the system picks the port, so it is read back from the socket.
  const std::uint16_t bound = acceptor_.local_endpoint(ec).port();
  return ec ? 0 : bound;
}

void TcpListener::Close() {
  common::MutexLock lk(mu_);
  closed_ = true;
  asio::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
}

void TcpListener::Accept() {
  PORTLYN_CHECK_THREAD(strand_.running_in_this_thread());
  common::MutexLock lk(mu_);
  if (closed_) return;
  // An accepted connection runs on the listener's context: no pending accept holds
  // a socket of another lane when the lanes go.
  acceptor_.async_accept(
      asio::make_strand(strand_.get_inner_executor()),
      [self = shared_from_this()](const asio::error_code& ec, tcp::Socket socket) {
        self->OnAccept(ec, std::move(socket));
      });
}

void TcpListener::OnAccept(const asio::error_code& ec, tcp::Socket socket) {
  PORTLYN_CHECK_THREAD(strand_.running_in_this_thread());
  if (ec == asio::error::operation_aborted) return;
  {
    // Close may have run after this completion was queued. Returning then destroys the accepted
    // socket, which closes it. The block releases mu_ before Accept takes it again.
    common::MutexLock lk(mu_);
    if (closed_) return;
  }
  if (ec) {
    // Out of descriptors or memory: accepting again at once would only spin.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      common::MutexLock lk(mu_);
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([self = shared_from_this()](const asio::error_code& wec) {
        // A wait cancelled by Close arrives with an error; one that had already expired still
        // calls Accept, which stops at closed_.
        if (!wec) self->Accept();
      });
      return;
    }
    Accept();
    return;
  }
  owner_->Adopt(std::move(socket), protocol_);
  Accept();
}

}  // namespace portlyn::net
