/*
 * Turns accounts, plans, mappings, the lines of the settings and templates into the texts sent to
 * a client. The Fill functions write members into a document they are given, while the message
 * functions make one, set its "type", fill it and serialise it. Numbers go in as text too, so a
 * port 8080 is sent as "8080". The mapping list is first built as a text of its own and then set
 * as a single member; templates are plain text, not JSON.
 */
#include "server/wire_messages.h"

#include "server/text_util.h"

namespace portlyn::server {

using common::JsonDoc;

// Only the members read from a and p vary; the rest are fixed, so the message has the same set of
// members for each account. An empty reg_ip skips the lookup and gives an empty location.
void FillUserInfo(JsonDoc* doc, const Account& a, const Plan& p) {
  const std::string speed = std::to_string(p.speed);
  // The values are owned strings, not views: the texts std::to_string returns would be gone before
  // the loop below reads them.
  const std::pair<const char*, std::string> fields[] = {
      {"uid", std::to_string(a.id)},
      {"name", a.name},
      {"email", a.email},
      {"reg_time", a.reg_time},
      {"reg_ip", a.reg_ip},
      {"reg_location", a.reg_ip.empty() ? "" : LocationOfAddress(a.reg_ip)},
      {"group_level", std::to_string(p.group_level)},
      {"group_name", p.group_name},
      {"group_time", "永久"},
      {"money", "0.00"},
      {"star", "0"},
      {"first_get", "0"},
      {"flow", "0"},
      {"isulf_flow", "0"},
      {"second", "0"},
      {"isulf_second", "0"},
      {"cost", "0"},
      {"isulf_cost", "0"},
      {"max_speed_limit", speed},
      {"percentage", "0"},
      {"maxnat", std::to_string(p.maxnat)},
      {"speed", speed},
      {"buffer_num", std::to_string(p.buffer_num)},
      {"buffer", std::to_string(p.buffer)},
      {"maxcon", std::to_string(p.maxcon)},
      {"discount_time", ""},
      {"discount", "100"},
      {"web", ""},
      {"auth_num", "0"},
      {"moblie", ""},
      {"rname", ""},
      {"idcard", ""},
      {"real_name_time", ""},
      {"free_card_level", "0"},
      {"check_in_max", "0"},
      {"group_compare_txt", ""},
      {"qq_group1", ""},
      {"qq_group2", ""},
      {"qq_group3", ""},
      {"fixed_status", "0"},
      {"ceo_card_id", ""},
      {"ceo_card_hours", "0"},
      {"status", std::to_string(a.status)},
      {"ceo_card_start_time", ""},
      {"ceo_card_group", ""},
      {"auth_msg1", ""},
      {"invite_id", ""},
      {"invite_level", "0"},
      {"invite_apply_time", ""},
      {"invite_status", "0"},
      {"my_reward", "0"},
      {"you_reward", "0"},
      {"money_ratio", "0"},
      {"invite_name", ""},
      {"invite_reward", "0"},
      {"invite_change_money", "0"},
  };
  for (const auto& [key, value] : fields) doc->SetText(key, value);
}

void FillMapping(JsonDoc* doc, const Mapping& m) {
  doc->SetText("nnid", std::to_string(m.id));
  doc->SetText("nat_name", m.nat_name);
  doc->SetText("protocol", m.protocol);
  doc->SetText("n_ip", m.n_ip);
  doc->SetText("n_port", std::to_string(m.n_port));
  // The comparison is exact: "HTTP" sends an empty w_port, another spelling such as "http" sends
  // the number.
  doc->SetText("w_port", m.protocol == "HTTP" ? std::string() : std::to_string(m.w_port));
  doc->SetText("server", m.server);
  doc->SetText("domain", m.domain);
  doc->SetText("setting", m.setting);
}

// No brackets go round the list: no mappings give an empty text, one gives a whole object, and two
// give a text that is not valid JSON until the reader adds brackets.
std::string MappingListText(const std::vector<Mapping>& mappings,
                            const std::map<std::int64_t, std::string>& commands) {
  std::string text;
  for (const auto& m : mappings) {
    JsonDoc doc;
    FillMapping(&doc, m);
    auto it = commands.find(m.id);
    // A mapping without a command still gets the member, empty, so the objects all have the same
    // members.
    doc.SetText("recycling_time", it == commands.end() ? std::string() : it->second);
    if (!text.empty()) text += ",";
    text += doc.Serialise();
  }
  return text;
}

std::string UserInfoMessage(const Account& account, const Plan& plan) {
  JsonDoc doc;
  doc.SetText("type", "back get_user_info");
  FillUserInfo(&doc, account, plan);
  return doc.Serialise();
}

std::string NatInfoMessage(const std::vector<Mapping>& mappings, std::string_view process_info,
                           const std::map<std::int64_t, std::string>& commands) {
  JsonDoc doc;
  doc.SetText("type", "back get_nat_info");
  // The list is text inside a JSON string, so a reader parses the message first and then the
  // content of "result".
  doc.SetText("result", MappingListText(mappings, commands));
  doc.SetText("process_info", process_info);
  return doc.Serialise();
}

std::string ConstantInfoMessage(std::string_view bwlist, std::string_view apt,
                                std::string_view free_card_info) {
  JsonDoc doc;
  doc.SetText("type", "back get_constant_info");
  doc.SetText("bwlist", bwlist);
  doc.SetText("apt", apt);
  doc.SetText("free_card_info", free_card_info);
  return doc.Serialise();
}

std::string ServerInfoMessage(const ServerConfig& config, const NodeDirectory& directory,
                              const std::vector<int>& online_counts) {
  JsonDoc doc;
  doc.SetText("type", "back get_server_info");
  doc.SetText("num", std::to_string(config.lines.size()));
  for (std::size_t i = 0; i < config.lines.size(); ++i) {
    const LineConfig& line = config.lines[i];
    const std::string n = std::to_string(i + 1);
    NodeDirectory::Address address;
    directory.Find(line.node_id, &address);
    // The probe address: the line's own, else its node's, else where clients link.
    const NodeConfig* node = config.FindNode(line.node_id);
    // A probe replaces host and port together, so one source's host is never sent with another's
    // port. The probe's port lands in link_port, which "port_" is read from below.
    if (!line.probe.host.empty()) {
      address = {line.probe.host, line.probe.port};
    } else if (node != nullptr && !node->probe.host.empty()) {
      address = {node->probe.host, node->probe.port};
    }
    doc.SetText("server_" + n, line.name);
    doc.SetText("protocol_" + n, line.protocol);
    doc.SetText("open_port_" + n, line.OpenPortText());
    // The counts may be shorter than the lines: with three lines and two counts, natnum_3 is "0".
    doc.SetText("natnum_" + n, std::to_string(i < online_counts.size() ? online_counts[i] : 0));
    doc.SetText("money_" + n, line.money);
    doc.SetText("resources_" + n, line.resources);
    doc.SetText("star_" + n, std::to_string(line.star));
    doc.SetText("mbps_" + n, line.mbps);
    doc.SetText("buffer_" + n, line.buffer);
    doc.SetText("ip_" + n, address.host);
    doc.SetText("port_" + n, std::to_string(address.link_port));
    doc.SetText("fm_price_" + n, line.fm_price);
    doc.SetText("flow_star_" + n, line.flow_star);
    doc.SetText("domaintxt_" + n, line.domain_hint);
  }
  return doc.Serialise();
}

std::string TemplateText(const std::vector<Template>& templates) {
  std::string text;
  for (const auto& t : templates) {
    // The break goes before each entry but the first, so the text has no trailing CR LF.
    if (!text.empty()) text += "\r\n";
    text += t.name + "|" + t.protocol + "|" + t.n_ip + "|" + t.n_port + "|" + t.tip;
  }
  return text;
}

}  // namespace portlyn::server
