// The operator's commands for the console: operator accounts, the scrapers'
// token and the overview in the terminal. Each opens the database of the data
// directory for itself.
#pragma once

#include <string>
#include <vector>

namespace portlyn::server {

extern const char* const kAdminUsage;

// Runs "admin ..." or "status ..."; returns the exit code, or -1 when verb is
// not one of them (2: wrong arguments).
int RunAdminCommand(const std::string& verb, const std::vector<std::string>& args);

}  // namespace portlyn::server
