// The UDP relay of an engine instance: each identified visitor gets a UDP client
// aimed at the local service; every pack from the node is one datagram and every
// datagram from the local service one pack. The client is bound to its VisitorLink
// in the KeyedStore ("udp_agent_socket", "udp_agent_id", "udp_node_socket") and in
// the instance's own table, and released 500 ms after the link closes.
#include <chrono>
#include <system_error>
#include <thread>

#include "common/crypto.h"
#include "common/net/socket_kit.h"
#include "engine/engine_instance.h"

namespace portlyn::engine {

struct EngineInstance::UdpVisitor {
  std::uint64_t handle = 0;  // u
  net::ConnId link = 0;      // c
  std::string local_ip;      // numeric, for the PROXY header
  std::uint16_t local_port = 0;
  std::atomic<bool> bound{true};
  std::atomic<bool> refusal_logged{false};
  // Last member: destroyed first, so its thread never sees the rest half gone.
  std::unique_ptr<net::UdpClient> client;
};

namespace {

std::string SocketKey(std::uint64_t u) { return "udp_agent_socket" + std::to_string(u); }
std::string IdKey(std::uint64_t u) { return "udp_agent_id" + std::to_string(u); }

constexpr auto kReleaseDelay = std::chrono::milliseconds(500);

}  // namespace

std::shared_ptr<EngineInstance::UdpVisitor> EngineInstance::FindUdp(net::ConnId c) const {
  std::lock_guard lk(udp_mu_);
  auto it = udp_by_link_.find(c);
  return it == udp_by_link_.end() ? nullptr : it->second;
}

void EngineInstance::Bind(const std::shared_ptr<UdpVisitor>& v) {
  auto& store = shared_.store;
  const std::uint64_t a = config_.node_handle;
  store.Put(SocketKey(v->handle), std::to_string(a));
  store.Put(IdKey(v->handle), std::to_string(v->link));
  store.Put(RecordKey("udp_node_socket", a, v->link), std::to_string(v->handle));
  std::lock_guard lk(udp_mu_);
  udp_by_link_[v->link] = v;
}

std::shared_ptr<EngineInstance::UdpVisitor> EngineInstance::Unbind(net::ConnId c) {
  auto& store = shared_.store;
  const std::uint64_t a = config_.node_handle;
  std::shared_ptr<UdpVisitor> v;
  {
    std::lock_guard lk(udp_mu_);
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

void EngineInstance::Release(std::shared_ptr<UdpVisitor> v) {
  if (!v) return;
  {
    std::lock_guard lk(release_mu_);
    // The client's own thread may still be in its handler: it goes a little later,
    // on the instance's one release thread.
    releases_.push_back({std::chrono::steady_clock::now() + kReleaseDelay, std::move(v)});
    if (releaser_.joinable() || release_now_) {
      release_cv_.notify_all();
      return;
    }
    try {
      releaser_ = std::thread([this] { ReleaseLoop(); });
      return;
    } catch (const std::system_error&) {
      v = std::move(releases_.back().visitor);
      releases_.pop_back();
    }
  }
  // No thread to be had: released here and now (this is never the client's thread).
  Finish(std::move(v));
}

void EngineInstance::ReleaseLoop() {
  std::unique_lock lk(release_mu_);
  for (;;) {
    if (releases_.empty()) {
      if (release_now_) return;
      release_cv_.wait(lk, [this] { return release_now_ || !releases_.empty(); });
      continue;
    }
    const auto due = releases_.front().due;
    if (!release_now_ && std::chrono::steady_clock::now() < due) {
      release_cv_.wait_until(lk, due, [this] { return release_now_; });
      continue;
    }
    std::shared_ptr<UdpVisitor> v = std::move(releases_.front().visitor);
    releases_.pop_front();
    lk.unlock();
    Finish(std::move(v));
    lk.lock();
  }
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
      [this, raw](const std::uint8_t* d, std::size_t n) { OnUdpDatagram(*raw, d, n); },
      [this, raw](int error) { OnUdpError(*raw, error); });
  if (v->local_ip.empty() || !v->client->Start(v->local_ip, config_.local_port)) {
    LogId(c, "连接本地服务器失败！（请检测局域网地址、端口）");
  }
  Bind(v);
  node_agent_->SetExtra(c, v->handle);
}

void EngineInstance::OnUdpPack(net::ConnId c, const std::uint8_t* data, std::size_t len) {
  auto& store = shared_.store;
  std::string_view pack(reinterpret_cast<const char*>(data), len);
  std::string plain_buf;
  TransformCounts counts;
  if (config_.transforms.any()) {
    plain_buf = FromNode(pack, config_.transforms, &counts);
    pack = plain_buf;
  }
  if (counts.oversized) DropOversized(c);
  const std::string flowup_key = RecordKey("con_flowup", config_.node_handle, c);
  const bool first = store.Get(flowup_key).empty();
  // Counted before the datagram leaves: the local service's answer may come back and
  // be counted before this thread would get to it, and a reader must never see the
  // answer's bytes without the question's.
  const auto d = static_cast<std::int64_t>(len);
  store.Add(downflow_key_, d);
  if (counts.compress != 0) store.Add(compressflow_key_, counts.compress);
  if (counts.encrypt != 0) store.Add(encryptflow_key_, counts.encrypt);
  store.Add(flowup_key, d);
  std::shared_ptr<UdpVisitor> v = FindUdp(c);
  if (v && alive() && v->bound.load(std::memory_order_acquire) && !counts.oversized) {
    if (config_.proxy_version != 0 && first) {
      std::string header = ProxyHeader(c, v->local_ip, v->local_port);
      v->client->Send(header.data(), header.size());
    }
    if (!pack.empty()) v->client->Send(pack.data(), pack.size());
  }
}

void EngineInstance::OnUdpDatagram(UdpVisitor& v, const std::uint8_t* data, std::size_t len) {
  if (!v.bound.load(std::memory_order_acquire) || !alive()) return;
  // A node that does not keep up loses datagrams, as a network would.
  if (node_agent_->PendingSendBytes(v.link) > shared_.options.high_water) return;
  std::string_view datagram(reinterpret_cast<const char*>(data), len);
  std::string out_buf;
  std::string_view out = datagram;
  TransformCounts counts;
  if (config_.transforms.any()) {
    out_buf = ToNode(datagram, config_.transforms, &counts);
    out = out_buf;
  }
  if (!out.empty()) node_agent_->Send(v.link, out);
  auto& store = shared_.store;
  const auto d = static_cast<std::int64_t>(len);
  store.Add(RecordKey("con_flowdown", config_.node_handle, v.link), d);
  if (counts.compress != 0) store.Add(compressflow_key_, counts.compress);
  if (counts.encrypt != 0) store.Add(encryptflow_key_, counts.encrypt);
  store.Add(upflow_key_, d);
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
