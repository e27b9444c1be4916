/*
 * Builds one hop entry per mapping whose stored status is started, from a snapshot of the table
 * joined with the run state and the node's store records. The entry's address is filled only when
 * both the host and the port are known, so an entry may come back without one.
 */
#include "engine/hop_targets.h"

#include "common/crypto.h"
#include "engine/lifecycle.h"
#include "mapping/mapping_list.h"
#include "mapping/run_state.h"

namespace portlyn::engine {

using mapping::StateKey;

std::vector<control::HopTarget> StartedMappingHops(app::Client& client,
                                                   const mapping::MappingList& list,
                                                   EngineLifecycle& engine) {
  std::vector<control::HopTarget> hops;
  common::KeyedStore& store = client.store();
  for (const control::MappingRecord& r : list.table().Snapshot()) {
    if (store.Get(StateKey(mapping::kNatStatus, r.nnid)) != mapping::kStarted) continue;
    control::HopTarget hop;
    hop.nnid = r.nnid;
    hop.name = r.nat_name;
    hop.protocol = r.protocol;
    const auto link =
        static_cast<net::ConnId>(common::TextToInt(store.Get(StateKey(mapping::kNatId, r.nnid))));
    // Link 0 means none, and the agent is absent until the engine's Create has run, so both are
    // tested before the link is asked.
    hop.link_up =
        link != 0 && engine.node_links() != nullptr && engine.node_links()->IsConnected(link);
    const std::string token = store.Get(StateKey(mapping::kNatToken, r.nnid));
    const std::string node_ip = token.empty() ? std::string() : store.Get("wip=" + token);
    const std::string port = token.empty() ? std::string() : store.Get("pubport=" + token);
    if (!node_ip.empty() && !port.empty()) {
      // Only an IPv6 host contains a colon; it is bracketed to keep the port apart.
      const bool v6 = node_ip.find(':') != std::string::npos;
      hop.address = (v6 ? "[" + node_ip + "]" : node_ip) + ":" + port;
    }
    if (r.protocol == app::Protocol::kHttp) hop.domain = r.domain;
    hops.push_back(std::move(hop));
  }
  return hops;
}

}  // namespace portlyn::engine
