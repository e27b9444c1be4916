// The CLI commands that move the user's mappings through a mapping file: export
// (the list written to a file or standard output) and import (the entries of a file,
// or of the lines of standard input up to ".", added one after the other, each
// answered by the service). Main thread.
#pragma once

#include <span>

#include "cli/commands.h"

namespace portlyn::cli {

std::span<const Command> FileCommands();

}  // namespace portlyn::cli
