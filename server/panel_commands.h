// The operator's commands on the service panels' tables: notices, products, the
// confirmation of a top-up (as a payment provider's notification would arrive) and
// an account's balance. Each opens the database of the data directory for itself.
#pragma once

#include <string>
#include <vector>

namespace portlyn::server {

// The usage lines of these commands.
extern const char* const kPanelUsage;

// Runs "notice ...", "product ...", "pay ..." or "balance ..."; returns the exit
// code, or -1 when verb is not one of them (2: wrong arguments).
int RunPanelCommand(const std::string& verb, const std::vector<std::string>& args);

}  // namespace portlyn::server
