/*
 * Takes a link from connection to close. OnConnected stores a record and puts it through the
 * census and the handshake gate; the first bytes go to HandleAuth, which hands the sealed key to
 * the opener, and FinishAuth keeps the opened key and sends the welcome. From then on OnReceive
 * decrypts packs and posts their text to the job thread. mutex_ guards the table of records, while
 * atomic flags in each record settle which thread closes it or gives back its gate place. SetPause
 * stops reading while a key is opened, answers pile up or the job queue is full.
 */
#include "server/sealed_link_server.h"

#include "common/crypto.h"
#include "common/json_doc.h"
#include "server/text_util.h"

namespace portlyn::server {

namespace {

// A link that has not completed its handshake by then is closed.
constexpr std::int64_t kHandshakeTimeoutMs = 10000;
constexpr std::int64_t kThrottleMs = 1000;

std::string_view ArrivalWhy(LinkCensus::Reason reason) {
  switch (reason) {
    case LinkCensus::Reason::kIdlePerAddress:
      return "too many links of its address not logged in";
    case LinkCensus::Reason::kIdleTotal:
      return "the table of links not logged in is full";
    case LinkCensus::Reason::kDescriptors:
      return "the connection table is full";
    default:
      return "";
  }
}

}  // namespace

void ApplyLimits(const ServiceLimits& l, std::shared_ptr<DescriptorBudget> descriptors,
                 SealedLinkServer::Settings* s) {
  s->slow_handshake_ms = l.slow_handshake_ms;
  // Filled by position, so this order has to match the order of the fields in LinkCensus::Limits.
  s->census = {l.idle_links_per_address, l.idle_links_total, l.links_per_address,
               l.links_per_account};
  s->descriptors = std::move(descriptors);
  s->openings_per_second = l.openings_per_second;
  s->openings_burst = l.openings_burst;
  s->idle_link_messages = l.idle_link_messages;
  s->idle_link_message_bytes = static_cast<std::size_t>(l.idle_link_message_bytes);
  s->link_messages = l.link_messages;
  s->job_queue_bytes = l.job_queue_bytes;
  s->link_queue_high = l.link_queue_high;
  s->link_queue_low = l.link_queue_low;
  s->link_queue_bound = l.link_queue_bound;
}

SealedLinkServer::SealedLinkServer(Settings settings, Hooks hooks, std::string private_pem,
                                   JobThread& jobs, Logger& log)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      jobs_(jobs),
      log_(log),
      opener_(std::make_unique<SealOpener>(std::move(private_pem), settings_.max_waiting_openings)),
      gate_(settings_.handshakes_per_address, settings_.slow_handshake_ms),
      census_(settings_.census, settings_.descriptors),
      openings_(settings_.openings_per_second, settings_.openings_burst),
      throttled_(log, kThrottleMs) {
  net::Options options;
  options.threads = settings_.threads;
  options.pool = settings_.pool;
  // The census and the descriptor budget bound the links; the kit's own cap would
  // refuse without a word.
  options.max_connections = SIZE_MAX / 2;
  net::Handlers handlers;
  handlers.on_connected = [this](net::ConnId id) { OnConnected(id); };
  handlers.on_receive = [this](net::ConnId id, const std::uint8_t* data, std::size_t len) {
    OnReceive(id, data, len);
  };
  handlers.on_close = [this](net::ConnId id, net::Op op, int error) { OnClose(id, op, error); };
  // The agent comes last because its handlers reach into the members set up above; it is not
  // started here.
  agent_ = std::make_unique<net::TcpAgent>(true, options, std::move(handlers));
}

SealedLinkServer::~SealedLinkServer() { Stop(); }

void SealedLinkServer::Stop() {
  // The opener goes first, so that the agent and the job thread are still there for an opening
  // that ends meanwhile. The agent goes last, and its closes still run OnClose on the records.
  opener_->Stop();
  jobs_.Stop();
  agent_->Stop();
}

SealedLinkPtr SealedLinkServer::Find(net::ConnId id) {
  common::MutexLock lock(mutex_);
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : it->second;
}

std::vector<SealedLinkPtr> SealedLinkServer::All() {
  common::MutexLock lock(mutex_);
  std::vector<SealedLinkPtr> all;
  all.reserve(links_.size());
  for (auto& [id, link] : links_) all.push_back(link);
  return all;
}

bool SealedLinkServer::SendSealed(const SealedLink& link, std::string_view wire) {
  if (link.closed) return false;
  if (!agent_->Send(link.id,
                    common::TwoLayerCipher::Encrypt(wire, link.key, settings_.round_constant))) {
    return false;
  }
  // A peer that asks and never reads would have the service keep its answers: past
  // the high mark it is not read until its queue drains to the low one, past the
  // bound it is dropped.
  const std::size_t queued = agent_->PendingSendBytes(link.id);
  // The pack is already with the agent at this point, so false here means that the link was
  // dropped, not that nothing was queued. Drop needs the shared record, hence the lookup by id.
  if (queued > settings_.link_queue_bound) {
    if (SealedLinkPtr held = Find(link.id)) Drop(held, "its answers are not being read");
    return false;
  }
  if (queued > settings_.link_queue_high) OnHighWater(link.id);
  return true;
}

void SealedLinkServer::Drop(const SealedLinkPtr& link, std::string_view why) {
  // Of several threads closing one link, the one that turns the flag logs and disconnects; the
  // others return. The record stays in links_ until OnClose removes it.
  if (link->closed.exchange(true)) return;
  log_.Write(settings_.texts.area, "closing " + std::string(settings_.texts.link) + " " +
                                       std::to_string(link->id) + " (" + link->ip +
                                       "): " + std::string(why));
  agent_->Disconnect(link->id, true);
}

void SealedLinkServer::Refuse(const SealedLinkPtr& link, std::string_view kind,
                              std::string_view why) {
  if (link->closed.exchange(true)) return;
  throttled_.Write(settings_.texts.area, kind,
                   "refused " + std::string(settings_.texts.link) + " " + std::to_string(link->id) +
                       " (" + link->ip + "): " + std::string(why),
                   NowSteadyMs());
  agent_->Disconnect(link->id, true);
}

// For ids named by the census or the gate, whose record may have left links_ by now; such a
// connection is disconnected without a log line.
void SealedLinkServer::DropById(net::ConnId id, std::string_view kind, std::string_view why) {
  if (SealedLinkPtr link = Find(id)) {
    Refuse(link, kind, why);
  } else {
    agent_->Disconnect(id, true);
  }
}

void SealedLinkServer::Close(const SealedLinkPtr& link) {
  if (!link->closed.exchange(true)) agent_->Disconnect(link->id, false);
}

void SealedLinkServer::SweepSilent(std::int64_t now) {
  std::vector<SealedLinkPtr> silent;
  {
    common::MutexLock lock(mutex_);
    for (auto& [id, link] : links_) {
      // With the default of 30000 ms, a link last seen at 70000 survives a sweep at 100000 and is
      // dropped at 100001. The handshake is timed from connected_ms, which does not move, so
      // sending bytes does not prolong it.
      if (now - link->last_seen_ms.load() > settings_.heartbeat_timeout_ms ||
          (!link->authed && now - link->connected_ms > kHandshakeTimeoutMs)) {
        silent.push_back(link);
      }
    }
  }
  // Dropped after the lock is released, because OnClose takes mutex_ too.
  for (auto& link : silent) Drop(link, "silent for too long");
  for (net::ConnId id : census_.IdleSince(now - settings_.idle_deadline_ms)) {
    DropById(id, "idle deadline", "idle for too long without logging in");
  }
}

LinkCensus::Admission SealedLinkServer::Admit(const SealedLinkPtr& link,
                                              const std::string& account) {
  LinkCensus::Admission result = census_.Admit(link->id, account);
  // The flag follows the census: it is set on kOk alone, so a refused link keeps the tighter idle
  // limits in OnReceive.
  if (result == LinkCensus::Admission::kOk) link->admitted = true;
  return result;
}

void SealedLinkServer::LetGo(const SealedLinkPtr& link) {
  // A second call, or one for a link that was not admitted, ends here, so the census is told once
  // per admission.
  if (!link->admitted.exchange(false)) return;
  census_.LetGo(link->id, NowSteadyMs());
}

void SealedLinkServer::SetPause(SealedLink& link, unsigned reason, bool on) {
  common::MutexLock lock(link.pause_mutex);
  const unsigned before = link.pause_reasons;
  link.pause_reasons = on ? before | reason : before & ~reason;
  // The agent hears of a change just when the set of reasons turns empty or stops being empty.
  // With opening (1) and backlog (2) both set the value is 3; clearing 1 leaves 2 and reading
  // stays paused, clearing 2 as well resumes it. The call is made under the lock so that pauses
  // and resumes reach the agent in the order in which the bits changed.
  if ((before == 0) != (link.pause_reasons == 0)) {
    agent_->PauseReceive(link.id, link.pause_reasons != 0);
  }
}

void SealedLinkServer::OnHighWater(net::ConnId id) {
  SealedLinkPtr link = Find(id);
  if (link == nullptr) return;
  {
    common::MutexLock lock(link->pause_mutex);
    if ((link->pause_reasons & kPauseBacklog) != 0) return;  // a drain is watched already
  }
  SetPause(*link, kPauseBacklog, true);
  // Keeps the id instead of the record, so a waiting callback does not hold a closed link in
  // memory; if the link is gone, it does nothing.
  auto resume = [this, id] {
    if (SealedLinkPtr held = Find(id)) SetPause(*held, kPauseBacklog, false);
  };
  // When the agent takes no watch, no callback will come, so the pause is lifted at once;
  // otherwise the link would stay unread.
  if (!agent_->WhenDrained(id, settings_.link_queue_low, resume)) resume();
}

void SealedLinkServer::ResumeJobWaiters() {
  std::vector<SealedLinkPtr> waiters;
  {
    common::MutexLock lock(mutex_);
    // The list is emptied in one step and worked through without the lock. A link listed twice
    // does no harm, as clearing a cleared reason changes nothing.
    waiters.swap(job_waiters_);
  }
  for (auto& link : waiters) SetPause(*link, kPauseJobs, false);
}

void SealedLinkServer::OnConnected(net::ConnId id) {
  SealedLinkPtr link = hooks_.make_link();
  link->id = id;
  const std::int64_t now = NowSteadyMs();
  link->last_seen_ms = now;
  link->connected_ms = now;
  std::string address;
  std::uint16_t port = 0;
  agent_->RemoteAddress(id, &address, &port);
  link->ip = NormaliseAddress(std::move(address));
  {
    common::MutexLock lock(mutex_);
    // Stored before the census and the gate are asked, since OnClose finds the link here and
    // returns early, without giving back its places, when there is no record.
    links_[id] = link;
  }
  const LinkCensus::Arrival arrival = census_.Arrive(id, link->ip, now);
  // The census answers with the id that has to go: the newcomer's own id refuses it, another id is
  // an older link that makes room, and 0 means that there is room.
  if (arrival.evict == id) {
    Refuse(link, "full", ArrivalWhy(arrival.reason));
    return;
  }
  if (arrival.evict != 0) {
    DropById(arrival.evict, "evicted",
             "closed for a newcomer: " + std::string(ArrivalWhy(arrival.reason)));
  }
  const HandshakeGate::Entry entry = gate_.Enter(link->ip, id, now);
  if (!entry.admitted) {
    Refuse(
        link, "handshakes",
        "too many " + std::string(settings_.texts.links) + " of this address in their handshake");
    return;
  }
  // Set once the gate has counted the link. Whoever turns it back to false calls gate_.Leave, so
  // the place is given back once, whether by the handshake or by the close.
  link->gated = true;
  if (entry.evict != 0) {
    DropById(entry.evict, "slow handshake",
             "closed for a newcomer: its handshake is slow and its address has many");
  }
  if (settings_.log_connections) {
    throttled_.Write(settings_.texts.area, "connected",
                     std::string(settings_.texts.link) + " " + std::to_string(id) + " from " +
                         link->ip + ":" + std::to_string(port),
                     now);
  }
}

void SealedLinkServer::OnReceive(net::ConnId id, const std::uint8_t* data, std::size_t len) {
  SealedLinkPtr link = Find(id);
  if (!link || link->closed) return;
  // Any bytes count as a sign of life, even before they are decrypted, so a busy link needs no
  // heartbeat to outlast the sweep.
  link->last_seen_ms = NowSteadyMs();
  std::string_view bytes(reinterpret_cast<const char*>(data), len);
  if (!link->authed) {
    HandleAuth(link, bytes);
    return;
  }
  const bool plain_heartbeat = settings_.heartbeat == Heartbeat::kPlain;
  if (plain_heartbeat) {
    if (bytes == kHeartbeatText) return;
    // An encrypted pack may begin with '{' by chance, so the first byte alone proves nothing: text
    // that parses as JSON is taken as plain, anything else goes on to decryption.
    if (!bytes.empty() && bytes.front() == '{') {
      common::JsonDoc plain;
      if (plain.ParseWire(bytes)) {
        if (plain.GetText("type") == "heart") return;
        Drop(link, "an unencrypted message after the handshake");
        return;
      }
    }
  }
  // Read once, so that one message is held to one set of limits even if the role admits the link
  // or lets it go meanwhile.
  const bool admitted = link->admitted;
  if (!admitted && len > settings_.idle_link_message_bytes) {
    Drop(link, "a message too large for a " + std::string(settings_.texts.link) +
                   " that has not logged in");
    return;
  }
  std::string text = common::TwoLayerCipher::Decrypt(bytes, link->key, settings_.round_constant);
  // An empty text stands for a failed decryption, so a pack with nothing in it is treated the same
  // way.
  if (text.empty()) {
    Drop(link, "a pack that does not decrypt with the " + std::string(settings_.texts.key));
    return;
  }
  // Sealed heartbeats end here, before they are counted, and take no place in the job queue.
  if (!plain_heartbeat && text == kHeartbeatText) return;
  const int allowed = admitted ? settings_.link_messages : settings_.idle_link_messages;
  // fetch_add returns the count before this message. With a limit of 4, the counts 0 to 3 pass and
  // a fifth waiting message closes the link.
  if (link->queued.fetch_add(1) >= allowed) {
    Drop(link, "too many " + std::string(settings_.texts.messages) + " waiting");
    return;
  }
  // Taken now because text is moved into the job, and the same number has to be subtracted later.
  const std::size_t size = text.size();
  if (job_bytes_.fetch_add(size) + size > settings_.job_queue_bytes) {
    if (!admitted) {
      // This message will not be posted, so its bytes are given back here instead of by the job.
      job_bytes_.fetch_sub(size);
      Refuse(link, "job queue", "the service is busy");
      return;
    }
    // Taken, but nothing more is read from this link until the queue drains.
    {
      common::MutexLock lock(mutex_);
      job_waiters_.push_back(link);
    }
    SetPause(*link, kPauseJobs, true);
  }
  // The job holds the record, so it outlives a close in the meantime; the role can therefore be
  // handed a message of a link that is already closed.
  const bool posted = jobs_.Post([this, link, size, text = std::move(text)] {
    link->queued.fetch_sub(1);
    const std::size_t left = job_bytes_.fetch_sub(size) - size;
    hooks_.message(link, text);
    // Waiters resume below half the limit, not just under it, so reading does not stop and start
    // with each message: with 64 MiB allowed, they wait until less than 32 MiB is left.
    if (left < settings_.job_queue_bytes / 2) {
      bool waiting;
      {
        common::MutexLock lock(mutex_);
        waiting = !job_waiters_.empty();
      }
      if (waiting) ResumeJobWaiters();
    }
  });
  if (!posted) job_bytes_.fetch_sub(size);
}

void SealedLinkServer::HandleAuth(const SealedLinkPtr& link, std::string_view bytes) {
  // The gate holds connections that are slow to speak; this one spoke.
  if (link->gated.exchange(false)) gate_.Leave(link->ip, link->id);
  common::JsonDoc doc;
  // The size is compared first, so an oversized message is not parsed at all.
  if (bytes.size() > settings_.idle_link_message_bytes || !doc.ParseWire(bytes) ||
      doc.GetText("type") != "auth") {
    Drop(link, "the first message is not a handshake");
    return;
  }
  std::string sealed = doc.GetText("ckey");
  // A sealed key longer than the longest key costs nothing but this comparison.
  if (sealed.size() > opener_->MaxSealedText(settings_.max_key)) {
    // Key faults go to the role's hook, which decides how to answer and close; this layer does not
    // close the link itself.
    hooks_.refuse(link, KeyFault::kTooLong);
    return;
  }
  // The address pays for an opening only after the cheap checks above, and before the opener
  // spends any work on it.
  if (!openings_.Take(link->ip, NowSteadyMs())) {
    Refuse(link, "opening rate", "too many handshakes of this address");
    return;
  }
  // Nothing more is read from the link until its key is known.
  SetPause(*link, kPauseOpening, true);
  // The displaced callback holds the link weakly and does nothing if the record is gone; done
  // holds it firmly, since FinishAuth has to write the key into it.
  std::weak_ptr<SealedLink> weak = link;
  const SealOpener::Outcome outcome = opener_->Submit(
      link->ip, std::move(sealed),
      [this, link](std::string key) { FinishAuth(link, std::move(key)); },
      [this, weak] {
        if (SealedLinkPtr held = weak.lock()) {
          Refuse(held, "displaced", "its handshake gave way to another address's");
        }
      });
  if (outcome == SealOpener::Outcome::kReplayed) {
    hooks_.refuse(link, KeyFault::kReplayed);
  } else if (outcome == SealOpener::Outcome::kBusy) {
    Refuse(link, "handshakes waiting", "too many handshakes waiting");
  }
}

void SealedLinkServer::FinishAuth(const SealedLinkPtr& link, std::string key) {
  // The link may have closed while its key waited to be opened.
  if (link->closed) return;
  // A sealed text that does not open arrives as an empty key and fails the lower bound, so it
  // needs no test of its own.
  if (key.size() < settings_.min_key || key.size() > settings_.max_key) {
    hooks_.refuse(link, KeyFault::kDoesNotOpen);
    return;
  }
  link->key = std::move(key);
  // Must come after the key is written: OnReceive reads the key without a lock once it sees this
  // flag.
  link->authed = true;
  if (link->gated.exchange(false)) gate_.Leave(link->ip, link->id);
  // Sent while reading is still paused, so the welcome is queued before any message of the peer is
  // taken up.
  SendSealed(*link, settings_.welcome);
  SetPause(*link, kPauseOpening, false);
}

void SealedLinkServer::OnClose(net::ConnId id, net::Op op, int error) {
  SealedLinkPtr link;
  {
    common::MutexLock lock(mutex_);
    auto it = links_.find(id);
    if (it == links_.end()) return;
    link = it->second;
    // Removing the record first makes a repeated close of the same id return above, so the census,
    // the gate and the role hear of it once.
    links_.erase(it);
  }
  // Others may still hold the record; with the flag set, their SendSealed, Drop and Close calls do
  // nothing.
  link->closed = true;
  census_.Leave(id);
  if (link->gated.exchange(false)) gate_.Leave(link->ip, id);
  hooks_.closed(link, op, error);
}

}  // namespace portlyn::server
