/*
 * Serves visitors on the shared HTTP front. Bytes of a new connection gather in its http_conns_
 * record until ReadHttpHost finds the host, which routes_ maps to a running mapping. From then on
 * a Visitor stands in the record and later bytes go straight to it. Each lock is released before
 * the agent or the visitor is called.
 */
#include "server/http_head.h"
#include "server/relay_node_impl.h"
#include "server/text_util.h"

namespace portlyn::server {

using common::JsonDoc;

void RelayNode::Impl::OnHttpConnected(net::ConnId id) {
  common::MutexLock lock(http_mutex_);
  http_conns_[id].since_ms = NowSteadyMs();
}

void RelayNode::Impl::OnHttpReceive(net::ConnId id, const std::uint8_t* data, std::size_t len) {
  VisitorPtr v;
  std::string head;
  {
    common::MutexLock lock(http_mutex_);
    auto it = http_conns_.find(id);
    if (it == http_conns_.end()) return;
    // The visitor is copied out so that ToClient runs without http_mutex_.
    v = it->second.visitor;
    if (!v) {
      it->second.head.append(reinterpret_cast<const char*>(data), len);
      head = it->second.head;
    }
  }
  if (v) {
    v->ToClient(data, len);
    return;
  }
  std::string host;
  auto reply_and_close = [&](int status, std::string_view reason, std::string_view body) {
    http_agent_->Send(id, HttpErrorResponse(status, reason, body));
    http_agent_->Disconnect(id, false);
  };
  switch (ReadHttpHost(head, &host)) {
    case HeadState::kNeedMore:
      return;
    case HeadState::kBad:
      return reply_and_close(400, "Bad Request", "portlyn: not an HTTP request\n");
    case HeadState::kTooLarge:
      return reply_and_close(431, "Request Header Fields Too Large", "portlyn: head too large\n");
    case HeadState::kComplete:
      break;
  }
  InstancePtr instance;
  {
    common::MutexLock lock(instances_mutex_);
    if (auto it = routes_.find(host); it != routes_.end()) instance = it->second.lock();
  }
  if (!instance || instance->closed) {
    return reply_and_close(404, "Not Found", "portlyn: no mapping is bound to this host\n");
  }
  http_agent_->PauseReceive(id, true);
  v = std::make_shared<Visitor>(Visitor::Kind::kHttp, instance, shared_);
  v->front_agent = http_agent_;
  v->front_id = id;
  v->handle = id;
  v->HoldFirst(std::move(head));
  http_agent_->RemoteAddress(id, &v->real_ip, &v->real_port);
  v->real_ip = NormaliseAddress(v->real_ip);
  PrepareVisitor(instance, v);
  {
    // The connection may have closed while no lock was held; OnHttpClose then found no visitor to
    // close, so the new one is given up before it enters front_visitors.
    common::MutexLock lock(http_mutex_);
    auto it = http_conns_.find(id);
    if (it == http_conns_.end()) return;
    it->second.visitor = v;
    it->second.head.clear();
  }
  {
    common::MutexLock lock(instance->mutex);
    instance->front_visitors[id] = v;
  }
  AdmitVisitor(instance, v);
}

void RelayNode::Impl::OnHttpClose(net::ConnId id) {
  VisitorPtr v;
  {
    common::MutexLock lock(http_mutex_);
    auto it = http_conns_.find(id);
    if (it == http_conns_.end()) return;
    v = std::move(it->second.visitor);
    // The record goes first, so data arriving later finds nothing and is ignored.
    http_conns_.erase(it);
  }
  if (v) CloseVisitor(v, "the visitor closed");
}

// HTTP visitors that did not send their head in time.
void RelayNode::Impl::SweepHttpHeads(std::int64_t now) {
  std::vector<net::ConnId> slow;
  {
    common::MutexLock l(http_mutex_);
    for (auto& [id, c] : http_conns_) {
      // since_ms is set on connecting and not renewed by data, so a head sent in drips gains no
      // time. With a limit of 10000, 10000 ms still passes and 10001 does not.
      if (!c.visitor && now - c.since_ms > config_.http_head_timeout_ms) slow.push_back(id);
    }
  }
  for (auto id : slow) {
    http_agent_->Send(id, HttpErrorResponse(408, "Request Timeout", "portlyn: too slow\n"));
    http_agent_->Disconnect(id, false);
  }
}

}  // namespace portlyn::server
