// The service panels' commands of the CLI: notices, checkin, shop, orders, refund,
// flow. Main thread.
#pragma once

#include <span>

#include "cli/commands.h"

namespace portlyn::cli {

std::span<const Command> PanelCommands();

}  // namespace portlyn::cli
