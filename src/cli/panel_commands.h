// The service panels' commands of the CLI: notices, checkin, shop, orders, refund,
// flow, and the helpers the member commands share. Main thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace portlyn::cli {

std::span<const Command> PanelCommands();

// Sends with send, then waits (20 s at most) for a change of the panels' view that
// done accepts; false when nothing was sent or no such change came.
bool Ask(app::UserActions& actions, const std::function<bool()>& send,
         const std::function<bool(const app::PanelsView&)>& done);
// The members of each row, in order ("" for a missing one).
std::vector<std::vector<std::string>> RowsOf(const std::vector<app::PanelRow>& rows,
                                             const std::vector<std::string>& members);
// A text's QR symbol as rows of one field each, drawn for a terminal.
std::vector<std::vector<std::string>> QrRows(std::string_view text);

}  // namespace portlyn::cli
