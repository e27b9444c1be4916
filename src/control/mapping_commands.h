// The wire form of every mapping request of the control channel, members in the
// order the service expects; the ControlChannel adds the envelope when it sends
// them. Pure functions, any thread; texts are UTF-8 JSON.
#pragma once

#include <string>
#include <string_view>

#include "control/mapping_record.h"

namespace portlyn::control {

// "add_nat": the eight mapping members from "nat_name" to "setting".
std::string AddNatText(const MappingRecord& record);
// "amend_nat": "nnid", "restart" = "1" only when restart, then the members of "add_nat".
std::string AmendNatText(const MappingRecord& record, bool restart);
std::string RemoveNatText(std::string_view nnid, std::string_view nat_name);
std::string GetServerIpText(std::string_view cid, app::Protocol protocol, std::string_view server);
// The control report of a node's answer to a mapping start.
std::string StartNatReportText(std::string_view nat_token, std::string_view nat_name,
                               std::string_view result, std::string_view cid);
std::string CheckPortText(app::Protocol protocol, std::string_view server, std::string_view port,
                          std::string_view nat_name);
std::string GetServerInfoText();
std::string GetTemplateInfoText();
// Sent on a node link (not the control channel) when the account's limits change.
std::string ChangeNatInfoText(std::string_view login_name, std::string_view nat_token);

}  // namespace portlyn::control
