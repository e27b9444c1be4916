// SealedLinkServer: the sealed-link layer both roles of the service speak on
// their pack port (the control port and the node-link port). A link opens with a
// plain "auth" carrying a key sealed with the service's public key; the key is
// opened off the socket threads, after which every pack is encrypted with it. The
// layer keeps the link records, bounds handshakes per address and messages waiting
// per link, closes silent links, and hands each decrypted message to the role on
// the role's job thread; the role keeps only its protocol.
// Threads: socket events on the agent's workers, key openings on the opener's
// thread, messages on the job thread. Public methods: any thread (Stop from the
// owner's).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/net/tcp_agent.h"
#include "common/thread_annotations.h"
#include "server/config.h"
#include "server/descriptor_budget.h"
#include "server/handshake_gate.h"
#include "server/job_thread.h"
#include "server/keyed_rate.h"
#include "server/link_census.h"
#include "server/log.h"
#include "server/seal_opener.h"
#include "server/throttled_log.h"

namespace portlyn::server {

// The heartbeat as it travels (plain on the control port, sealed on node links).
inline constexpr std::string_view kHeartbeatText = R"({"type":"heart"})";

// One sealed link. A role keeps its own state in a record derived from this one.
struct SealedLink {
  virtual ~SealedLink() = default;
  net::ConnId id = 0;
  std::string ip;  // normalised remote address
  std::int64_t connected_ms = 0;
  std::atomic<std::int64_t> last_seen_ms{0};
  std::atomic<bool> authed{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> gated{false};     // counted by the handshake gate
  std::atomic<bool> admitted{false};  // logged in (control) or started (node link)
  std::atomic<int> queued{0};         // messages waiting for the job thread
  std::string key;                    // written once before authed turns true

  // Why reading is paused (SealedLinkServer's kPause... bits).
  common::Mutex pause_mutex;
  unsigned pause_reasons GUARDED_BY(pause_mutex) = 0;
};
using SealedLinkPtr = std::shared_ptr<SealedLink>;

class SealedLinkServer {
 public:
  // Words of the log lines, so that each role's lines read as its own.
  struct Texts {
    std::string_view area;      // "control"
    std::string_view link;      // "connection"
    std::string_view links;     // "connections"
    std::string_view key;       // "channel key"
    std::string_view messages;  // "requests"
  };
  enum class Heartbeat {
    kPlain,   // plain after the handshake too; any other plain message is refused
    kSealed,  // encrypted like every other message
  };
  struct Settings {
    Texts texts;
    int threads = 2;
    net::IoPool* pool = nullptr;  // the process's pool, instead of threads of its own
    std::size_t min_key = 16;
    std::size_t max_key = 256;
    std::size_t max_waiting_openings = 64;  // a further handshake is closed
    int handshakes_per_address = 32;
    std::int64_t slow_handshake_ms = HandshakeGate::kDefaultSlowMs;
    std::int64_t heartbeat_timeout_ms = 30000;
    // Idle links (not admitted by the role): caps and deadline.
    LinkCensus::Limits census;
    std::int64_t idle_deadline_ms = 10 * 60 * 1000;
    std::shared_ptr<DescriptorBudget> descriptors;  // shared by the process's ports
    double openings_per_second = 20;
    double openings_burst = 40;
    int idle_link_messages = 4;
    std::size_t idle_link_message_bytes = 16 << 10;
    int link_messages = 256;
    std::size_t job_queue_bytes = std::size_t{64} << 20;
    std::size_t link_queue_high = 256 << 10;
    std::size_t link_queue_low = 64 << 10;
    std::size_t link_queue_bound = std::size_t{4} << 20;
    std::uint32_t round_constant = 0;
    Heartbeat heartbeat = Heartbeat::kSealed;
    bool log_connections = false;
    std::string welcome;  // wire text sent sealed once the key opened
  };
  enum class KeyFault { kTooLong, kDoesNotOpen, kReplayed };
  struct Hooks {
    // A new record (kit thread).
    std::function<SealedLinkPtr()> make_link;
    // The handshake failed on its key (kit or opener thread); the link is open still.
    std::function<void(const SealedLinkPtr&, KeyFault)> refuse;
    // One decrypted message (job thread).
    std::function<void(const SealedLinkPtr&, const std::string& text)> message;
    // The link is gone from the layer (kit thread).
    std::function<void(const SealedLinkPtr&, net::Op op, int error)> closed;
  };

  SealedLinkServer(Settings settings, Hooks hooks, std::string private_pem, JobThread& jobs,
                   Logger& log);
  ~SealedLinkServer();
  SealedLinkServer(const SealedLinkServer&) = delete;
  SealedLinkServer& operator=(const SealedLinkServer&) = delete;

  // The pack agent of the port: the role starts it and listens.
  net::TcpAgent& agent() { return *agent_; }
  const net::TcpAgent& agent() const { return *agent_; }
  // Also opens the role's other sealed values (a node's visitor ids).
  SealOpener& opener() { return *opener_; }

  // Stops the openings, the role's job thread and the agent (whose closes empty the
  // layer).
  void Stop();

  SealedLinkPtr Find(net::ConnId id);
  std::vector<SealedLinkPtr> All();
  // Encrypts the wire text with the link's key and sends it; false once closed.
  bool SendSealed(const SealedLink& link, std::string_view wire);
  // Closes at once with a log line naming why (once per link).
  void Drop(const SealedLinkPtr& link, std::string_view why);
  // Closes at once with a log line of its kind, at most one a second per kind
  // (once per link): for what a crowd can make happen many times a second.
  void Refuse(const SealedLinkPtr& link, std::string_view kind, std::string_view why);
  // Closes after what is queued has been written, without a log line (once per link).
  void Close(const SealedLinkPtr& link);
  // Drops links silent for longer than the heartbeat allows, links still in their
  // handshake after its time and idle links past their deadline. Any thread.
  void SweepSilent(std::int64_t now_ms);

  // The role admits the link for an account (a login, a start) or lets it go back
  // to idle (a logout). Any thread.
  LinkCensus::Admission Admit(const SealedLinkPtr& link, const std::string& account);
  void LetGo(const SealedLinkPtr& link);
  std::size_t IdleCount() const { return census_.idle(); }
  std::size_t AdmittedCount() const { return census_.admitted(); }
  // Lines of refused connections and handshakes, at most one a second per kind.
  ThrottledLog& throttled_log() { return throttled_; }
  // Bytes of messages waiting for the job thread.
  std::size_t JobQueueBytes() const { return job_bytes_.load(); }

 private:
  void OnConnected(net::ConnId id);
  void OnReceive(net::ConnId id, const std::uint8_t* data, std::size_t len);
  void OnClose(net::ConnId id, net::Op op, int error);
  void HandleAuth(const SealedLinkPtr& link, std::string_view bytes);
  void FinishAuth(const SealedLinkPtr& link, std::string key);  // opener thread
  void DropById(net::ConnId id, std::string_view kind, std::string_view why);
  static constexpr unsigned kPauseOpening = 1;  // the key is being opened
  static constexpr unsigned kPauseBacklog = 2;  // too much queued towards the link
  static constexpr unsigned kPauseJobs = 4;     // the job queue is full
  void SetPause(SealedLink& link, unsigned reason, bool on);
  // The queue towards a link passed the high mark: reading pauses until it drains.
  void OnHighWater(net::ConnId id);
  void ResumeJobWaiters();

  const Settings settings_;
  const Hooks hooks_;
  JobThread& jobs_;
  Logger& log_;
  std::unique_ptr<SealOpener> opener_;
  HandshakeGate gate_;
  LinkCensus census_;
  KeyedRate openings_;
  ThrottledLog throttled_;
  std::atomic<std::size_t> job_bytes_{0};
  std::unique_ptr<net::TcpAgent> agent_;
  mutable common::Mutex mutex_;
  std::unordered_map<net::ConnId, SealedLinkPtr> links_ GUARDED_BY(mutex_);
  // Admitted links paused while the job queue is full.
  std::vector<SealedLinkPtr> job_waiters_ GUARDED_BY(mutex_);
};

// The settings both roles take alike from the service's limits; the idle deadline
// is the role's own.
void ApplyLimits(const ServiceLimits& limits, std::shared_ptr<DescriptorBudget> descriptors,
                 SealedLinkServer::Settings* settings);

}  // namespace portlyn::server
