// The CLI commands of the mapping list: list, add, edit, start, stop, restart,
// delete and copy. Rows are numbered from 0 in table order, as "list" shows them.
// Main thread.
#pragma once

#include <span>

#include "cli/commands.h"

namespace portlyn::cli {

std::span<const Command> MappingCommands();

}  // namespace portlyn::cli
