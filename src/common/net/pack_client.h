// PackClient: one outgoing pack connection (the control channel) on a TcpAgent of
// its own. Any thread; Stop from a handler only starts the close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/net/socket_types.h"
#include "common/net/tcp_agent.h"

namespace portlyn::net {

// One outgoing pack connection (the control channel).
class PackClient {
 public:
  enum class State { kStarting, kStarted, kStopping, kStopped };
  PackClient(Options options, Handlers handlers);
  ~PackClient();
  PackClient(const PackClient&) = delete;
  PackClient& operator=(const PackClient&) = delete;

  // Connects in the background; on_connected or on_close follows. False (with
  // LastErrorDesc set) when the client is not stopped or the connect cannot start.
  // After a close the client is stopped and may be started again, also from its
  // on_close handler.
  bool Start(std::string_view host, std::uint16_t port, std::string_view bind_address = "0.0.0.0",
             std::uint16_t local_port = 0);
  bool Send(const void* data, std::size_t len);
  bool Send(std::string_view bytes) { return Send(bytes.data(), bytes.size()); }
  // Closes the connection; from another thread it returns after on_close has run,
  // from a handler it returns at once (as TcpAgent::Stop).
  void Stop();
  State GetState() const;
  ConnId connection_id() const;
  // Bytes queued on the connection and not yet written (framing included); 0 when
  // there is no connection.
  std::size_t PendingSendBytes() const;
  std::string LastErrorDesc() const;
  int LastErrorCode() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // state the handlers update; outlives agent_
  TcpAgent agent_;
};

}  // namespace portlyn::net
