#include "engine/engine_instance.h"

#include <algorithm>
#include <chrono>

#include "common/crypto.h"
#include "common/net/name_lookup.h"
#include "common/text_codec.h"
#include "engine/bandwidth_limiter.h"
#include "engine/descriptor_budget.h"
#include "engine/engine_texts.h"
#include "engine/memory_trim.h"
#include "engine/proxy_header.h"

namespace portlyn::engine {

using common::TextToInt;

std::string RecordKey(std::string_view field, std::uint64_t a, std::uint64_t c) {
  std::string key(field);
  key += std::to_string(a);
  key += '_';
  key += std::to_string(c);
  return key;
}

EngineInstance::EngineInstance(EngineShared shared, InstanceConfig config)
    : shared_(shared),
      config_(std::move(config)),
      label_(app::ProtocolText(config_.family)),
      upflow_key_("upflow=" + config_.token),
      downflow_key_("downflow=" + config_.token),
      compressflow_key_("compressflow=" + config_.token),
      encryptflow_key_("encryptflow=" + config_.token) {}

EngineInstance::~EngineInstance() { Shutdown(); }

void EngineInstance::Start() {
  // Every instance relays on the engine's one I/O pool, and a visitor's LocalLink
  // runs on the lane of its VisitorLink: relaying a message wakes one thread, not
  // two, and the threads do not grow with the mappings. The limiter's waits are
  // timers on the same lane, so no thread is held while tokens come.
  net::Options options;
  options.pool = &shared_.io_pool;
  options.max_connections = config_.max_connections;
  options.reuse_address = true;
  net::Options local_options = options;
  EngineInstance* self = this;  // the agents never outlive the instance
  net::Handlers node;
  if (config_.family == app::Protocol::kUdp) {
    node.on_connected = [self](net::ConnId c) { self->OnUdpVisitorConnected(c); };
    node.on_receive_packs = [self](net::ConnId c, const net::PackView* p, std::size_t n) {
      self->OnUdpPacks(c, p, n);
    };
    node.on_close = [self](net::ConnId c, net::Op op, int e) {
      self->OnUdpVisitorClosed(c, op, e);
    };
  } else {
    node.on_connected = [self](net::ConnId c) { self->OnVisitorConnected(c); };
    node.on_receive = [self](net::ConnId c, const std::uint8_t* d, std::size_t n) {
      self->OnNodeChunk(c, d, n);
    };
    // Packs that are only encrypted are taken a read at a time and decrypted side by
    // side; compressed ones one at a time, so that the queue check before each pack
    // inflates bounds what joins the queue.
    if (config_.transforms.encrypt() && !config_.transforms.compress) {
      node.on_receive_packs = [self](net::ConnId c, const net::PackView* p, std::size_t n) {
        self->OnNodePacks(c, p, n);
      };
    }
    node.on_close = [self](net::ConnId c, net::Op op, int e) { self->OnVisitorClosed(c, op, e); };
    net::Handlers local;
    local.on_connected = [self](net::ConnId l) { self->OnLocalConnected(l); };
    local.on_receive = [self](net::ConnId l, const std::uint8_t* d, std::size_t n) {
      self->OnLocalChunk(l, d, n);
    };
    local.on_close = [self](net::ConnId l, net::Op op, int e) { self->OnLocalClosed(l, op, e); };
    local_agent_ = std::make_unique<net::TcpAgent>(false, local_options, std::move(local));
  }
  if (config_.family == app::Protocol::kUdp) {
    // Once for the instance, on the starting thread: every visitor's client is then
    // aimed at the address without a look-up of its own.
    udp_local_ip_ = net::GetIpAddress(config_.local_ip);
    OpenReleases();
  }
  node_agent_ = std::make_unique<net::TcpAgent>(true, options, std::move(node));
  node_agent_->Start();
  if (local_agent_) local_agent_->Start();
}

void EngineInstance::Shutdown() {
  MarkGone();
  if (node_agent_) node_agent_->Stop();
  if (local_agent_) local_agent_->Stop();
  std::vector<std::shared_ptr<UdpVisitor>> left;
  {
    common::MutexLock lk(udp_mu_);
    for (auto& [c, v] : udp_by_link_) left.push_back(std::move(v));
    udp_by_link_.clear();
  }
  // Every client waiting for its release goes now, then those still bound.
  CloseReleases();
  for (auto& v : left) Finish(std::move(v));
}

bool EngineInstance::RestartNodeAgent() {
  if (!node_agent_) return false;
  node_agent_->Stop();
  return node_agent_->Start();
}

std::pair<std::size_t, std::size_t> EngineInstance::QueuedBytes(net::ConnId visitor) const {
  std::size_t to_node = node_agent_ ? node_agent_->PendingSendBytes(visitor) : 0;
  std::size_t to_local = 0;
  std::uint64_t l = 0;
  if (local_agent_ && node_agent_->GetExtra(visitor, &l) && l != 0 && (l & kStashTag) == 0) {
    to_local = local_agent_->PendingSendBytes(l);
  }
  return {to_node, to_local};
}

std::pair<int, int> EngineInstance::VisitorLanes(net::ConnId visitor) const {
  if (!node_agent_) return {-1, -1};
  std::uint64_t l = 0;
  const bool paired =
      local_agent_ && node_agent_->GetExtra(visitor, &l) && l != 0 && (l & kStashTag) == 0;
  return {node_agent_->Lane(visitor), paired ? local_agent_->Lane(l) : -1};
}

std::size_t EngineInstance::VisitorCount() const {
  return node_agent_ ? node_agent_->ConnectionCount() : 0;
}

std::size_t EngineInstance::DescriptorsInUse() const {
  std::size_t n = VisitorCount();
  if (local_agent_) {
    n += local_agent_->ConnectionCount();
  } else {
    common::MutexLock lk(udp_mu_);
    n += udp_by_link_.size() * (kDescriptorsPerUdpVisitor - 1);
  }
  return n;
}

std::size_t EngineInstance::DescriptorsPerVisitor() const {
  return config_.family == app::Protocol::kUdp ? kDescriptorsPerUdpVisitor : kDescriptorsPerVisitor;
}

void EngineInstance::DropOversized(net::ConnId c) {
  LogId(c,
        "节点数据包解压后超过 " + std::to_string(kMaxInflatedPack >> 20) + " MB，已断开该访客连接");
  node_agent_->Disconnect(c, true);
}

void EngineInstance::Log(std::string_view text) const {
  if (shared_.options.connection_log) shared_.options.connection_log(label_, config_.name, text);
}

void EngineInstance::LogId(net::ConnId c, std::string_view text) const {
  std::string line = "[" + std::to_string(c) + "] ";
  line += text;
  Log(line);
}

void EngineInstance::LogNodeClose(net::ConnId c, int error) const {
  if (error == net::kErrConnRefused || error == net::kErrTimedOut) {
    LogId(c, "连接节点服务器失败！");
  } else if (error != 0 && error != net::kErrConnAborted) {
    LogId(c, "节点服务器主动断开连接（可通过 cmd 输入 net helpmsg " + std::to_string(error) +
                 "，来获取答案）");
  }
}

void EngineInstance::WriteExitLine(net::ConnId c) const {
  const std::uint64_t a = config_.node_handle;
  auto& store = shared_.store;
  std::int64_t seconds = OnlineSeconds(store.Get(RecordKey("con_time", a, c)), std::time(nullptr));
  LogId(c, "远程客户已退出，在线时长：" + ShortDuration(seconds) + "，接收流量：" +
               ByteText(TextToInt(store.Get(RecordKey("con_flowup", a, c)))) + "，发送流量：" +
               ByteText(TextToInt(store.Get(RecordKey("con_flowdown", a, c)))));
}

void EngineInstance::RemoveRecord(net::ConnId c) {
  const std::uint64_t a = config_.node_handle;
  for (std::string_view field :
       {"con_ip", "con_port", "con_location", "con_time", "con_flowup", "con_flowdown"}) {
    shared_.store.Remove(RecordKey(field, a, c));
  }
}

void EngineInstance::Announce(const VisitorAnnouncement& a) {
  auto& store = shared_.store;
  const std::uint64_t aid = config_.node_handle;
  common::MutexLock lk(announce_mu_);
  // The random source repeats itself after a while: never replace a pending stash,
  // walk on to the next free number instead.
  int n = common::RandomInt(10000000, 99999999);
  std::string key = "wspack" + std::to_string(n);
  while (!store.PutIfAbsent(key, a.wid)) {
    n = n >= 99999999 ? 10000000 : n + 1;
    key = "wspack" + std::to_string(n);
  }
  net::ConnId c = node_agent_->Connect(config_.node_ip, config_.node_port,
                                       kStashTag | static_cast<std::uint64_t>(n));
  if (c == 0) {
    store.Remove(key);  // no link will ever come for it
  } else {
    shared_.trim.Arrived();
  }
  LogId(c, "远程客户已加入，连接IP：" + a.ip + "，所属地区：" + a.location);
  BandwidthLimiter::Limits limits;
  limits.jd_buffer = std::clamp<std::int64_t>(TextToInt(a.jd_buffer), 0, kMaxRateMbit);
  shared_.limiter.SetLimits(aid, limits);
  // The sender charges the LocalAgent's set: the update reaches it as well.
  if (config_.local_handle != 0) shared_.limiter.SetLimits(config_.local_handle, limits);
  store.Put("jd_buffer=" + config_.token, a.jd_buffer);
  if (c == 0) return;
  store.Put(RecordKey("con_ip", aid, c), a.ip);
  store.Put(RecordKey("con_port", aid, c), a.port);
  store.Put(RecordKey("con_location", aid, c), a.location);
  store.Put(RecordKey("con_time", aid, c), a.time);
}

std::string EngineInstance::Identify(net::ConnId c, std::uint64_t extra) {
  std::string wid;
  if ((extra & kStashTag) != 0) {
    wid = shared_.store.Take("wspack" + std::to_string(extra & ~kStashTag));
  }
  if (wid.empty()) {
    LogId(c, "获取本地内存数据失败，请重新启动映射！");
    return {};
  }
  // The node opens the sealed bytes of the "wid" as they travelled on its link.
  std::string sealed = shared_.node_sealer.Seal(common::Utf8ToGbk(wid));
  node_agent_->Send(c, sealed);
  return wid;
}

std::string EngineInstance::ProxyHeader(net::ConnId c, std::string_view dest_ip,
                                        std::uint16_t dest_port) const {
  const std::uint64_t a = config_.node_handle;
  std::string ip = shared_.store.Get(RecordKey("con_ip", a, c));
  auto port = static_cast<std::uint16_t>(TextToInt(shared_.store.Get(RecordKey("con_port", a, c))));
  return BuildProxyHeader(
      config_.proxy_version,
      config_.family == app::Protocol::kUdp ? ProxyTransport::kDatagram : ProxyTransport::kStream,
      ip, port, dest_ip, dest_port);
}

}  // namespace portlyn::engine
