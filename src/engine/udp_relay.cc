// The UDP relay of an engine instance: each identified visitor gets a UDP client
// on the engine's I/O pool (no thread of its own) aimed at the local service; every pack from the
// node is one datagram and every datagram from the local service one pack. The client is bound to
// its VisitorLink in the KeyedStore ("udp_agent_socket", "udp_agent_id", "udp_node_socket") and in
// the instance's own table, and released 500 ms after the link closes.
#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <vector>

#include "common/crypto.h"
#include "common/net/io_pool.h"
#include "common/thread_annotations.h"
#include "engine/engine_instance.h"
#include "engine/memory_trim.h"

namespace portlyn::engine {

struct EngineInstance::UdpVisitor {
  std::uint64_t handle = 0;  // u
  net::ConnId link = 0;      // c
  std::string local_ip;      // numeric, for the PROXY header
  std::uint16_t local_port = 0;
  std::atomic<bool> bound{true};
  std::atomic<bool> refusal_logged{false};
  // Last member: destroyed first (which waits for a handler of it running on the
  // pool), so its handlers never see the rest half gone.
  std::unique_ptr<net::UdpClient> client;
};

namespace {

std::string SocketKey(std::uint64_t u) { return "udp_agent_socket" + std::to_string(u); }
std::string IdKey(std::uint64_t u) { return "udp_agent_id" + std::to_string(u); }

constexpr auto kReleaseDelay = std::chrono::milliseconds(500);

}  // namespace

std::shared_ptr<EngineInstance::UdpVisitor> EngineInstance::FindUdp(net::ConnId c) const {
  common::MutexLock lk(udp_mu_);
  auto it = udp_by_link_.find(c);
  return it == udp_by_link_.end() ? nullptr : it->second;
}

void EngineInstance::Bind(const std::shared_ptr<UdpVisitor>& v) {
  auto& store = shared_.store;
  const std::uint64_t a = config_.node_handle;
  store.Put(SocketKey(v->handle), std::to_string(a));
  store.Put(IdKey(v->handle), std::to_string(v->link));
  store.Put(RecordKey("udp_node_socket", a, v->link), std::to_string(v->handle));
  common::MutexLock lk(udp_mu_);
  udp_by_link_[v->link] = v;
}

std::shared_ptr<EngineInstance::UdpVisitor> EngineInstance::Unbind(net::ConnId c) {
  auto& store = shared_.store;
  const std::uint64_t a = config_.node_handle;
  std::shared_ptr<UdpVisitor> v;
  {
    common::MutexLock lk(udp_mu_);
    auto it = udp_by_link_.find(c);
    if (it != udp_by_link_.end()) {
      v = std::move(it->second);
      udp_by_link_.erase(it);
    }
  }
  std::string u_text = store.Take(RecordKey("udp_node_socket", a, c));
  std::uint64_t u = v ? v->handle : static_cast<std::uint64_t>(common::TextToInt(u_text));
  if (u != 0) {
    store.Remove(SocketKey(u));
    store.Remove(IdKey(u));
  }
  if (v) v->bound.store(false, std::memory_order_release);
  return v;
}

struct EngineInstance::ReleaseQueue {
  explicit ReleaseQueue(EngineInstance* o, asio::io_context& io) : owner(o), timer(io) {}
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<UdpVisitor> visitor;
  };
  EngineInstance* const owner;  // valid while !closed, and while running > 0
  common::Mutex mu;
  common::CondVar idle;  // running went to 0
  bool closed GUARDED_BY(mu) = false;
  bool armed GUARDED_BY(mu) = false;
  int running GUARDED_BY(mu) = 0;  // handlers finishing clients now
  std::deque<Pending> pending GUARDED_BY(mu);
  asio::steady_timer timer GUARDED_BY(mu);

  // pending not empty: the timer fires when the oldest is due.
  static void Arm(const std::shared_ptr<ReleaseQueue>& q) REQUIRES(q->mu) {
    q->armed = true;
    q->timer.expires_at(q->pending.front().due);
    q->timer.async_wait([q](const asio::error_code& ec) {
      if (!ec) ReleaseDue(q);
    });
  }
};

void EngineInstance::OpenReleases() {
  release_q_ = std::make_shared<ReleaseQueue>(this, shared_.io_pool.context());
}

void EngineInstance::Release(std::shared_ptr<UdpVisitor> v) {
  if (!v) return;
  const std::shared_ptr<ReleaseQueue>& q = release_q_;
  if (q) {
    common::MutexLock lk(q->mu);
    if (!q->closed) {
      // A pool thread may still be in the client's handler: it goes a little later.
      q->pending.push_back({std::chrono::steady_clock::now() + kReleaseDelay, std::move(v)});
      if (!q->armed) {
        ReleaseQueue::Arm(q);
      }
      return;
    }
  }
  // The instance is shutting down: released here and now (never a pool thread).
  Finish(std::move(v));
}

void EngineInstance::ReleaseDue(const std::shared_ptr<ReleaseQueue>& q) {
  std::vector<std::shared_ptr<UdpVisitor>> due;
  {
    common::MutexLock lk(q->mu);
    q->armed = false;
    if (q->closed) return;
    const auto now = std::chrono::steady_clock::now();
    while (!q->pending.empty() && q->pending.front().due <= now) {
      due.push_back(std::move(q->pending.front().visitor));
      q->pending.pop_front();
    }
    ++q->running;
  }
  for (auto& v : due) q->owner->Finish(std::move(v));
  common::MutexLock lk(q->mu);
  if (--q->running == 0) q->idle.NotifyAll();
  if (q->closed || q->armed || q->pending.empty()) return;
  ReleaseQueue::Arm(q);
}

void EngineInstance::CloseReleases() {
  if (!release_q_) return;
  ReleaseQueue& q = *release_q_;
  std::deque<ReleaseQueue::Pending> rest;
  {
    common::MutexLock lk(q.mu);
    q.closed = true;
    q.timer.cancel();
    while (q.running != 0) q.idle.Wait(q.mu);
    rest.swap(q.pending);
  }
  for (auto& r : rest) Finish(std::move(r.visitor));
}

void EngineInstance::Finish(std::shared_ptr<UdpVisitor> v) {
  if (v->client) v->client->Stop();
  // A datagram counted while the link was closing leaves nothing behind.
  shared_.store.Remove(RecordKey("con_flowdown", config_.node_handle, v->link));
}

void EngineInstance::OnUdpVisitorConnected(net::ConnId c) {
  AnnounceBarrier();
  std::uint64_t extra = 0;
  node_agent_->GetExtra(c, &extra);
  // From here on the extra value no longer names a stash.
  node_agent_->SetExtra(c, 0);
  LogId(c, "连接节点服务器成功！");
  std::string wid = Identify(c, extra);
  if (wid.empty() || !alive()) return;
  auto v = std::make_shared<UdpVisitor>();
  v->handle = shared_.next_handle.fetch_add(1);
  v->link = c;
  v->local_port = config_.local_port;
  v->local_ip = udp_local_ip_;
  UdpVisitor* raw = v.get();
  v->client = std::make_unique<net::UdpClient>(
      shared_.io_pool,
      [this, raw](const net::UdpClient::Datagram* batch, std::size_t n) {
        OnUdpDatagrams(*raw, batch, n);
      },
      [this, raw](int error) { OnUdpError(*raw, error); });
  if (v->local_ip.empty() || !v->client->Start(v->local_ip, config_.local_port)) {
    LogId(c, "连接本地服务器失败！（请检测局域网地址、端口）");
  }
  Bind(v);
  node_agent_->SetExtra(c, v->handle);
}

void EngineInstance::OnUdpPacks(net::ConnId c, const net::PackView* packs, std::size_t n) {
  n = std::min(n, net::kMaxPackBatch);
  std::array<std::string_view, net::kMaxPackBatch> wire;
  std::array<std::string, net::kMaxPackBatch> plain;
  std::array<TransformCounts, net::kMaxPackBatch> counts;
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    wire[i] = std::string_view(reinterpret_cast<const char*>(packs[i].data), packs[i].len);
    bytes += static_cast<std::int64_t>(packs[i].len);
  }
  const TransformSettings& transforms = config_.transforms;
  if (transforms.encrypt() && !transforms.compress) {
    FromNodePacks(wire.data(), n, transforms, plain.data(), counts.data());  // side by side
  } else if (transforms.any()) {
    for (std::size_t i = 0; i < n; ++i) {
      plain[i] = FromNode(wire[i], transforms, &counts[i]);
      // No datagram carries more; dropped here, so a batch holds little memory.
      if (plain[i].size() > net::kMaxDatagram) std::string().swap(plain[i]);
    }
  }
  // The datagrams up to a pack that inflates past the cap, which ends the visitor.
  std::size_t usable = n;
  std::int64_t compress = 0, encrypt = 0;
  for (std::size_t i = 0; i < n; ++i) {
    compress += counts[i].compress;
    encrypt += counts[i].encrypt;
    if (counts[i].oversized && usable == n) usable = i;
    if (transforms.any()) wire[i] = plain[i];
  }
  if (usable != n) DropOversized(c);
  auto& store = shared_.store;
  const std::string flowup_key = RecordKey("con_flowup", config_.node_handle, c);
  const bool first = store.Get(flowup_key).empty();
  // Counted before the datagrams leave: the local service's answer may come back and
  // be counted before this thread would get to it, and a reader must never see the
  // answer's bytes without the question's.
  store.Add(downflow_key_, bytes);
  if (compress != 0) store.Add(compressflow_key_, compress);
  if (encrypt != 0) store.Add(encryptflow_key_, encrypt);
  store.Add(flowup_key, bytes);
  std::shared_ptr<UdpVisitor> v = FindUdp(c);
  if (!v || !alive() || !v->bound.load(std::memory_order_acquire) || usable == 0) return;
  // The PROXY header goes before the visitor's first datagram, and the batch leaves
  // in as few system calls as the kernel allows.
  std::array<std::string_view, net::kMaxPackBatch + 1> out;
  std::size_t k = 0;
  std::string header;
  if (config_.proxy_version != 0 && first) {
    header = ProxyHeader(c, v->local_ip, v->local_port);
    out[k++] = header;
  }
  for (std::size_t i = 0; i < usable; ++i) {
    if (!wire[i].empty() && wire[i].size() <= net::kMaxDatagram) out[k++] = wire[i];
  }
  if (k != 0) v->client->SendBatch(out.data(), k);
}

void EngineInstance::OnUdpDatagrams(UdpVisitor& v, const net::UdpClient::Datagram* batch,
                                    std::size_t count) {
  if (!v.bound.load(std::memory_order_acquire) || !alive()) return;
  // A node that does not keep up loses datagrams, as a network would.
  if (node_agent_->PendingSendBytes(v.link) > shared_.options.datagram_backlog) return;
  constexpr std::size_t kMax = net::UdpClient::kMaxBatch;
  count = std::min(count, kMax);
  std::array<std::string, kMax> wire;
  std::array<std::string_view, kMax> packs;
  std::size_t k = 0;
  std::int64_t bytes = 0, compress = 0, encrypt = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view datagram(reinterpret_cast<const char*>(batch[i].data), batch[i].len);
    bytes += static_cast<std::int64_t>(datagram.size());
    std::string_view out = datagram;
    if (config_.transforms.any()) {
      TransformCounts counts;
      wire[i] = ToNode(datagram, config_.transforms, &counts);
      compress += counts.compress;
      encrypt += counts.encrypt;
      out = wire[i];
    }
    if (!out.empty()) packs[k++] = out;
  }
  // One pack per datagram, in one write.
  if (k != 0) node_agent_->SendPacks(v.link, packs.data(), k);
  auto& store = shared_.store;
  store.Add(RecordKey("con_flowdown", config_.node_handle, v.link), bytes);
  if (compress != 0) store.Add(compressflow_key_, compress);
  if (encrypt != 0) store.Add(encryptflow_key_, encrypt);
  store.Add(upflow_key_, bytes);
}

void EngineInstance::OnUdpError(UdpVisitor& v, int error) {
  if (!alive()) return;
  if (error == net::kErrConnRefused) {
    // Reported once per client; datagrams keep being sent while the visitor lives.
    if (!v.refusal_logged.exchange(true)) {
      LogId(v.link, "本地服务器端口不可达！（请检测局域网地址、端口，数据将继续发送）");
    }
    return;
  }
  LogId(v.link, "本地服务器接收数据失败（错误代码：" + std::to_string(error) + "）");
}

void EngineInstance::OnUdpVisitorClosed(net::ConnId c, net::Op, int error) {
  AnnounceBarrier();
  shared_.trim.Left();
  std::uint64_t extra = 0;
  node_agent_->GetExtra(c, &extra);
  node_agent_->SetExtra(c, 0);
  if ((extra & kStashTag) != 0) {
    shared_.store.Remove("wspack" + std::to_string(extra & ~kStashTag));
  }
  if (alive()) {
    LogNodeClose(c, error);
    WriteExitLine(c);
  }
  RemoveRecord(c);
  Release(Unbind(c));
}

}  // namespace portlyn::engine
