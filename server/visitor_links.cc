/*
 * Brings each visitor of a mapping together with the link the client opens for it. A front
 * connection or a datagram from a new UDP source becomes a Visitor, which PrepareVisitor fills and
 * AdmitVisitor refuses or counts, gives a wid, enters in pending_ and announces to the client. The
 * client's data link presents that wid sealed in its first pack; once it is opened,
 * NameVisitorLink takes the visitor out of pending_ and pairs the two, and from then on data
 * passes both ways. CloseVisitor undoes all of this, whichever side ends first.
 */
#include <algorithm>

#include "server/access_list.h"
#include "server/http_head.h"
#include "server/relay_node_impl.h"
#include "server/text_util.h"

namespace portlyn::server {

using common::JsonDoc;

namespace {

// For this long a refused source's datagrams are dropped without a new admission check; the first
// one after it is judged afresh.
constexpr std::int64_t kRefusedUdpMemoryMs = 10000;
// Refused new UDP sources of one mapping are announced and logged alone at most
// once per this interval; the rest go into one summary per interval.
constexpr std::int64_t kUdpRefusalSummaryMs = 1000;
// The longest visitor id the node hands out.
constexpr std::size_t kMaxWid = 64;
// Visitor links expected from one client address at most; the oldest go first.
constexpr std::size_t kMaxExpectedLinks = 4096;

}  // namespace

// Overrides queue per mapping and each serves one visitor, oldest first. A used-up queue stays in
// the map, hence the test for an empty one.
bool RelayNode::Impl::TakeOverride(std::int64_t mapping_id, std::string* ip, std::uint16_t* port) {
  common::MutexLock lock(override_mutex_);
  auto it = overrides_.find(mapping_id);
  if (it == overrides_.end() || it->second.empty()) return false;
  *ip = it->second.front().first;
  *port = it->second.front().second;
  it->second.pop_front();
  return true;
}

// An empty result means admitted, with a place already taken in active. Such a visitor must be
// marked as counted, or CloseVisitor will not give the place back.
std::string RelayNode::Impl::Admission(const InstancePtr& instance, const std::string& ip) {
  // Looked up before locking, so the instance's mutex is not held during the lookup.
  const std::string location = LocationOfAddress(ip);
  common::MutexLock lock(instance->mutex);
  if (instance->closed) return "映射已停止";
  std::string refusal = AccessRefusal(instance->rules, ip, location);
  if (!refusal.empty()) {
    ++access_refused_;
    return refusal;
  }
  // Test and increment share one lock: with maxcon 10 and active 9, two visitors arriving together
  // cannot both get the last place.
  if (instance->active >= instance->plan.maxcon) {
    return "连接数已达上限（" + std::to_string(instance->plan.maxcon) + "），已拒绝连接";
  }
  ++instance->active;
  return "";
}

void RelayNode::Impl::Announce(const InstancePtr& instance, const VisitorPtr& visitor,
                               const std::string& status) {
  {
    common::MutexLock lock(instance->mutex);
    // Before the start reply has gone out, the visitor is kept in early with its status and
    // nothing is sent yet.
    if (!instance->announcing) {
      instance->early.emplace_back(visitor, status);
      return;
    }
  }
  SendJoin(instance, visitor->ip, visitor->port, visitor->handle,
           status.empty() ? visitor->wid : std::string(), status);
}

void RelayNode::Impl::SendJoin(const InstancePtr& instance, const std::string& ip,
                               std::uint16_t port, std::uint64_t handle, const std::string& wid,
                               const std::string& status) {
  LinkPtr link = instance->link.lock();
  // The instance holds its link weakly; once the client's link is gone the message is dropped.
  if (!link) return;
  JsonDoc doc;
  doc.SetText("type", "WSjoin_" + instance->protocol);
  doc.SetText("token", instance->token);
  doc.SetText("ip", ip);
  doc.SetText("port", std::to_string(port));
  doc.SetText("location", LocationOfAddress(ip));
  doc.SetText("time", NowDateTimeText());
  doc.SetText("wsocket", std::to_string(handle));
  doc.SetText("wid", wid);
  doc.SetText("status", status);
  int jd_buffer;
  {
    // The plan is read under the instance's mutex, and the lock ends before the message is sent.
    common::MutexLock lock(instance->mutex);
    jd_buffer = instance->plan.jd_buffer;
  }
  doc.SetText("jd_buffer", std::to_string(jd_buffer));
  SendOnLink(link, doc.Serialise());
}

// True means this refusal is to be told alone. A first one at time T returns true and opens a
// quiet second; others at T+200 and T+700 only raise held to 2, the later one overwriting the
// address and status kept for the summary.
bool RelayNode::Impl::HoldUdpRefusal(const InstancePtr& instance, const VisitorPtr& v,
                                     const std::string& status, std::int64_t now) {
  ++udp_sources_refused_;
  common::MutexLock lock(instance->mutex);
  instance->udp_refused[v->udp_key] = now + kRefusedUdpMemoryMs;
  Instance::UdpRefusals& held = instance->udp_refusals;
  // While a summary is still owed, a new refusal joins it even after the quiet time has ended, so
  // the count is not overtaken by a single announcement.
  if (held.held == 0 && now >= held.quiet_until_ms) {
    held.quiet_until_ms = now + kUdpRefusalSummaryMs;
    return true;
  }
  ++held.held;
  held.ip = v->ip;
  held.port = v->port;
  held.handle = v->handle;
  held.status = status;
  return false;
}

void RelayNode::Impl::SummariseUdpRefusals(const InstancePtr& instance, std::int64_t now) {
  Instance::UdpRefusals held;
  {
    common::MutexLock lock(instance->mutex);
    Instance::UdpRefusals& own = instance->udp_refusals;
    // Before the start reply has gone out they wait, as early visitors do.
    if (own.held == 0 || now < own.quiet_until_ms || !instance->announcing) return;
    // Copied out and reset under the lock, then logged and sent without it, because SendJoin takes
    // the same mutex.
    held = own;
    own.held = 0;
    // Starts the next quiet interval, so refusals that go on give one summary per interval and no
    // single announcement in between.
    own.quiet_until_ms = now + kUdpRefusalSummaryMs;
  }
  const std::string count = std::to_string(held.held);
  log_.Write(kNodeArea, "mapping " + std::to_string(instance->mapping.id) + ": " + count +
                            " more new UDP sources turned away, the last " + held.ip + ":" +
                            std::to_string(held.port) + ": " + held.status);
  SendJoin(instance, held.ip, held.port, held.handle, "",
           "另有 " + count + " 个新的 UDP 来源被拒绝，最近一个：" + held.status);
}

// Expects real_ip and real_port to be set. An override changes only ip and port, the address that
// admission judges and the client is told; the real one stays as it was.
void RelayNode::Impl::PrepareVisitor(const InstancePtr& instance, const VisitorPtr& v) {
  if (!TakeOverride(instance->mapping.id, &v->ip, &v->port)) {
    v->ip = v->real_ip;
    v->port = v->real_port;
  }
  v->last_active_ms = NowSteadyMs();
}

// The visitor must already stand in the instance's map: on a refusal CloseVisitor removes it from
// there, and later events find it there.
void RelayNode::Impl::AdmitVisitor(const InstancePtr& instance, const VisitorPtr& v) {
  std::string status = Admission(instance, v->ip);
  if (!status.empty()) {
    // A TCP or HTTP visitor costs its sender a handshake; new UDP sources cost a
    // datagram each, so past the first they are told in summaries.
    if (v->kind != Visitor::Kind::kUdp || HoldUdpRefusal(instance, v, status, NowSteadyMs())) {
      log_.Write(kNodeArea, "mapping " + std::to_string(instance->mapping.id) + ": visitor " +
                                v->ip + ":" + std::to_string(v->port) + " turned away: " + status);
      Announce(instance, v, status);
    }
    if (v->kind == Visitor::Kind::kHttp) {
      // Queued before CloseVisitor, which disconnects the visitor.
      v->front_agent->Send(v->front_id,
                           HttpErrorResponse(403, "Forbidden", "portlyn: access refused\n"));
    }
    // The visitor was not marked as counted, so this leaves active alone and writes no "left"
    // line.
    CloseVisitor(v, "turned away");
    return;
  }
  { v->MarkCounted(); }
  v->wid = SecureToken(32);
  v->deadline_ms = NowSteadyMs() + config_.wid_timeout_ms;
  {
    // Entered in pending_ before the announcement goes out, since the client may present the wid
    // as soon as it has read it.
    common::MutexLock lock(pending_mutex_);
    pending_[v->wid] = v;
    ExpectLink(instance, v);
  }
  Announce(instance, v, "");
}

// The caller holds pending_mutex_, which guards expected_links_ too.
void RelayNode::Impl::ExpectLink(const InstancePtr& instance, const VisitorPtr& v) {
  LinkPtr link = instance->link.lock();
  if (!link) return;
  std::deque<ExpectedLink>& expected = expected_links_[link->ip];
  // Entries are added one at a time after this test, so the size cannot pass the limit and "==" is
  // enough.
  if (expected.size() == kMaxExpectedLinks) expected.pop_front();
  // A UDP visitor's link is expected too (with no lane), so that the links after it
  // still meet their own visitors' lanes.
  const int lane = v->front_agent ? v->front_agent->Lane(v->front_id) : -1;
  expected.push_back({lane, v->deadline_ms});
}

// Uses up one expectation per call: with a front entry past its deadline and a live one behind it,
// both are removed and the second's lane is returned. The match goes by order alone and may name
// another visitor's lane; the pairing itself goes by wid.
int RelayNode::Impl::ExpectedLinkLane(const std::string& address) {
  const std::int64_t now = NowSteadyMs();
  common::MutexLock lock(pending_mutex_);
  auto it = expected_links_.find(address);
  if (it == expected_links_.end()) return -1;
  int lane = -1;
  std::deque<ExpectedLink>& expected = it->second;
  while (!expected.empty()) {
    const ExpectedLink next = expected.front();
    expected.pop_front();
    if (next.deadline_ms >= now) {
      lane = next.lane;
      break;
    }
  }
  // An emptied queue is removed, so addresses without expected links do not pile up in the map.
  if (expected.empty()) expected_links_.erase(it);
  return lane;
}

// Sums front connections only; UDP visitors are not in front_visitors. Instances are read one
// after another, so the total is not a snapshot of one moment.
std::size_t RelayNode::Impl::QueuedTowardsVisitors() const {
  std::vector<InstancePtr> all;
  {
    common::MutexLock lock(instances_mutex_);
    // The pointers are copied first, so instances_mutex_ is not held while each instance's own
    // mutex is taken.
    for (auto& [token, instance] : instances_) all.push_back(instance);
  }
  std::size_t total = 0;
  for (auto& instance : all) {
    common::MutexLock lock(instance->mutex);
    for (auto& [id, v] : instance->front_visitors) total += v->front_agent->PendingSendBytes(id);
  }
  return total;
}

void RelayNode::Impl::CloseVisitor(const VisitorPtr& v, std::string_view why) {
  // Either side, or both at once, may get here. Only the first caller passes, so the place in
  // active is given back once.
  if (v->closed.exchange(true)) return;
  InstancePtr instance = v->instance;
  v->ReleaseCharge();
  const bool counted = v->counted();
  {
    common::MutexLock lock(instance->mutex);
    if (v->kind == Visitor::Kind::kUdp) {
      // The key may by now belong to a newer visitor of the same source, so the entry goes only if
      // it is still this visitor. The other maps are treated alike.
      if (auto it = instance->udp_visitors.find(v->udp_key);
          it != instance->udp_visitors.end() && it->second == v) {
        instance->udp_visitors.erase(it);
      }
    } else if (auto it = instance->front_visitors.find(v->front_id);
               it != instance->front_visitors.end() && it->second == v) {
      instance->front_visitors.erase(it);
    }
    if (counted) --instance->active;
  }
  // Refused visitors have no wid; a paired one has already left pending_ and is simply not found.
  if (!v->wid.empty()) {
    common::MutexLock lock(pending_mutex_);
    if (auto it = pending_.find(v->wid); it != pending_.end() && it->second == v)
      pending_.erase(it);
  }
  // Comes after the maps are cleared. Close events that follow end quickly: OnFrontClose finds no
  // entry, and OnDataClose meets the closed flag.
  v->Disconnect();
  if (counted && why != "the mapping stopped") {
    log_.Write(kNodeArea, "mapping " + std::to_string(instance->mapping.id) + ": visitor " + v->ip +
                              ":" + std::to_string(v->port) + " left (" + std::string(why) + ")");
  }
}

void RelayNode::Impl::OnFrontConnected(const std::weak_ptr<Instance>& weak, net::ConnId id) {
  InstancePtr instance = weak.lock();
  if (!instance) return;
  if (instance->closed) {
    instance->front->Disconnect(id, true);
    return;
  }
  // Nothing is read until the client's visitor link is paired.
  instance->front->PauseReceive(id, true);
  auto v = std::make_shared<Visitor>(Visitor::Kind::kTcp, instance, shared_);
  v->front_agent = instance->front;
  v->front_id = id;
  v->handle = id;
  instance->front->RemoteAddress(id, &v->real_ip, &v->real_port);
  v->real_ip = NormaliseAddress(v->real_ip);
  PrepareVisitor(instance, v);
  {
    common::MutexLock lock(instance->mutex);
    // Entered before admission, so a connection that closes meanwhile is found by OnFrontClose.
    instance->front_visitors[id] = v;
  }
  AdmitVisitor(instance, v);
}

// The returned pointer shares ownership, so the visitor stays alive after the lock is released
// even if another thread closes it.
VisitorPtr RelayNode::Impl::FrontVisitor(const std::weak_ptr<Instance>& weak, net::ConnId id) {
  InstancePtr instance = weak.lock();
  if (!instance) return nullptr;
  common::MutexLock lock(instance->mutex);
  auto it = instance->front_visitors.find(id);
  return it == instance->front_visitors.end() ? nullptr : it->second;
}

void RelayNode::Impl::OnFrontReceive(const std::weak_ptr<Instance>& weak, net::ConnId id,
                                     const std::uint8_t* data, std::size_t len) {
  if (VisitorPtr v = FrontVisitor(weak, id)) v->ToClient(data, len);
}

void RelayNode::Impl::OnFrontClose(const std::weak_ptr<Instance>& weak, net::ConnId id) {
  if (VisitorPtr v = FrontVisitor(weak, id)) CloseVisitor(v, "the visitor closed");
}

// Neighbouring datagrams of one sender are passed on as one run with a single lookup: senders A A
// B A give runs of 2, 1 and 1, which keeps the order of arrival.
void RelayNode::Impl::OnUdpBatch(const std::weak_ptr<Instance>& weak, const UdpDatagram* batch,
                                 std::size_t count) {
  InstancePtr instance = weak.lock();
  if (!instance || instance->closed) return;
  // Keeps n within the run array, whatever count is passed.
  count = std::min(count, UdpSocket::kMaxBatch);
  std::string_view run[UdpSocket::kMaxBatch];
  for (std::size_t i = 0; i < count;) {
    const asio::ip::udp::endpoint& from = batch[i].from;
    std::size_t n = 0;
    // The first comparison is of a datagram with itself, so a run holds at least one and the outer
    // loop moves on. The views point into the batch and are valid only during this call.
    for (; i < count && batch[i].from == from; ++i, ++n) {
      run[n] = std::string_view(reinterpret_cast<const char*>(batch[i].data), batch[i].len);
    }
    if (VisitorPtr v = UdpVisitorOf(instance, from)) {
      v->last_active_ms = NowSteadyMs();
      v->DatagramsToClient(run, n);
    }
  }
}

// A known source gets its visitor, one refused lately gets null, and any other goes through
// admission as a new visitor.
VisitorPtr RelayNode::Impl::UdpVisitorOf(const InstancePtr& instance,
                                         const asio::ip::udp::endpoint& from) {
  std::string ip = NormaliseAddress(from.address().to_string());
  std::string key = ip + "|" + std::to_string(from.port());
  {
    common::MutexLock lock(instance->mutex);
    if (auto it = instance->udp_visitors.find(key); it != instance->udp_visitors.end()) {
      return it->second;
    }
    auto refused = instance->udp_refused.find(key);
    if (refused != instance->udp_refused.end()) {
      // Refused at T, a source is dropped at T+9999 without a check; at T+10000 the entry goes and
      // the source is tried again.
      if (refused->second > NowSteadyMs()) return nullptr;
      instance->udp_refused.erase(refused);
    }
  }
  // The lookup above and the entry below are under separate locks. That relies on UdpSocket
  // handing over one batch at a time, or two calls could each make a visitor for the same source.
  auto v = std::make_shared<Visitor>(Visitor::Kind::kUdp, instance, shared_);
  v->handle = next_udp_handle_++;
  v->real_ip = ip;
  v->real_port = from.port();
  v->udp_key = key;
  PrepareVisitor(instance, v);
  {
    common::MutexLock lock(instance->mutex);
    instance->udp_visitors[key] = v;
  }
  AdmitVisitor(instance, v);
  // After a refusal AdmitVisitor has already closed the visitor, and null makes the caller drop
  // the run.
  return v->closed ? nullptr : v;
}

void RelayNode::Impl::OnDataConnected(net::ConnId id) {
  std::string address;
  std::uint16_t port = 0;
  shared_.data_agent->RemoteAddress(id, &address, &port);
  address = NormaliseAddress(address);
  const std::int64_t now = NowSteadyMs();
  {
    common::MutexLock lock(data_mutex_);
    DataLink& link = data_links_[id];
    link.connected_ms = now;
    link.counted = true;
  }
  if (descriptors_ && !descriptors_->Take()) {
    refusals_.Write(kNodeArea, "visitor links full",
                    "visitor link " + std::to_string(id) + " from " + address +
                        " closed: the connection table is full",
                    now);
    shared_.data_agent->Disconnect(id, true);
    return;
  }
  const HandshakeGate::Entry entry = data_gate_.Enter(address, id, now);
  if (!entry.admitted) {
    refusals_.Write(kNodeArea, "visitor links of an address",
                    "visitor link " + std::to_string(id) + " from " + address +
                        " closed: too many links of this address without a visitor id",
                    now);
    shared_.data_agent->Disconnect(id, true);
    return;
  }
  // The newcomer is admitted, but an older link of the same address that has still not named its
  // visitor makes way for it.
  if (entry.evict != 0) {
    refusals_.Write(kNodeArea, "slow visitor links",
                    "visitor link " + std::to_string(entry.evict) + " from " + address +
                        " closed for a newcomer: it has named no visitor for long",
                    now);
    shared_.data_agent->Disconnect(entry.evict, true);
  }
  common::MutexLock lock(data_mutex_);
  // Stored only after admission: a non-empty address marks a link that holds a place in
  // data_gate_.
  if (auto it = data_links_.find(id); it != data_links_.end()) it->second.address = address;
}

void RelayNode::Impl::LeaveDataGate(net::ConnId id) {
  std::string address;
  {
    common::MutexLock lock(data_mutex_);
    auto it = data_links_.find(id);
    if (it == data_links_.end() || it->second.address.empty()) return;
    // Taking the address out under the lock makes the place be given back once, though the first
    // pack, the naming and the close all try to.
    address.swap(it->second.address);
  }
  data_gate_.Leave(address, id);
}

// A link without a visitor is still unnamed and its bytes are taken as the sealed wid; with one,
// they are the visitor's traffic.
void RelayNode::Impl::OnDataReceive(net::ConnId id, const std::uint8_t* data, std::size_t len) {
  VisitorPtr v;
  {
    common::MutexLock lock(data_mutex_);
    auto it = data_links_.find(id);
    if (it == data_links_.end()) return;
    v = it->second.visitor;
  }
  std::string_view bytes(reinterpret_cast<const char*>(data), len);
  if (!v) {
    // The first pack names the visitor: its wid sealed with the node key. Nothing
    // more is read from the link until it is opened.
    if (len > links_->opener().MaxSealedText(kMaxWid)) {
      // An empty wid matches no visitor, so an oversized pack ends in the same refusal as an
      // unknown id, with nothing unsealed.
      NameVisitorLink(id, std::string());
      return;
    }
    std::string address;
    std::uint16_t port = 0;
    shared_.data_agent->RemoteAddress(id, &address, &port);
    address = NormaliseAddress(address);
    const std::int64_t now = NowSteadyMs();
    // Asked before Submit, so an address over its rate costs no unsealing.
    if (!visitor_openings_.Take(address, now)) {
      refusals_.Write(kNodeArea, "visitor id rate",
                      "visitor link " + std::to_string(id) + " from " + address +
                          " closed: too many visitor ids of this address",
                      now);
      shared_.data_agent->Disconnect(id, true);
      return;
    }
    LeaveDataGate(id);
    // Paused before Submit because NameVisitorLink resumes reading; the other way round, the pause
    // could come last and leave a paired link silent.
    shared_.data_agent->PauseReceive(id, true);
    const SealOpener::Outcome outcome = links_->opener().Submit(
        address, std::string(bytes), [this, id](std::string wid) { NameVisitorLink(id, wid); },
        [this, id] { shared_.data_agent->Disconnect(id, true); });
    if (outcome != SealOpener::Outcome::kQueued) {
      refusals_.Write(
          kNodeArea, outcome == SealOpener::Outcome::kReplayed ? "replayed wid" : "busy",
          "visitor link " + std::to_string(id) + " from " + address + " closed: " +
              (outcome == SealOpener::Outcome::kReplayed ? "its visitor id was presented before"
                                                         : "too many waiting"),
          now);
      shared_.data_agent->Disconnect(id, true);
    }
    return;
  }
  if (v->closed) return;
  if (!v->ToVisitor(bytes)) {
    log_.Write(kNodeArea, "visitor link " + std::to_string(id) +
                              " closed: a pack that does not decode with the mapping's transforms");
    CloseVisitor(v, "a pack that does not decode");
  }
}

// Finding and erasing the wid under one lock makes it good for one link: a second link with the
// same wid is turned away as unknown.
void RelayNode::Impl::NameVisitorLink(net::ConnId id, const std::string& wid) {
  LeaveDataGate(id);
  VisitorPtr v;
  {
    common::MutexLock lock(pending_mutex_);
    if (auto it = pending_.find(wid); !wid.empty() && it != pending_.end()) {
      v = it->second;
      pending_.erase(it);
    }
  }
  if (!v || v->closed) {
    std::string address;
    std::uint16_t port = 0;
    shared_.data_agent->RemoteAddress(id, &address, &port);
    log_.Write(kNodeArea, "visitor link " + std::to_string(id) + " from " +
                              NormaliseAddress(address) +
                              " closed: it presented an unknown or expired visitor id");
    shared_.data_agent->Disconnect(id, true);
    return;
  }
  {
    common::MutexLock lock(data_mutex_);
    auto it = data_links_.find(id);
    if (it == data_links_.end()) {
      // The link closed while its wid was being opened, and with the wid used up no other link can
      // take its place. data_mutex_ is held while CloseVisitor takes the instance's and the
      // pending mutex, so do not take data_mutex_ while holding either of those.
      CloseVisitor(v, "its visitor link closed");
      return;
    }
    // Set before Pair, so a link that closes from here on takes its visitor with it through
    // OnDataClose.
    it->second.visitor = v;
  }
  // Counts the links that ended up on the same lane as their visitor's front connection; UDP
  // visitors have none and are left out.
  if (v->front_agent && shared_.data_agent->Lane(id) == v->front_agent->Lane(v->front_id)) {
    ++links_beside_visitors_;
  }
  v->Pair(id);
  // CloseVisitor may have run before Pair gave the visitor this link and so missed it; reading the
  // flag again lets the link be cut here.
  if (v->closed) {
    shared_.data_agent->Disconnect(id, false);
    return;
  }
  // Reading resumes only now, so the next bytes find the visitor set and paired.
  shared_.data_agent->PauseReceive(id, false);
}

void RelayNode::Impl::OnDataClose(net::ConnId id) {
  VisitorPtr v;
  std::string gated;
  bool counted = false;
  {
    common::MutexLock lock(data_mutex_);
    auto it = data_links_.find(id);
    if (it == data_links_.end()) return;
    v = std::move(it->second.visitor);
    gated = std::move(it->second.address);
    counted = it->second.counted;
    // The entry is emptied and erased under the lock and the rest is done outside it. CloseVisitor
    // returns at once if the visitor was closed before.
    data_links_.erase(it);
  }
  if (counted && descriptors_) descriptors_->Give();
  if (!gated.empty()) data_gate_.Leave(gated, id);
  if (v) CloseVisitor(v, "its visitor link closed");
}

}  // namespace portlyn::server
