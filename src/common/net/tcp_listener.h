// TcpListener: one listening socket of a TcpAgent; every accepted socket goes to
// the agent (TcpAgent::Impl::Adopt). Accept and its completions run on the
// listener's strand; Open and Close on the caller's thread, so that the port is
// free once a Stop has returned, even one that cannot wait for the workers. Owned
// by the agent's list of listeners and by its pending accept.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "common/net/tcp_agent.h"
#include "common/net/tcp_parts.h"
#include "common/thread_annotations.h"

namespace portlyn::net {

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(std::shared_ptr<TcpAgent::Impl> owner, tcp::Strand strand);

  // Opens, binds and listens; the bound port, 0 on failure. Before Accept.
  std::uint16_t Open(const asio::ip::tcp::endpoint& ep, bool reuse_address);
  // Strand: takes the next connection.
  void Accept();
  // Any thread: no accept follows.
  void Close();
  const tcp::Strand& strand() const { return strand_; }

 private:
  void OnAccept(const asio::error_code& ec, tcp::Socket socket);

  const std::shared_ptr<TcpAgent::Impl> owner_;
  const tcp::Strand strand_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // of the accepted sockets; set by Open
  common::Mutex mu_;                              // never held across a handler
  tcp::Acceptor acceptor_ GUARDED_BY(mu_);
  tcp::Timer retry_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace portlyn::net
