#include "engine/node_link.h"

#include "common/crypto.h"
#include "common/thread_annotations.h"

namespace portlyn::engine {
namespace {

net::Options AgentOptions() {
  net::Options options;
  options.keepalive_time_ms = 0;
  options.keepalive_interval_ms = 0;
  return options;
}

}  // namespace

NodeLinkAgent::NodeLinkAgent(std::string key, Events events, const std::atomic<bool>& shutdown,
                             std::chrono::milliseconds heartbeat_tick)
    : key_(std::move(key)),
      events_(std::move(events)),
      shutdown_(shutdown),
      tick_(heartbeat_tick),
      agent_(true, AgentOptions(),
             net::Handlers{[this](net::ConnId id) {
                             if (events_.connected) events_.connected(id);
                           },
                           [this](net::ConnId id, const std::uint8_t* data, std::size_t len) {
                             std::string text = common::TwoLayerCipher::Decrypt(
                                 std::string_view(reinterpret_cast<const char*>(data), len), key_,
                                 round_constant_);
                             if (!text.empty() && events_.message)
                               events_.message(id, std::move(text));
                           },
                           [this](net::ConnId id, net::Op op, int error) {
                             if (events_.closed) events_.closed(id, op, error);
                             wake_.notify_all();  // its heartbeat ends at once
                           }}) {}

NodeLinkAgent::~NodeLinkAgent() { Stop(); }

bool NodeLinkAgent::Start() {
  PORTLYN_CHECK_THREAD(!agent_.IsWorkerThread());
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  return agent_.Start();
}

void NodeLinkAgent::Stop() {
  // From a handler the agent could not wait for its own workers, nor this for the
  // heartbeats.
  PORTLYN_CHECK_THREAD(!agent_.IsWorkerThread());
  agent_.Stop();
  std::list<Heartbeat> joining;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    joining.swap(heartbeats_);
  }
  wake_.notify_all();
  for (Heartbeat& h : joining) {
    if (h.thread.joinable()) h.thread.join();
  }
}

bool NodeLinkAgent::IsStarted() const { return agent_.IsStarted(); }

net::ConnId NodeLinkAgent::Connect(std::string_view host, std::uint16_t port) {
  return agent_.Connect(host, port, 0, "0.0.0.0");
}

bool NodeLinkAgent::SendPlain(net::ConnId id, std::string_view bytes) {
  return agent_.Send(id, bytes);
}

bool NodeLinkAgent::Send(net::ConnId id, std::string_view wire_text) {
  const std::string sealed = common::TwoLayerCipher::Encrypt(wire_text, key_, round_constant_);
  if (sealed.empty()) return false;
  return agent_.Send(id, sealed);
}

bool NodeLinkAgent::Disconnect(net::ConnId id) { return agent_.Disconnect(id, true); }

bool NodeLinkAgent::IsConnected(net::ConnId id) const { return agent_.IsConnected(id); }

std::size_t NodeLinkAgent::ConnectionCount() const { return agent_.ConnectionCount(); }

std::vector<net::ConnId> NodeLinkAgent::ConnectionIds() const { return agent_.AllConnectionIds(); }

void NodeLinkAgent::StartHeartbeat(net::ConnId id) {
  std::lock_guard lock(mutex_);
  ReapLocked();
  if (stopping_) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, id, done] {
      HeartbeatLoop(id);
      done->store(true);
    });
    heartbeats_.push_back(Heartbeat{std::move(thread), done});
  } catch (const std::system_error&) {
    // Without a thread the link has no heartbeat; the node closes it in time.
  }
}

std::size_t NodeLinkAgent::HeartbeatCount() {
  std::lock_guard lock(mutex_);
  ReapLocked();
  return heartbeats_.size();
}

void NodeLinkAgent::ReapLocked() {
  for (auto it = heartbeats_.begin(); it != heartbeats_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = heartbeats_.erase(it);
    } else {
      ++it;
    }
  }
}

void NodeLinkAgent::HeartbeatLoop(net::ConnId id) {
  std::unique_lock lock(mutex_);
  while (!stopping_ && !shutdown_.load() && agent_.IsConnected(id)) {
    lock.unlock();
    if (agent_.IsStarted()) Send(id, kNodeHeartbeat);
    lock.lock();
    wake_.wait_for(lock, tick_,
                   [&] { return stopping_ || shutdown_.load() || !agent_.IsConnected(id); });
  }
}

}  // namespace portlyn::engine
