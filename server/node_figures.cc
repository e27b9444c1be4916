// The relay node's stored figures: what its running mappings moved, their
// visitors, and the visitors refused by access lists, written
// on the node's job thread every [admin] traffic_flush and at a mapping's stop.
#include "server/admin_store.h"
#include "server/relay_node_impl.h"
#include "server/text_util.h"

namespace portlyn::server {
namespace {

// The traffic of the instance not stored yet; marks it stored.
TrafficDelta TakeDelta(NodeInstance& instance, const std::string& node_id) {
  // Each counter is loaded once, and the same value serves for the difference and the new mark;
  // bytes arriving in between fall into the next delta.
  const std::int64_t in = instance.bytes_in.load();
  const std::int64_t out = instance.bytes_out.load();
  TrafficDelta d{instance.mapping.id, instance.mapping.account_id, node_id, in - instance.stored_in,
                 out - instance.stored_out};
  instance.stored_in = in;
  instance.stored_out = out;
  return d;
}

}  // namespace

void RelayNode::Impl::StoreFigures() {
  std::vector<InstancePtr> running;
  {
    // Only the list is copied under this lock, so the store calls below do not hold it.
    common::MutexLock lock(instances_mutex_);
    running.reserve(instances_.size());
    for (const auto& [token, instance] : instances_) running.push_back(instance);
  }
  std::vector<TrafficDelta> deltas;
  std::vector<LiveMapping> live;
  for (const InstancePtr& instance : running) {
    TrafficDelta d = TakeDelta(*instance, node_.id);
    if (d.bytes_in != 0 || d.bytes_out != 0) deltas.push_back(std::move(d));
    int visitors;
    {
      common::MutexLock lock(instance->mutex);
      visitors = instance->active;
    }
    // Only a changed visitor count is published, which spares a write for steady mappings.
    if (visitors != instance->published_visitors) {
      instance->published_visitors = visitors;
      live.push_back({instance->token, instance->mapping.id, node_.id, visitors});
    }
  }
  const std::int64_t now = NowEpochSeconds();
  AdminStore& store = storage_.admin();
  if (!deltas.empty() && !store.AddTraffic(deltas, now)) {
    log_.Write(kNodeArea, "the traffic figures could not be stored; they are added next time");
    for (const TrafficDelta& d : deltas) {
      for (const InstancePtr& instance : running) {
        if (instance->mapping.id != d.mapping_id) continue;
        // Moving the marks back puts these bytes into the next delta: 700 marked stored with a
        // delta of 200 returns to 500.
        instance->stored_in -= d.bytes_in;
        instance->stored_out -= d.bytes_out;
      }
    }
  }
  if (!live.empty()) store.PublishLive(live, now);
  // The total is read once, so refusals counted during the write stay for the next flush; the mark
  // moves only when the write succeeded.
  const std::uint64_t refused = access_refused_.load();
  if (refused != access_refused_stored_ &&
      store.AddRefused(node_.id, static_cast<std::int64_t>(refused - access_refused_stored_))) {
    access_refused_stored_ = refused;
  }
}

// Writes what has moved since the last flush and drops the live row by token; a delta of zero in
// both directions adds no traffic.
void RelayNode::Impl::StoreFinal(const InstancePtr& instance) {
  AdminStore& store = storage_.admin();
  TrafficDelta d = TakeDelta(*instance, node_.id);
  if (d.bytes_in != 0 || d.bytes_out != 0) store.AddTraffic({d}, NowEpochSeconds());
  store.RemoveLive(instance->token);
}

}  // namespace portlyn::server
