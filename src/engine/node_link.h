// NodeLinkAgent: the client's one packed TCP agent for the node links (one link
// per started mapping), the encryption of every message after "auth", and the
// NodeHeartbeat of each connected link: one thread for every link, asleep until the
// next beat (or for good while no link beats). Owned by the EngineLifecycle; the
// events run on the agent's worker threads. Stop and Start from any thread other
// than the agent's own handlers; everything else any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/crypto.h"
#include "common/net/tcp_agent.h"
#include "common/thread_annotations.h"

namespace portlyn::engine {

// The heartbeat message, sent as it stands (then encrypted) once a second.
inline constexpr std::string_view kNodeHeartbeat = R"({"type":"heart"})";

class NodeLinkAgent {
 public:
  struct Events {
    std::function<void(net::ConnId)> connected;
    // One decrypted message (wire bytes, GBK); packs that do not decrypt are dropped.
    std::function<void(net::ConnId, std::string message)> message;
    std::function<void(net::ConnId, net::Op op, int error)> closed;
  };

  // key: the NodeLinkKey. shutdown: the client's ShutdownFlag, ends the heartbeats.
  NodeLinkAgent(std::string key, Events events, const std::atomic<bool>& shutdown,
                std::chrono::milliseconds heartbeat_tick = std::chrono::milliseconds(1000));
  ~NodeLinkAgent();  // Stop
  NodeLinkAgent(const NodeLinkAgent&) = delete;
  NodeLinkAgent& operator=(const NodeLinkAgent&) = delete;

  // The cipher's outer round constant (the service's setting, read after the agent
  // is made); before Start.
  void SetRoundConstant(std::uint32_t value) { round_constant_ = value; }
  bool Start();
  // Closes every link (their close events run before it returns) and joins the
  // heartbeat thread. The agent can be started again.
  void Stop();
  bool IsStarted() const;

  // Asynchronous: the id at once (0 when the connect cannot even start).
  net::ConnId Connect(std::string_view host, std::uint16_t port);
  // One pack as it stands (the plain "auth").
  bool SendPlain(net::ConnId id, std::string_view bytes);
  // NodeSend: the text's bytes encrypted with the NodeLinkKey as one pack.
  bool Send(net::ConnId id, std::string_view wire_text);
  bool Disconnect(net::ConnId id);
  bool IsConnected(net::ConnId id) const;
  std::size_t ConnectionCount() const;
  std::vector<net::ConnId> ConnectionIds() const;

  // The NodeHeartbeat of a link: one beat now, then one a tick until the link is
  // gone, the agent stops or the ShutdownFlag is set.
  void StartHeartbeat(net::ConnId id);
  // Links that beat.
  std::size_t HeartbeatCount();

 private:
  // The heartbeat thread: sends every link's beat once a tick.
  void HeartbeatLoop();

  const std::string key_;
  std::atomic<std::uint32_t> round_constant_{common::kOuterRoundConstant};
  const Events events_;
  const std::atomic<bool>& shutdown_;
  const std::chrono::milliseconds tick_;
  net::TcpAgent agent_;

  common::Mutex mutex_;  // guards the links that beat and the stop flag
  common::CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::unordered_set<net::ConnId> beating_ GUARDED_BY(mutex_);
  common::Mutex thread_mutex_;
  std::thread heartbeat_ GUARDED_BY(thread_mutex_);  // from Start to Stop
};

}  // namespace portlyn::engine
