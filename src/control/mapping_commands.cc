/*
 * Translates between mapping records and the flat JSON messages about them, in which every member
 * is written as text. The request builders only compose a string with its "type";
 * ControlChannel::SendRequest completes the envelope and sends it. In the other direction, the
 * dispatcher reads the record out of a successful add or amend reply here before it touches the
 * mapping list. Nothing is kept between calls.
 */
#include "control/mapping_commands.h"

#include <initializer_list>
#include <optional>
#include <utility>

#include "common/json_doc.h"

namespace portlyn::control {
namespace {

using Member = std::pair<std::string_view, std::string_view>;

// Serves the requests whose members are all fixed; add and amend fill a document themselves
// because they share the record's members. The views need to live only until the text is returned.
std::string Build(std::string_view type, std::initializer_list<Member> members) {
  common::JsonDoc doc;
  doc.SetText("type", type);
  for (const Member& m : members) doc.SetText(m.first, m.second);
  return doc.Serialise();
}

// Leaves out nnid, which only the amend request adds, and recycling_time, which is read from
// replies but not sent by these builders.
void SetMappingMembers(common::JsonDoc& doc, const MappingRecord& r) {
  doc.SetText("nat_name", r.nat_name);
  doc.SetText("protocol", app::ProtocolText(r.protocol));
  doc.SetText("n_ip", r.n_ip);
  doc.SetText("n_port", r.n_port);
  doc.SetText("w_port", r.w_port);
  doc.SetText("server", r.server);
  doc.SetText("domain", r.domain);
  doc.SetText("setting", r.setting);
}

}  // namespace

// Fills the record, which must not be null, even when it refuses, so the caller has to check the
// status before using it. A missing protocol is accepted as TCP; an unknown one also leaves kTcp
// in the record but returns kBadInput, and the dispatcher then logs the text and leaves the list
// alone.
app::Status ReadMappingRecord(const common::JsonDoc& doc, MappingRecord* record) {
  MappingRecord& r = *record;
  const std::string protocol = doc.GetText("protocol");
  // Without a protocol a mapping is a TCP one, as everywhere in the client.
  const std::optional<app::Protocol> parsed =
      protocol.empty() ? app::Protocol::kTcp : app::ParseProtocol(protocol);
  r.nnid = doc.GetText("nnid");
  r.nat_name = doc.GetText("nat_name");
  r.protocol = parsed.value_or(app::Protocol::kTcp);
  r.n_ip = doc.GetText("n_ip");
  r.n_port = doc.GetText("n_port");
  r.w_port = doc.GetText("w_port");
  r.server = doc.GetText("server");
  r.domain = doc.GetText("domain");
  r.setting = doc.GetText("setting");
  r.recycling_time = doc.GetText("recycling_time");
  if (!parsed) {
    return app::Status::Refused(app::Refusal::kBadInput, "服务器下发的映射 " + r.nat_name +
                                                             " 的协议 \"" + protocol +
                                                             "\" 不是 TCP、UDP 或 HTTP，已忽略");
  }
  return app::Status::Ok();
}

std::string AddNatText(const MappingRecord& record) {
  common::JsonDoc doc;
  doc.SetText("type", "add_nat");
  SetMappingMembers(doc, record);
  return doc.Serialise();
}

std::string AmendNatText(const MappingRecord& record, bool restart) {
  common::JsonDoc doc;
  doc.SetText("type", "amend_nat");
  doc.SetText("nnid", record.nnid);
  // Written only when wanted: the reply handler restarts the mapping on exactly "1", and an absent
  // member means no restart.
  if (restart) doc.SetText("restart", "1");
  SetMappingMembers(doc, record);
  return doc.Serialise();
}

std::string RemoveNatText(std::string_view nnid, std::string_view nat_name) {
  return Build("remove_nat", {{"nnid", nnid}, {"nat_name", nat_name}});
}

std::string GetServerIpText(std::string_view cid, app::Protocol protocol, std::string_view server) {
  return Build("get_server_ip",
               {{"cid", cid}, {"protocol", app::ProtocolText(protocol)}, {"server", server}});
}

// The cid is what leads the answer back to its mapping: OnBackStartNat passes on the cid and
// message of the reply, not the name or token.
std::string StartNatReportText(std::string_view nat_token, std::string_view nat_name,
                               std::string_view result, std::string_view cid) {
  return Build(
      "start_nat",
      {{"nat_token", nat_token}, {"nat_name", nat_name}, {"result", result}, {"cid", cid}});
}

std::string CheckPortText(app::Protocol protocol, std::string_view server, std::string_view port,
                          std::string_view nat_name) {
  return Build("check_port", {{"protocol", app::ProtocolText(protocol)},
                              {"server", server},
                              {"port", port},
                              {"nat_name", nat_name}});
}

std::string GetServerInfoText() { return Build("get_server_info", {}); }

std::string GetTemplateInfoText() { return Build("get_template_info", {}); }

// Unlike the requests above, this one is meant for the node links, which
// EngineHooks::PushLimitChange notifies when the account's limits change.
std::string ChangeNatInfoText(std::string_view login_name, std::string_view nat_token) {
  return Build("change_nat_info", {{"name", login_name}, {"nat_token", nat_token}});
}

}  // namespace portlyn::control
