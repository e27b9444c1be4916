/*
 * Builds the client in order of dependence: the shell, then the mapping parts registered with it,
 * then the optional crash capture, and last the actions that use both shell and parts. Destruction
 * runs the other way round.
 */
#include "core/client_core.h"

#include "app/crash_capture_part.h"
#include "core/core_actions.h"
#include "engine/lifecycle.h"
#include "mapping/mapping_list.h"

namespace portlyn::core {

struct ClientCore::Parts {
  engine::MappingParts mapping;
  std::unique_ptr<CoreActions> actions;
};

ClientCore::ClientCore(app::ClientOptions options, app::FrontEnd& front_end, CoreOptions core)
    : client_(std::make_unique<app::Client>(std::move(options), front_end)),
      parts_(std::make_unique<Parts>()) {
  mapping::MappingListOptions list_options;
  list_options.window_draws = core.window_draws;
  parts_->mapping = engine::AddMappingParts(*client_, {}, list_options);
  if (!core.crash_program.empty()) {
    client_->AddComponent(
        std::make_unique<app::CrashCapturePart>(*client_, core.crash_program, core.crash_box));
  }
  // CoreActions copies the set of parts here, so AddMappingParts must already have filled it;
  // parts assigned later would not reach the actions.
  parts_->actions = std::make_unique<CoreActions>(*client_, parts_->mapping);
}

// The actions go first; the client then stops and joins every component.
ClientCore::~ClientCore() {
  parts_->actions.reset();
  client_.reset();
}

app::Client::StartResult ClientCore::Start() { return client_->Start(); }

app::UserActions& ClientCore::actions() { return *parts_->actions; }

}  // namespace portlyn::core
