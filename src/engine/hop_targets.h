// The started mappings as the network check's hop lines see them: the state of each
// one's node link and the public address visitors use. Reads the mapping table,
// the run state and the engine records; any thread.
#pragma once

#include <vector>

#include "app/client.h"
#include "control/network_check.h"

namespace portlyn::mapping {
class MappingList;
}

namespace portlyn::engine {

class EngineLifecycle;

std::vector<control::HopTarget> StartedMappingHops(app::Client& client,
                                                   const mapping::MappingList& list,
                                                   EngineLifecycle& engine);

}  // namespace portlyn::engine
