#include "server/visitor_tunnel.h"

#include <algorithm>
#include <optional>

#include "server/text_util.h"

namespace portlyn::server {

namespace {

constexpr std::size_t kPiece = 128 * 1024;       // plain bytes per pack towards a client
constexpr std::size_t kMaxHeldBytes = 1u << 20;  // a visitor's bytes before its link is paired
constexpr std::size_t kMaxHeldDatagrams = 64;
constexpr std::size_t kMaxDatagramRun = 32;  // datagrams gathered into one write

}  // namespace

VisitorTunnel::VisitorTunnel(Kind k, NodeInstancePtr owner, TunnelShared& shared)
    : kind(k), instance(std::move(owner)), shared_(shared) {}

void VisitorTunnel::ToClient(const std::uint8_t* data, std::size_t len) {
  if (kind == Kind::kUdp) {
    const std::string_view datagram(reinterpret_cast<const char*>(data), len);
    DatagramsToClient(&datagram, 1);
    return;
  }
  if (!ready_.load(std::memory_order_acquire)) {
    common::MutexLock lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      if (held_.size() + len <= kMaxHeldBytes)
        held_.append(reinterpret_cast<const char*>(data), len);
      return;
    }
  }
  net::TcpAgent& links = *shared_.data_agent;
  const net::ConnId link_id = data_id.load();
  const PayloadCodec& codec = instance->codec;
  if (codec.active()) {
    for (const std::string& wire :
         codec.EncodeChunk(std::string_view(reinterpret_cast<const char*>(data), len), kPiece)) {
      if (wire.empty() || !links.Send(link_id, wire)) return;  // the link is gone
    }
  } else {
    for (std::size_t offset = 0; offset < len; offset += kPiece) {
      std::size_t n = std::min(kPiece, len - offset);
      // The visitor link is gone; its close ends the pair.
      if (!links.Send(link_id, data + offset, n)) return;
    }
  }
  shared_.bytes_to_clients += len;
  instance->bytes_in += static_cast<std::int64_t>(len);
  shared_.holds->Check(front_agent, front_id, *shared_.data_agent, link_id);
}

void VisitorTunnel::DatagramsToClient(const std::string_view* datagrams, std::size_t count) {
  if (!ready_.load(std::memory_order_acquire)) {
    common::MutexLock lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      // Before the link comes a few datagrams wait for it. Once it is paired, the
      // ones that arrive while Pair sends the earlier ones wait as TCP bytes do, so
      // a burst meeting the flush keeps its order and loses nothing.
      const bool paired = data_id.load() != 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (paired ? held_datagram_bytes_ + datagrams[i].size() > kMaxHeldBytes
                   : held_datagrams_.size() >= kMaxHeldDatagrams) {
          break;
        }
        held_datagram_bytes_ += datagrams[i].size();
        held_datagrams_.emplace_back(datagrams[i]);
      }
      return;
    }
  }
  SendDatagrams(data_id.load(), datagrams, count);
}

void VisitorTunnel::SendDatagrams(net::ConnId link_id, const std::string_view* datagrams,
                                  std::size_t count) {
  net::TcpAgent& links = *shared_.data_agent;
  // When the client's link is backed up the datagrams are dropped, as UDP may.
  if (links.PendingSendBytes(link_id) > kDatagramBacklogBytes) return;
  const PayloadCodec& codec = instance->codec;
  std::string encoded[kMaxDatagramRun];
  std::string_view packs[kMaxDatagramRun];
  for (std::size_t start = 0; start < count; start += kMaxDatagramRun) {
    const std::size_t n = std::min(kMaxDatagramRun, count - start);
    std::size_t packed = 0, bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A datagram is one pack, cut to what a pack can carry with the codec's room.
      const std::string_view plain = datagrams[start + i].substr(0, net::kMaxPackBody - 4096);
      bytes += datagrams[start + i].size();
      if (plain.empty()) continue;
      if (codec.active()) {
        encoded[i] = codec.Encode(plain);
        if (encoded[i].empty()) continue;
        packs[packed++] = encoded[i];
      } else {
        packs[packed++] = plain;
      }
    }
    if (packed != 0 && !links.SendPacks(link_id, packs, packed)) return;  // the link is gone
    shared_.bytes_to_clients += bytes;
    instance->bytes_in += static_cast<std::int64_t>(bytes);
  }
}

void VisitorTunnel::HoldFirst(std::string bytes) {
  common::MutexLock lock(mutex_);
  held_ = std::move(bytes);
}

void VisitorTunnel::Pair(net::ConnId link_id) {
  data_id = link_id;
  net::TcpAgent& links = *shared_.data_agent;
  const PayloadCodec& codec = instance->codec;
  // Flush what arrived before the link, then switch to direct relaying.
  while (true) {
    std::string held;
    std::deque<std::string> datagrams;
    {
      common::MutexLock lock(mutex_);
      if (held_.empty() && held_datagrams_.empty()) {
        ready_.store(true, std::memory_order_release);
        break;
      }
      held.swap(held_);
      datagrams.swap(held_datagrams_);
      held_datagram_bytes_ = 0;
    }
    for (const auto& d : datagrams) {
      const std::string_view view(d);
      SendDatagrams(link_id, &view, 1);
    }
    if (codec.active()) {
      for (const std::string& wire : codec.EncodeChunk(held, kPiece)) links.Send(link_id, wire);
    } else {
      for (std::size_t offset = 0; offset < held.size(); offset += kPiece) {
        links.Send(link_id, std::string_view(held).substr(offset, kPiece));
      }
    }
    shared_.bytes_to_clients += held.size();
    instance->bytes_in += static_cast<std::int64_t>(held.size());
  }
  if (front_agent) front_agent->PauseReceive(front_id, false);
}

bool VisitorTunnel::ToVisitor(std::string_view bytes) {
  const PayloadCodec& codec = instance->codec;
  std::optional<std::string> decoded;
  if (codec.active()) {
    decoded = codec.Decode(bytes);
    if (!decoded) return false;
    bytes = *decoded;
  }
  shared_.bytes_to_visitors += bytes.size();
  instance->bytes_out += static_cast<std::int64_t>(bytes.size());
  if (kind == Kind::kUdp) {
    last_active_ms = NowSteadyMs();
    if (instance->udp) instance->udp->SendTo(real_ip, real_port, bytes);
    return true;
  }
  front_agent->Send(front_id, bytes);
  // Inflated bytes count: towards this visitor, and across the account's visitors.
  const net::ConnId link_id = data_id.load();
  const std::int64_t limit = shared_.account_queue_budget;
  if (Charge() > limit) {
    // Asked again each time this visitor's own queue has drained by the account's
    // excess over half the budget.
    auto level = [self = shared_from_this(), limit] {
      const auto queued =
          static_cast<std::int64_t>(self->front_agent->PendingSendBytes(self->front_id));
      const std::int64_t excess = self->instance->budget->queued.load() - limit / 2;
      return static_cast<std::size_t>(
          std::max<std::int64_t>(0, queued - std::max<std::int64_t>(1, excess)));
    };
    shared_.holds->Hold(
        shared_.data_agent, link_id, front_agent, front_id, level,
        [self = shared_from_this(), limit] { return self->closed || self->Charge() <= limit / 2; });
    return true;
  }
  shared_.holds->Check(shared_.data_agent, link_id, *front_agent, front_id);
  return true;
}

std::int64_t VisitorTunnel::Charge() {
  const std::int64_t now = closed || !front_agent
                               ? 0
                               : static_cast<std::int64_t>(front_agent->PendingSendBytes(front_id));
  std::int64_t delta = now - charged_.exchange(now);
  // A close that ran meanwhile has released the charge: take back what was added.
  if (closed) delta -= charged_.exchange(0);
  shared_.queued_total += delta;
  return instance->budget->queued += delta;
}

void VisitorTunnel::ReleaseCharge() {
  const std::int64_t charged = charged_.exchange(0);
  instance->budget->queued -= charged;
  shared_.queued_total -= charged;
}

void VisitorTunnel::MarkCounted() {
  common::MutexLock lock(mutex_);
  counted_ = true;
}

bool VisitorTunnel::counted() {
  common::MutexLock lock(mutex_);
  return counted_;
}

void VisitorTunnel::Disconnect() {
  if (net::ConnId link_id = data_id.load()) shared_.data_agent->Disconnect(link_id, false);
  if (front_agent) front_agent->Disconnect(front_id, false);
}

}  // namespace portlyn::server
