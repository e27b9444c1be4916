// What the control channel asks of the parts built on it: the mapping list (the
// table of the user's mappings and its views) and the tunnel engine. They implement
// these interfaces and register them with the ControlChannel before the client
// starts; until then the channel does without. Replies call the hooks on the
// DispatchWorker, one at a time; the logout calls them on its own thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "control/mapping_record.h"

namespace portlyn::control {

class MappingListHooks {
 public:
  virtual ~MappingListHooks() = default;

  // "back get_nat_info" with a non-empty list: records separated by "},{".
  virtual void ApplyMappingList(const std::string& list_text) = 0;
  // The local process catalogue that came with the list.
  virtual void KeepProcessInfo(const std::string& process_info) = 0;
  // "back add_nat" that succeeded: append the row and start it at once.
  virtual void AddMappingRow(const MappingRecord& record, bool start_now) = 0;
  // "back amend_nat" that succeeded: replace the fields of the row record.nnid;
  // restart: close its node link for a quick restart with the new values.
  virtual void AmendMappingRow(const MappingRecord& record, bool restart) = 0;
  // "back remove_nat" that succeeded: the row of the mapping id goes.
  virtual void RemoveMappingRow(const std::string& nnid) = 0;
  // Any add or amend reply, whatever its outcome (msg: the service's text): the
  // editor's submit button returns.
  virtual void SubmitAnswered(bool add, const std::string& msg) = 0;
  // The node address for the mapping start that sent cid. The service echoes the
  // cid of "get_server_ip" as it was sent; the list keeps which mapping each cid it
  // sent stands for, so a reply reaches its mapping even when rows move meanwhile.
  virtual void NodeAddressReply(const std::string& cid, const std::string& msg,
                                const std::string& ip, const std::string& port) = 0;
  // The service's answer to the start report of the mapping that sent cid.
  virtual void StartReportReply(const std::string& cid, const std::string& msg) = 0;
  // The node catalogue (the whole "back get_server_info" text).
  virtual void NodeCatalogue(const std::string& message_text) = 0;
  // Preset templates, one per line.
  virtual void Templates(const std::string& text) = 0;
  // The service's answer to a remote port check ("back check_port").
  virtual void PortCheckAnswered(const std::string& /*msg*/) {}
  // The local logout: every row goes.
  virtual void ClearAll() = 0;
};

class EngineHooks {
 public:
  virtual ~EngineHooks() = default;
  // Connections of the node link agent (the "agents" of a login restore).
  virtual std::size_t NodeLinkCount() = 0;
  // The account's limits changed: every connected node link gets "change_nat_info"
  // (ChangeNatInfoText) with 100 ms between links.
  virtual void PushLimitChange(const std::string& login_name) = 0;
  // The local logout: every engine instance stops; the node link agent restarts.
  virtual void TeardownAll() = 0;
  // The control connection closed: replies to the requests sent on it never come.
  virtual void ControlClosed() {}
};

}  // namespace portlyn::control
