// The command-line options every front end takes (run directory and service
// endpoint overrides) and the environment's key text for the remembered login.
// Plain functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/client.h"
#include "app/status.h"

namespace portlyn::app {

inline constexpr std::string_view kClientOptionsHelp =
    "  --run-dir DIR        settings, logs and the instance lock live in DIR\n"
    "  --server HOST:PORT   the control server for this run\n"
    "  --control-key FILE   the control server's public key (PEM) for this run\n"
    "  --node-key FILE      the relay nodes' public key (PEM) for this run\n"
    "  --probe HOST:PORT    the internet probe address for this run\n"
    "  --round-constant N   the service's cipher round constant for this run\n";

// The environment variable that replaces the key text of the remembered login, and
// the least it must hold: the protection keys with its first 16 bytes.
inline constexpr std::string_view kSavedTextKeyVariable = "PORTLYN_SAVED_TEXT_KEY";
inline constexpr std::size_t kMinSavedTextKeyBytes = 16;

// Takes the options above ("--opt VALUE" or "--opt=VALUE") into options and leaves
// every other argument in rest, in order. The paths (--run-dir, --control-key,
// --node-key) are made absolute against the current directory. Refused (kBadInput,
// the reason) for a missing or bad value.
Status ParseClientArgs(const std::vector<std::string>& args, ClientOptions* options,
                       std::vector<std::string>* rest);
// Applies PORTLYN_SAVED_TEXT_KEY when it is set and not empty. Refused (kBadInput,
// the reason) when it is shorter than 16 bytes: every remembered login would be
// stored empty.
Status ApplyEnvironment(ClientOptions* options);

}  // namespace portlyn::app
