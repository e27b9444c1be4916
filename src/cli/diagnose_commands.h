// The network check and the update commands of the CLI: diagnose, version, update.
// Main thread.
#pragma once

#include <span>

#include "cli/commands.h"

namespace portlyn::cli {

std::span<const Command> DiagnoseCommands();

}  // namespace portlyn::cli
