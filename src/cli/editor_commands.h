// The CLI commands of the mapping editor's tools: the node catalogue with measured
// latency (lines), the automatic line pick (autoline), the remote port check
// (checkport) and random port (randomport), the preset templates, the local
// service probe (localprobe), the port picker (ports) and the access lists of a
// mapping (acl). Rows are numbered from 0 in table order, as "list" shows them.
// Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cli/commands.h"

namespace portlyn::cli {

std::span<const Command> EditorCommands();

// `add`/`edit` with the line "auto": the automatic pick for the protocol on the
// catalogue that opening the editor asked for (newer than `seen` replies); the
// picked line goes into *line. The error answer, or nullopt.
std::optional<std::string> PickLineAutomatically(app::UserActions& actions, std::uint64_t seen,
                                                 app::Protocol protocol, std::string* line);

}  // namespace portlyn::cli
