// The CLI commands of a running mapping's relay: its visitors (the connection
// table), disconnecting one or all of them, and the statistics of its card. Rows
// are numbered from 0 in table order, as "list" shows them. Main thread.
#pragma once

#include <span>

#include "cli/commands.h"

namespace portlyn::cli {

std::span<const Command> RelayCommands();

}  // namespace portlyn::cli
