// ConsoleData: what the operator's console shows, gathered from the database
// (mappings, running instances, live figures, stored traffic, nodes' liveness
// rows) and, in the control role's process, from its control server (the
// clients online). Read-only; used by the admin listener's request threads and
// by "portlyn-server status". Any thread but the control server's job thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/admin_store.h"
#include "server/config.h"
#include "server/control_server.h"
#include "server/storage.h"

namespace portlyn::server {

struct MappingView {
  Mapping mapping;
  std::string owner;
  std::string node_id;  // of its line
  std::string public_address;
  bool running = false;
  bool disabled = false;
  int visitors = 0;
  std::int64_t started = 0;
  std::int64_t bytes_in = 0;  // stored, all time
  std::int64_t bytes_out = 0;
};

struct NodeView {
  std::string id;
  std::string name;
  bool alive = false;
  int mappings = 0;
  int visitors = 0;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
};

struct AccountView {
  Account account;
  std::string plan;
  bool online = false;
  int mappings = 0;
  int running = 0;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
};

struct OverviewView {
  int clients_online = -1;  // -1: no control server in this process
  int accounts = 0;
  int mappings = 0;
  int mappings_running = 0;
  int visitors_online = 0;
  int nodes_alive = 0;
  int nodes = 0;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::vector<TrafficPoint> last_hour;  // minute buckets
  std::vector<TrafficPoint> last_day;   // hour buckets
};

class ConsoleData {
 public:
  ConsoleData(const ServerConfig& config, Storage& storage, ControlServer* control)
      : config_(config), storage_(storage), control_(control) {}

  // The clients online; nullopt without a control server or when it is busy.
  std::optional<std::vector<OnlineClient>> Clients();
  std::vector<MappingView> Mappings();
  std::vector<NodeView> Nodes();
  std::vector<AccountView> Accounts(const std::vector<OnlineClient>* online);
  // Nodes whose liveness row is fresh.
  std::vector<std::string> LiveNodes();
  OverviewView Overview(const std::vector<OnlineClient>* online);
  // The whole /metrics text.
  std::string Metrics();
  // The overview as lines for a terminal.
  std::string OverviewText();

 private:
  const ServerConfig& config_;
  Storage& storage_;
  ControlServer* control_;
};

// A client's version as a metric label: kept when it is a short version text,
// "other" otherwise, so that what a peer sends cannot make labels without end.
std::string VersionLabel(const std::string& version);

}  // namespace portlyn::server
