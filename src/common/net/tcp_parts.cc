/*
 * Reads the steady clock, recognises errors that mean "not ready yet", sets keep-alive options and
 * moves a socket between contexts.
 */
#include "common/net/tcp_parts.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace portlyn::net::tcp {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

void ApplyKeepAlive(int fd, const Options& o) {
  if (o.keepalive_time_ms == 0) return;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // The option counts whole seconds, so milliseconds round up: 1500 gives (1500 + 999) / 1000 = 2.
  int idle = static_cast<int>(std::max<std::uint32_t>(1, (o.keepalive_time_ms + 999) / 1000));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  if (o.keepalive_interval_ms != 0) {
    int intvl =
        static_cast<int>(std::max<std::uint32_t>(1, (o.keepalive_interval_ms + 999) / 1000));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  }
}

Socket ToLane(Socket socket, asio::io_context& lane, const asio::ip::tcp& protocol) {
  if (&lane == &socket.get_executor().get_inner_executor().context()) return socket;
  Socket moved(asio::make_strand(lane));
  asio::error_code ec;
  const int fd = socket.release(ec);
  if (ec) return moved;
  moved.assign(protocol, fd, ec);
  // After release no socket object owns fd, so a failed assign must close it here or the
  // descriptor leaks; the caller then gets a socket that is not open.
  if (ec) ::close(fd);
  return moved;
}

}  // namespace portlyn::net::tcp
