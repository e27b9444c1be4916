// The CLI's commands of identity verification, the verification's reward, the
// membership card and invitations: verify, reward, card, invite. Main thread.
#pragma once

#include <span>

#include "cli/commands.h"

namespace portlyn::cli {

std::span<const Command> MemberCommands();

}  // namespace portlyn::cli
