// The Asio types and small helpers the parts of the TCP agent share (connection,
// listener, connection table, the agent itself). Internal to the socket kit; plain
// functions, any thread.
#pragma once

#include <asio/basic_socket_acceptor.hpp>
#include <asio/basic_stream_socket.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>

#include "common/net/socket_types.h"

namespace portlyn::net::tcp {

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Strand>;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Strand>;

// Milliseconds of the steady clock.
std::int64_t NowMs();
bool WouldBlock(const asio::error_code& ec);
// TCP keep-alive as the options set it (nothing when its time is 0).
void ApplyKeepAlive(int fd, const Options& o);
// The socket, now waiting on lane (closed if the move fails).
Socket ToLane(Socket socket, asio::io_context& lane, const asio::ip::tcp& protocol);

}  // namespace portlyn::net::tcp
