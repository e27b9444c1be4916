// The CLI commands of the control channel: the account actions of the login page
// (login, logout, register, e-mail codes, password change). Main thread.
#pragma once

#include <span>

#include "cli/commands.h"

namespace portlyn::cli {

std::span<const Command> ControlCommands();

}  // namespace portlyn::cli
