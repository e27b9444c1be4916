// Service: one running portlyn-server (control server, relay node, or both) on a
// data directory, with one I/O pool for the components' timers and UDP sockets.
// Start binds every listener and reports the ports; Stop ends everything and
// joins every thread. Tests run whole services in-process with
// ephemeral_ports. Start/Stop and the hooks: the owner's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/log.h"
#include "server/password_hash.h"
#include "server/update_files.h"

namespace portlyn::net {
class IoPool;
}

namespace portlyn::server {

class AdminServer;
class ChangeListener;
class ControlServer;
class DescriptorBudget;
class NodeDirectory;
class RelayNode;
class Storage;
struct ServerConfig;

enum class Role { kBoth, kControl, kNode };

struct ServiceOptions {
  std::string data_dir;
  Role role = Role::kBoth;
  // The node this process runs ("--node NAME"); empty: [node] id of the settings.
  std::string node_id;
  Logger::Sink log_sink;  // empty = standard output
  // Every listener on 127.0.0.1 port 0 and mapping ports on 127.0.0.1 (tests).
  bool ephemeral_ports = false;
  // Overrides of the settings file, in milliseconds (0 = keep the file's value).
  int heartbeat_timeout_ms = 0;
  int wid_timeout_ms = 0;
  int udp_idle_timeout_ms = 0;
  int command_poll_ms = 0;
  int start_confirm_timeout_ms = 0;
  int node_alive_timeout_ms = 0;
  std::size_t account_queue_budget = 0;  // bytes
  int handshakes_per_address = 0;
  int visitor_links_per_address = 0;
  int code_lifetime_ms = 0;
  int max_codes = 0;
  int password_iterations = kDefaultPasswordIterations;
  // Changes the settings after they were read and the overrides above applied
  // (tests: the limits).
  std::function<void(ServerConfig&)> adjust_config;
  // Threads of the service's I/O pool (timers, UDP mapping sockets); 0 = one per
  // processor core.
  int io_threads = 0;
};

struct ServicePorts {
  std::uint16_t control = 0;    // 0 when the control role does not run
  std::uint16_t node_link = 0;  // 0 when the node role does not run
  std::uint16_t data = 0;
  std::uint16_t http = 0;
  std::uint16_t update = 0;  // the update files (control role)
  std::uint16_t admin = 0;   // the operator's console (control role; 0 when off)
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::optional<ServicePorts> Start(std::string* error = nullptr);
  void Stop();

  Logger& log() { return log_; }
  Storage* storage() { return storage_.get(); }
  RelayNode* node() { return node_.get(); }
  ControlServer* control() { return control_.get(); }
  // PostgreSQL: the link that hears the other processes' changes; null on SQLite.
  ChangeListener* listener() { return listener_.get(); }
  // Connections the listeners hold now, and how many they may.
  std::size_t ConnectionsHeld() const;
  std::size_t ConnectionLimit() const;
  // Test hook: the next visitor of the mapping is announced as coming from ip:port.
  void OverrideNextVisitorAddress(std::int64_t mapping_id, const std::string& ip,
                                  std::uint16_t port);

 private:
  ServiceOptions options_;
  Logger log_;
  std::unique_ptr<net::IoPool> pool_;  // outlives the components that use it
  std::unique_ptr<ServerConfig> config_;
  std::shared_ptr<DescriptorBudget> descriptors_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<UpdateFileServer> updates_;
  std::unique_ptr<NodeDirectory> directory_;
  std::unique_ptr<RelayNode> node_;
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<AdminServer> admin_;
  std::unique_ptr<ChangeListener> listener_;  // stopped before the components
};

}  // namespace portlyn::server
