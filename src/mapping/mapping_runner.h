// What the mapping list asks of the tunnel engine: starting, stopping and
// restarting a mapping, the service's commands for it, and the control replies
// about its start. The engine's lifecycle implements it and registers with the
// MappingList before the client starts. Mappings are named by their mapping id,
// which stays valid while rows move; the engine takes the row number ("cid") at the
// moment it sends. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace portlyn::mapping {

class MappingRunner {
 public:
  virtual ~MappingRunner() = default;

  // Prepares the node's start request of the mapping and asks the control channel
  // for its node. auto_value travels with automatic starts. An unknown id: nothing.
  virtual void StartMapping(std::string_view nnid, std::string_view auto_value, bool automatic,
                            bool silent) = 0;
  virtual void StopMapping(std::string_view nnid, std::string_view reason) = 0;
  // The user's restart: the ReconnectMonitor starts the mapping again once its node
  // link has closed.
  virtual void RestartMapping(std::string_view nnid, std::string_view reason) = 0;
  // Closes the mapping's node link for a quick restart with its current fields
  // (an amended mapping, the service's "RESTART").
  virtual void QuickRestart(std::string_view nnid) = 0;
  // "START", "STOP" or "RESTART" from the mapping list; any other word does nothing.
  virtual void ServerCommand(std::string_view nnid, std::string_view command) = 0;
  // The row of the mapping is about to go: its node link, if any, goes with it.
  virtual void MappingRemoved(std::string_view nnid) = 0;

  // Control replies naming the request by the cid it was sent with.
  virtual void NodeAddressReply(const std::string& cid, const std::string& msg,
                                const std::string& ip, const std::string& port) = 0;
  virtual void StartReportReply(const std::string& cid, const std::string& msg) = 0;
};

}  // namespace portlyn::mapping
