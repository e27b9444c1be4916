/*
 * Carries the node links over one TCP agent and keeps them beating. Outgoing text is encrypted in
 * Send and goes to the agent; incoming packs are decrypted in the agent's handler and passed on to
 * the owner's events. StartHeartbeat puts a link in beating_, from which the heartbeat thread
 * takes its ids each tick and the close handler removes them, all under mutex_. A second mutex
 * guards just the thread handle, so Stop can join without holding what the loop needs.
 */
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

// The handlers use members declared after agent_, such as mutex_ and beating_, so they may run
// only once construction is complete; the agent is started in Start, not here.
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
                             // An empty result counts as a pack that did not decrypt.
                             std::string text = common::TwoLayerCipher::Decrypt(
                                 std::string_view(reinterpret_cast<const char*>(data), len), key_,
                                 round_constant_);
                             if (!text.empty() && events_.message)
                               events_.message(id, std::move(text));
                           },
                           [this](net::ConnId id, net::Op op, int error) {
                             // Called before mutex_ is taken, so the owner's event may use the
                             // heartbeat methods without locking itself out.
                             if (events_.closed) events_.closed(id, op, error);
                             common::MutexLock lock(mutex_);
                             beating_.erase(id);  // its heartbeat ends at once
                           }}) {}

NodeLinkAgent::~NodeLinkAgent() { Stop(); }

bool NodeLinkAgent::Start() {
  PORTLYN_CHECK_THREAD(!agent_.IsWorkerThread());
  {
    // Cleared before the thread is made, or HeartbeatLoop would return at once on a restart.
    common::MutexLock lock(mutex_);
    stopping_ = false;
  }
  if (!agent_.Start()) return false;
  common::MutexLock lock(thread_mutex_);
  if (!heartbeat_.joinable()) {
    try {
      heartbeat_ = std::thread([this] { HeartbeatLoop(); });
    } catch (const std::system_error&) {
      // Without the thread the links have no heartbeat; the node closes them in time.
    }
  }
  return true;
}

void NodeLinkAgent::Stop() {
  // From a handler the agent could not wait for its own workers, nor this for the
  // heartbeats.
  PORTLYN_CHECK_THREAD(!agent_.IsWorkerThread());
  agent_.Stop();
  {
    // From here StartHeartbeat refuses new links, so the set stays empty until the next Start.
    common::MutexLock lock(mutex_);
    stopping_ = true;
    beating_.clear();
  }
  wake_.NotifyAll();
  // Stops may come from two threads at once (the way out and a logout): the thread is
  // taken by one of them and joined once.
  std::thread heartbeat;
  {
    common::MutexLock lock(thread_mutex_);
    heartbeat = std::move(heartbeat_);
  }
  if (heartbeat.joinable()) heartbeat.join();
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
  {
    common::MutexLock lock(mutex_);
    if (stopping_ || shutdown_.load()) return;
    // A set, so starting the same link twice sends one extra beat now but does not double its
    // rate.
    beating_.insert(id);
  }
  wake_.NotifyAll();  // the thread sleeps for good while no link beats
  if (agent_.IsStarted()) Send(id, kNodeHeartbeat);
}

std::size_t NodeLinkAgent::HeartbeatCount() {
  common::MutexLock lock(mutex_);
  return beating_.size();
}

void NodeLinkAgent::HeartbeatLoop() {
  auto next = std::chrono::steady_clock::now() + tick_;
  for (;;) {
    std::vector<net::ConnId> ids;
    {
      common::MutexLock lock(mutex_);
      for (;;) {
        if (stopping_) return;
        if (beating_.empty() || shutdown_.load()) {
          // Asleep for good while no link beats.
          wake_.Wait(mutex_);
          // Counts a full tick from the wake-up. With a tick of 1000 ms and a beat due at 5000, a
          // first link at 7300 moves it to 8300 instead of firing for the time slept.
          next = std::chrono::steady_clock::now() + tick_;
          continue;
        }
        if (std::chrono::steady_clock::now() >= next) break;
        wake_.WaitUntil(mutex_, next);
      }
      // Steps from the planned time, not from now, so time spent sending does not add up: 8300 is
      // followed by 9300.
      next += tick_;
      // Copied so that sending runs without mutex_, which the close handler also needs.
      ids.assign(beating_.begin(), beating_.end());
    }
    std::vector<net::ConnId> gone;
    for (net::ConnId id : ids) {
      // Catches a link that closed before StartHeartbeat added it, whose close event will not come
      // again.
      if (!agent_.IsConnected(id)) {
        gone.push_back(id);
      } else if (agent_.IsStarted()) {
        Send(id, kNodeHeartbeat);
      }
    }
    common::MutexLock lock(mutex_);
    for (net::ConnId id : gone) beating_.erase(id);
  }
}

}  // namespace portlyn::engine
