// The texts the service sends that carry stored data: user information, the
// mapping list, the node catalogue, templates and constants. Deterministic for
// the same data, so their digests tell a client whether anything changed.
// Pure functions of their arguments, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_doc.h"
#include "server/config.h"
#include "server/node_directory.h"
#include "server/storage.h"

namespace portlyn::server {

// Every user information member the client reads, from the account and plan.
void FillUserInfo(common::JsonDoc* doc, const Account& account, const Plan& plan);
// The mapping members of a record: nnid, nat_name, protocol, n_ip, n_port,
// w_port (empty for HTTP), server, domain, setting.
void FillMapping(common::JsonDoc* doc, const Mapping& mapping);
// "{...},{...}" with "recycling_time" per mapping (commands by mapping id).
std::string MappingListText(const std::vector<Mapping>& mappings,
                            const std::map<std::int64_t, std::string>& commands = {});

// Whole messages, serialised as UTF-8 JSON (the caller converts for the wire).
std::string UserInfoMessage(const Account& account, const Plan& plan);
std::string NatInfoMessage(const std::vector<Mapping>& mappings, std::string_view process_info,
                           const std::map<std::int64_t, std::string>& commands = {});
std::string ConstantInfoMessage(std::string_view bwlist, std::string_view apt,
                                std::string_view free_card_info);
// "num" and the members with suffix 1..num for every line of the settings;
// online_counts[i] is the number of mappings running on line i.
std::string ServerInfoMessage(const ServerConfig& config, const NodeDirectory& directory,
                              const std::vector<int>& online_counts);
// Templates one per line (CR LF), five fields separated by "|".
std::string TemplateText(const std::vector<Template>& templates);

}  // namespace portlyn::server
