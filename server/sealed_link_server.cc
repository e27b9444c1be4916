#include "server/sealed_link_server.h"

#include "common/crypto.h"
#include "common/json_doc.h"
#include "server/text_util.h"

namespace portlyn::server {

namespace {

constexpr int kMaxQueuedPerLink = 256;
// A link that has not completed its handshake by then is closed.
constexpr std::int64_t kHandshakeTimeoutMs = 10000;

}  // namespace

SealedLinkServer::SealedLinkServer(Settings settings, Hooks hooks, std::string private_pem,
                                   JobThread& jobs, Logger& log)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      jobs_(jobs),
      log_(log),
      opener_(std::make_unique<SealOpener>(std::move(private_pem), settings_.max_waiting_openings)),
      gate_(settings_.handshakes_per_address) {
  net::Options options;
  options.threads = settings_.threads;
  options.pool = settings_.pool;
  net::Handlers handlers;
  handlers.on_connected = [this](net::ConnId id) { OnConnected(id); };
  handlers.on_receive = [this](net::ConnId id, const std::uint8_t* data, std::size_t len) {
    OnReceive(id, data, len);
  };
  handlers.on_close = [this](net::ConnId id, net::Op op, int error) { OnClose(id, op, error); };
  // The process's I/O pool would be handed to the agent here.
  agent_ = std::make_unique<net::TcpAgent>(true, options, std::move(handlers));
}

SealedLinkServer::~SealedLinkServer() { Stop(); }

void SealedLinkServer::Stop() {
  opener_->Stop();
  jobs_.Stop();
  agent_->Stop();
}

SealedLinkPtr SealedLinkServer::Find(net::ConnId id) {
  std::lock_guard lock(mutex_);
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : it->second;
}

std::vector<SealedLinkPtr> SealedLinkServer::All() {
  std::lock_guard lock(mutex_);
  std::vector<SealedLinkPtr> all;
  all.reserve(links_.size());
  for (auto& [id, link] : links_) all.push_back(link);
  return all;
}

bool SealedLinkServer::SendSealed(const SealedLink& link, std::string_view wire) {
  if (link.closed) return false;
  return agent_->Send(link.id,
                      common::TwoLayerCipher::Encrypt(wire, link.key, settings_.round_constant));
}

void SealedLinkServer::Drop(const SealedLinkPtr& link, std::string_view why) {
  if (link->closed.exchange(true)) return;
  log_.Write(settings_.texts.area, "closing " + std::string(settings_.texts.link) + " " +
                                       std::to_string(link->id) + " (" + link->ip +
                                       "): " + std::string(why));
  agent_->Disconnect(link->id, true);
}

void SealedLinkServer::Close(const SealedLinkPtr& link) {
  if (!link->closed.exchange(true)) agent_->Disconnect(link->id, false);
}

void SealedLinkServer::SweepSilent(std::int64_t now) {
  std::vector<SealedLinkPtr> silent;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, link] : links_) {
      if (now - link->last_seen_ms.load() > settings_.heartbeat_timeout_ms ||
          (!link->authed && now - link->connected_ms > kHandshakeTimeoutMs)) {
        silent.push_back(link);
      }
    }
  }
  for (auto& link : silent) Drop(link, "silent for too long");
}

void SealedLinkServer::OnConnected(net::ConnId id) {
  SealedLinkPtr link = hooks_.make_link();
  link->id = id;
  link->last_seen_ms = NowSteadyMs();
  link->connected_ms = link->last_seen_ms;
  std::string address;
  std::uint16_t port = 0;
  agent_->RemoteAddress(id, &address, &port);
  link->ip = NormaliseAddress(std::move(address));
  {
    std::lock_guard lock(mutex_);
    links_[id] = link;
  }
  if (!gate_.Enter(link->ip)) {
    Drop(link,
         "too many " + std::string(settings_.texts.links) + " of this address in their handshake");
    return;
  }
  link->gated = true;
  if (settings_.log_connections) {
    log_.Write(settings_.texts.area, std::string(settings_.texts.link) + " " + std::to_string(id) +
                                         " from " + link->ip + ":" + std::to_string(port));
  }
}

void SealedLinkServer::OnReceive(net::ConnId id, const std::uint8_t* data, std::size_t len) {
  SealedLinkPtr link = Find(id);
  if (!link || link->closed) return;
  link->last_seen_ms = NowSteadyMs();
  std::string_view bytes(reinterpret_cast<const char*>(data), len);
  if (!link->authed) {
    HandleAuth(link, bytes);
    return;
  }
  const bool plain_heartbeat = settings_.heartbeat == Heartbeat::kPlain;
  if (plain_heartbeat) {
    if (bytes == kHeartbeatText) return;
    if (!bytes.empty() && bytes.front() == '{') {
      common::JsonDoc plain;
      if (plain.ParseWire(bytes)) {
        if (plain.GetText("type") == "heart") return;
        Drop(link, "an unencrypted message after the handshake");
        return;
      }
    }
  }
  std::string text = common::TwoLayerCipher::Decrypt(bytes, link->key, settings_.round_constant);
  if (text.empty()) {
    Drop(link, "a pack that does not decrypt with the " + std::string(settings_.texts.key));
    return;
  }
  if (!plain_heartbeat && text == kHeartbeatText) return;
  if (link->queued.fetch_add(1) >= kMaxQueuedPerLink) {
    Drop(link, "too many " + std::string(settings_.texts.messages) + " waiting");
    return;
  }
  jobs_.Post([this, link, text = std::move(text)] {
    link->queued.fetch_sub(1);
    hooks_.message(link, text);
  });
}

void SealedLinkServer::HandleAuth(const SealedLinkPtr& link, std::string_view bytes) {
  common::JsonDoc doc;
  if (!doc.ParseWire(bytes) || doc.GetText("type") != "auth") {
    Drop(link, "the first message is not a handshake");
    return;
  }
  std::string sealed = doc.GetText("ckey");
  // A sealed key longer than the longest key costs nothing but this comparison.
  if (sealed.size() > opener_->MaxSealedText(settings_.max_key)) {
    hooks_.refuse(link, KeyFault::kTooLong);
    return;
  }
  // Nothing more is read from the link until its key is known.
  agent_->PauseReceive(link->id, true);
  if (!opener_->Open(std::move(sealed),
                     [this, link](std::string key) { FinishAuth(link, std::move(key)); })) {
    Drop(link, "too many handshakes waiting");
  }
}

void SealedLinkServer::FinishAuth(const SealedLinkPtr& link, std::string key) {
  if (link->closed) return;
  if (key.size() < settings_.min_key || key.size() > settings_.max_key) {
    hooks_.refuse(link, KeyFault::kDoesNotOpen);
    return;
  }
  link->key = std::move(key);
  link->authed = true;
  if (link->gated.exchange(false)) gate_.Leave(link->ip);
  SendSealed(*link, settings_.welcome);
  agent_->PauseReceive(link->id, false);
}

void SealedLinkServer::OnClose(net::ConnId id, net::Op op, int error) {
  SealedLinkPtr link;
  {
    std::lock_guard lock(mutex_);
    auto it = links_.find(id);
    if (it == links_.end()) return;
    link = it->second;
    links_.erase(it);
  }
  link->closed = true;
  if (link->gated.exchange(false)) gate_.Leave(link->ip);
  hooks_.closed(link, op, error);
}

}  // namespace portlyn::server
