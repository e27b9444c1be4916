// The TCP and HTTP relay of an engine instance: each visitor is a VisitorLink to the
// node and a LocalLink to the local service, paired through their extra values.
// Chunks are relayed inside the receive handlers; a side whose partner has too much
// queued stops reading until the socket kit reports the partner's queue drained. On
// a limited instance a chunk from the local service whose tokens are not there yet
// waits on a limiter timer of its lane, its LocalLink not reading meanwhile; the
// drain of the partner never lets it read before the waiting chunk has gone out.
#include <algorithm>
#include <array>
#include <ctime>

#include "engine/bandwidth_limiter.h"
#include "engine/engine_instance.h"
#include "engine/memory_trim.h"

namespace portlyn::engine {
namespace {

using common::TextToInt;

// Chunks from the local service are read at most 64 KiB at a time; anything larger
// is split so that every transformed pack stays well below the largest pack.
constexpr std::size_t kMaxPlainPiece = 128 * 1024;

}  // namespace

void EngineInstance::OnVisitorConnected(net::ConnId c) {
  AnnounceBarrier();
  // Chunks from the node wait (in the kernel) until the LocalLink is connected, so
  // they reach the local service in order and only there.
  node_agent_->PauseReceive(c, true);
  std::uint64_t extra = 0;
  node_agent_->GetExtra(c, &extra);
  LogId(c, "连接节点服务器成功！");
  Identify(c, extra);
  if (!local_agent_) return;
  net::ConnId l =
      local_agent_->Connect(config_.local_ip, config_.local_port, c, {}, 0, node_agent_->Lane(c));
  node_agent_->SetExtra(c, l);
  // A LocalLink that cannot even start raises no close event: end the pair here.
  if (l == 0) EndPair(c, net::kErrConnRefused);
}

void EngineInstance::OnLocalConnected(net::ConnId l) {
  std::uint64_t c = 0;
  local_agent_->GetExtra(l, &c);
  if (alive()) {
    node_agent_->SetExtra(c, l);
    LogId(c, "连接本地服务器成功！");
  }
  node_agent_->PauseReceive(c, false);
}

void EngineInstance::OnNodeChunk(net::ConnId c, const std::uint8_t* data, std::size_t len) {
  RelayNodePack(c, std::string_view(reinterpret_cast<const char*>(data), len), nullptr, nullptr);
}

void EngineInstance::OnNodePacks(net::ConnId c, const net::PackView* packs, std::size_t n) {
  std::array<std::string_view, net::kMaxPackBatch> wire;
  std::array<std::string, net::kMaxPackBatch> plain;
  std::array<TransformCounts, net::kMaxPackBatch> counts;
  n = std::min(n, net::kMaxPackBatch);
  for (std::size_t i = 0; i < n; ++i) {
    wire[i] = std::string_view(reinterpret_cast<const char*>(packs[i].data), packs[i].len);
  }
  FromNodePacks(wire.data(), n, config_.transforms, plain.data(), counts.data());
  for (std::size_t i = 0; i < n; ++i) RelayNodePack(c, wire[i], &plain[i], &counts[i]);
}

void EngineInstance::RelayNodePack(net::ConnId c, std::string_view chunk, std::string* plain,
                                   const TransformCounts* ready_counts) {
  auto& store = shared_.store;
  const std::uint64_t a = config_.node_handle;
  const std::size_t len = chunk.size();
  std::uint64_t l = 0;
  node_agent_->GetExtra(c, &l);
  const bool paired = alive() && l != 0 && (l & kStashTag) == 0;
  // The queues are counted before this pack inflates: over the mark, the link stops
  // reading now, so at most this one pack (bounded by the cap) joins the queue.
  bool paused = paired && Congested(l);
  if (paused) HoldVisitor(l, c);
  std::string plain_buf;
  TransformCounts counts;
  if (plain != nullptr) {
    plain_buf = std::move(*plain);
    counts = *ready_counts;
    chunk = plain_buf;
  } else if (config_.transforms.any()) {
    plain_buf = FromNode(chunk, config_.transforms, &counts);
    chunk = plain_buf;
  }
  const std::string flowup_key = RecordKey("con_flowup", a, c);
  if (counts.oversized) {
    DropOversized(c);
  } else if (paired) {
    bool sent_header = false;
    if (config_.proxy_version != 0 && store.Get(flowup_key).empty()) {
      // The header names the address the LocalLink really reached (numeric even
      // when the mapping names a host).
      std::string dest_ip;
      std::uint16_t dest_port = 0;
      if (!local_agent_->RemoteAddress(l, &dest_ip, &dest_port)) {
        dest_ip = config_.local_ip;
        dest_port = config_.local_port;
      }
      std::string header = ProxyHeader(c, dest_ip, dest_port);
      local_agent_->SendParts(l, {header, chunk});
      sent_header = true;
    }
    if (!sent_header && !chunk.empty()) local_agent_->Send(l, chunk);
    if (!paused && Congested(l)) HoldVisitor(l, c);
  }
  const auto d = static_cast<std::int64_t>(len);
  store.Add(downflow_key_, d);
  if (counts.compress != 0) store.Add(compressflow_key_, counts.compress);
  if (counts.encrypt != 0) store.Add(encryptflow_key_, counts.encrypt);
  store.Add(flowup_key, d);
}

bool EngineInstance::Congested(net::ConnId l) const {
  return local_agent_->PendingSendBytes(l) > shared_.options.high_water ||
         local_agent_->TotalPendingSendBytes() > shared_.options.queued_budget;
}

void EngineInstance::HoldVisitor(net::ConnId l, net::ConnId c) {
  node_agent_->PauseReceive(c, true);
  // LocalLink l first (only this visitor adds to it while it waits), then the whole
  // queue towards the local service; a LocalLink that is gone lets go at once.
  // The agents stop before the instance goes, and their Stop runs every waiter.
  auto resume = [this, c] { node_agent_->PauseReceive(c, false); };
  const bool watched = local_agent_->WhenDrained(l, shared_.options.low_water, [this, resume] {
    local_agent_->WhenTotalDrained(shared_.options.queued_budget / 2, resume);
  });
  if (!watched) resume();
}

// The pieces of one chunk from the local service on their way to the node.
struct EngineInstance::LocalPieces {
  net::ConnId l = 0;
  net::ConnId c = 0;
  double age_ms = 0;                   // of the LocalLink, for the burst window
  std::vector<std::string> packs;      // transformed: the packs themselves
  std::string rest;                    // plain: the chunk from the waiting piece on
  std::vector<std::string_view> outs;  // every piece: into packs, the read or rest
  std::vector<std::int64_t> costs;     // what the local service sent of each
  std::vector<TransformCounts> counts;
  std::size_t next = 0;  // the first piece not yet sent
  bool paid = false;     // the piece at next has been charged
};

void EngineInstance::OnLocalChunk(net::ConnId l, const std::uint8_t* data, std::size_t len) {
  LocalPieces p;
  p.l = l;
  std::uint64_t c = 0;
  local_agent_->GetExtra(l, &c);
  p.c = c;
  const std::string_view all(reinterpret_cast<const char*>(data), len);
  // Transformed, the chunk becomes packs all at once (the cipher encrypts several
  // side by side); plain, it goes out in pieces as it is.
  if (config_.transforms.any()) {
    std::vector<std::size_t> plain_sizes;
    ToNodePacks(all, kMaxPlainPiece, config_.transforms, &p.packs, &plain_sizes, &p.counts);
    p.outs.assign(p.packs.begin(), p.packs.end());
    p.costs.assign(plain_sizes.begin(), plain_sizes.end());
  } else {
    for (std::size_t off = 0; off < all.size(); off += kMaxPlainPiece) {
      p.outs.push_back(all.substr(off, kMaxPlainPiece));
      p.costs.push_back(static_cast<std::int64_t>(p.outs.back().size()));
    }
    p.counts.resize(p.outs.size());
  }
  if (!config_.unlimited) {
    p.age_ms = static_cast<double>(std::max<std::int64_t>(0, local_agent_->ConnectPeriod(l)));
  }
  if (!SendPieces(p)) {
    HoldPieces(std::move(p));
    return;
  }
  AfterLocalChunk(l, c, false);
}

bool EngineInstance::SendPieces(LocalPieces& p) {
  auto& store = shared_.store;
  // The counters move once per run of pieces, by what they added up to.
  std::int64_t sent = 0, compressed = 0, encrypted = 0;
  bool waits = false;
  for (; p.next < p.outs.size(); ++p.next) {
    if (!config_.unlimited && !p.paid) {
      // The cost is what the local service sent; waiting ends early when the
      // visitor has gone or the instance is torn down. A charge that stopped
      // sends all the same (a visitor that has gone takes nothing).
      const int lane = local_agent_->Lane(p.l);
      if (lane >= 0) {
        std::weak_ptr<EngineInstance> weak = weak_from_this();
        const net::ConnId l = p.l, c = p.c;
        const BandwidthLimiter::Charged charged = shared_.limiter.ChargeOnLane(
            config_.local_handle, p.costs[p.next], p.age_ms, shared_.io_pool.lane(lane),
            [weak, c] {
              const std::shared_ptr<EngineInstance> self = weak.lock();
              return self && self->alive() && self->node_agent_->IsConnected(c);
            },
            [weak, l](bool) {
              if (const std::shared_ptr<EngineInstance> self = weak.lock()) {
                self->OnLocalCharged(l);
              }
            });
        if (charged == BandwidthLimiter::Charged::kPending) {
          waits = true;
          break;
        }
      }
    }
    p.paid = false;
    const std::string_view out = p.outs[p.next];
    if (alive() && !out.empty()) node_agent_->Send(p.c, out);
    sent += static_cast<std::int64_t>(out.size());
    compressed += p.counts[p.next].compress;
    encrypted += p.counts[p.next].encrypt;
  }
  if (sent != 0 || compressed != 0 || encrypted != 0) {
    store.Add(RecordKey("con_flowdown", config_.node_handle, p.c), sent);
    if (compressed != 0) store.Add(compressflow_key_, compressed);
    if (encrypted != 0) store.Add(encryptflow_key_, encrypted);
    store.Add(upflow_key_, sent);
  }
  return !waits;
}

void EngineInstance::HoldPieces(LocalPieces&& p) {
  auto held = std::make_shared<LocalPieces>(std::move(p));
  if (held->packs.empty()) {
    // Plain pieces point into the read buffer, which goes when the handler returns.
    std::size_t size = 0;
    for (std::size_t i = held->next; i < held->outs.size(); ++i) size += held->outs[i].size();
    held->rest.reserve(size);
    for (std::size_t i = held->next; i < held->outs.size(); ++i) {
      const std::size_t at = held->rest.size();
      held->rest.append(held->outs[i]);
      held->outs[i] = std::string_view(held->rest).substr(at, held->outs[i].size());
    }
  }
  // The charge's callback runs on this same lane, so not before this is in place.
  local_agent_->PauseReceive(held->l, true);
  common::MutexLock lk(charging_mu_);
  charging_[held->l] = std::move(held);
}

void EngineInstance::OnLocalCharged(net::ConnId l) {
  std::shared_ptr<LocalPieces> p;
  {
    common::MutexLock lk(charging_mu_);
    auto it = charging_.find(l);
    if (it == charging_.end()) return;  // the LocalLink has gone
    p = it->second;
  }
  if (!alive()) return;
  p->paid = true;
  if (!SendPieces(*p)) return;  // the next piece waits in turn
  {
    common::MutexLock lk(charging_mu_);
    charging_.erase(l);
  }
  AfterLocalChunk(l, p->c, true);
}

bool EngineInstance::Charging(net::ConnId l) const {
  common::MutexLock lk(charging_mu_);
  return charging_.count(l) != 0;
}

void EngineInstance::AfterLocalChunk(net::ConnId l, net::ConnId c, bool held) {
  if (alive() && node_agent_->PendingSendBytes(c) > shared_.options.high_water) {
    local_agent_->PauseReceive(l, true);
    // A chunk still waiting for its tokens goes out first; its end reads again.
    auto resume = [this, l] {
      if (!Charging(l)) local_agent_->PauseReceive(l, false);
    };
    if (!node_agent_->WhenDrained(c, shared_.options.low_water, resume)) resume();
  } else if (held) {
    local_agent_->PauseReceive(l, false);
  }
}

void EngineInstance::OnVisitorClosed(net::ConnId c, net::Op, int error) {
  AnnounceBarrier();
  shared_.trim.Left();
  auto& store = shared_.store;
  const std::uint64_t a = config_.node_handle;
  std::uint64_t other = 0;
  node_agent_->GetExtra(c, &other);
  node_agent_->SetExtra(c, 0);
  if (alive()) LogNodeClose(c, error);
  if ((other & kStashTag) != 0) {
    // The link never got as far as its identification, so no LocalLink will ever
    // end this visitor: the whole record goes now.
    store.Remove("wspack" + std::to_string(other & ~kStashTag));
    RemoveRecord(c);
    return;
  }
  if (other != 0 && alive()) local_agent_->Disconnect(other, false);
  if (EndHalf(c)) {
    RemoveRecord(c);
    return;
  }
  store.Remove(RecordKey("con_ip", a, c));
  store.Remove(RecordKey("con_port", a, c));
  store.Remove(RecordKey("con_location", a, c));
}

void EngineInstance::OnLocalClosed(net::ConnId l, net::Op, int error) {
  {
    common::MutexLock lk(charging_mu_);
    charging_.erase(l);  // what waited for its tokens has nowhere to go
  }
  std::uint64_t c = 0;
  local_agent_->GetExtra(l, &c);
  local_agent_->SetExtra(l, 0);
  if (!alive()) {
    // Torn down: no lines, but the visitor's record must not stay behind.
    if (EndHalf(c)) {
      RemoveRecord(c);
    } else {
      const std::uint64_t a = config_.node_handle;
      shared_.store.Remove(RecordKey("con_flowup", a, c));
      shared_.store.Remove(RecordKey("con_flowdown", a, c));
      shared_.store.Remove(RecordKey("con_time", a, c));
    }
    return;
  }
  EndPair(c, error);
}

void EngineInstance::EndPair(net::ConnId c, int error) {
  auto& store = shared_.store;
  const std::uint64_t a = config_.node_handle;
  if (error == net::kErrConnRefused || error == net::kErrTimedOut) {
    LogId(c, "连接本地服务器失败！（请检测局域网地址、端口）");
  } else if (error != 0 && error != net::kErrConnAborted) {
    LogId(c, "本地服务器主动断开连接（可通过 cmd 输入 net helpmsg " + std::to_string(error) +
                 "，来获取答案）");
  }
  WriteExitLine(c);
  if (EndHalf(c)) {
    RemoveRecord(c);
  } else {
    store.Remove(RecordKey("con_flowdown", a, c));
    store.Remove(RecordKey("con_flowup", a, c));
    store.Remove(RecordKey("con_time", a, c));
  }
  if (c != 0) node_agent_->Disconnect(c, false);
}

bool EngineInstance::EndHalf(net::ConnId c) {
  common::MutexLock lk(pair_mu_);
  int& ends = pair_ends_[c];
  if (++ends < 2) return false;
  pair_ends_.erase(c);
  return true;
}

}  // namespace portlyn::engine
