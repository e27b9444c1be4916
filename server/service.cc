/*
 * Brings one server process up and down. Start reads the settings file, lays the options over it,
 * sizes the connection budget and opens the database, then builds the relay node, the control
 * server with its update files and console, and on PostgreSQL the change listener, as the role
 * asks. The two roles meet here: the control server reaches a node in the same process through two
 * callbacks. A fatal step in Start ends in Stop, so Stop has to cope with a part-built state, and
 * it takes things down users first.
 */
#include "server/service.h"

#include <algorithm>
#include <thread>

#include "common/net/io_pool.h"
#include "server/admin_server.h"
#include "server/change_listener.h"
#include "server/config.h"
#include "server/control_server.h"
#include "server/data_dir.h"
#include "server/descriptor_budget.h"
#include "server/handshake_gate.h"
#include "server/node_directory.h"
#include "server/relay_node.h"
#include "server/storage.h"

namespace portlyn::server {

// log_ takes the sink from options_, not from the parameter, which has been moved from by then;
// this relies on options_ being declared before log_.
Service::Service(ServiceOptions options) : options_(std::move(options)), log_(options_.log_sink) {}

Service::~Service() { Stop(); }

std::optional<ServicePorts> Service::Start(std::string* error) {
  std::string why;
  // Copies the reason out, then undoes whatever Start had built so far; the empty optional is what
  // Start returns.
  auto fail = [&](const std::string& text) -> std::optional<ServicePorts> {
    log_.Write("service", text);
    if (error) *error = text;
    Stop();
    return std::nullopt;
  };
  auto config = LoadConfig(DataPath(options_.data_dir, kConfigFileName), &why);
  if (!config) return fail(why);
  config_ = std::make_unique<ServerConfig>(std::move(*config));
  // Port 0 lets the system pick a free port, so several services can run side by side; the ports
  // really bound come back in ServicePorts.
  if (options_.ephemeral_ports) {
    config_->control_listen = {"127.0.0.1", 0};
    config_->update_listen = {"127.0.0.1", 0};
    for (auto& node : config_->nodes) {
      node.link_listen = {"127.0.0.1", 0};
      node.data_listen = {"127.0.0.1", 0};
      node.http_listen = {"127.0.0.1", 0};
      node.public_bind = "127.0.0.1";
      node.public_host = "127.0.0.1";
    }
  }
  // Only a value above zero overrides the file, and this one sets both the control and the node
  // timeout.
  if (options_.heartbeat_timeout_ms > 0) {
    config_->control_heartbeat_timeout_ms = options_.heartbeat_timeout_ms;
    config_->node_heartbeat_timeout_ms = options_.heartbeat_timeout_ms;
  }
  if (options_.wid_timeout_ms > 0) config_->wid_timeout_ms = options_.wid_timeout_ms;
  if (options_.node_alive_timeout_ms > 0) {
    config_->node_alive_timeout_ms = options_.node_alive_timeout_ms;
  }
  if (!options_.node_id.empty()) config_->run_node_id = options_.node_id;
  if (options_.udp_idle_timeout_ms > 0) config_->udp_idle_timeout_ms = options_.udp_idle_timeout_ms;
  if (options_.command_poll_ms > 0) config_->command_poll_ms = options_.command_poll_ms;
  if (options_.start_confirm_timeout_ms > 0) {
    config_->start_confirm_timeout_ms = options_.start_confirm_timeout_ms;
  }
  if (options_.account_queue_budget > 0) {
    config_->account_queue_budget = options_.account_queue_budget;
  }
  if (options_.code_lifetime_ms > 0) config_->code_lifetime_ms = options_.code_lifetime_ms;
  if (options_.max_codes > 0) config_->max_codes = options_.max_codes;
  if (options_.visitor_links_per_address > 0) {
    config_->visitor_links_per_address = options_.visitor_links_per_address;
  }
  if (options_.handshakes_per_address > 0) {
    config_->handshakes_per_address = options_.handshakes_per_address;
  }

  // Runs before the limits are read below, so a changed reserve or maximum still counts.
  if (options_.adjust_config) options_.adjust_config(*config_);

  // Every connection holds a descriptor: take all the system allows this process,
  // and keep a reserve of them free whatever the crowd.
  const std::size_t open_files = RaiseOpenFileLimit();
  const auto reserve = static_cast<std::size_t>(config_->limits.descriptor_reserve);
  // Compared before subtracting, since the unsigned difference would wrap. With a reserve of 200,
  // 1024 open files give 824 connections; 256 do not exceed 264, so the floor of 64 applies. A
  // configured maximum may still go below that floor.
  std::size_t connections = open_files > reserve + 64 ? open_files - reserve : 64;
  if (config_->limits.max_connections > 0) {
    connections = std::min(connections, static_cast<std::size_t>(config_->limits.max_connections));
  }
  // Node and control server are handed the same budget, so both roles in one process draw on one
  // count.
  descriptors_ = std::make_shared<DescriptorBudget>(connections);
  log_.Write("service", "open files allowed: " + std::to_string(open_files) + "; connections " +
                            std::to_string(connections));
  // hardware_concurrency may return 0 when the number of cores is unknown, hence the lower bound
  // of 1.
  const int io_threads = options_.io_threads > 0
                             ? options_.io_threads
                             : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  pool_ = std::make_unique<net::IoPool>(io_threads);
  auto database = DatabaseSettingsOf(options_.data_dir, &why);
  if (!database) return fail(why);
  storage_ = Storage::Open(*database, &why);
  if (!storage_) return fail(why);
  log_.Write("service", "data in " + storage_->pool().description());
  storage_->pool().SetErrorSink(
      [this](const std::string& reason) { log_.Write("database", reason); });
  // Built before either role: the node's bound port is recorded in it, and the control server is
  // given it.
  directory_ = std::make_unique<NodeDirectory>(*config_, storage_.get());

  ServicePorts ports;
  if (options_.role != Role::kControl) {
    const NodeConfig* node = config_->FindNode(config_->run_node_id);
    if (!node) return fail("the settings name no node for this process to run");
    std::string pem;
    if (!ReadTextFile(DataPath(options_.data_dir, kNodePrivateKeyFile), &pem)) {
      return fail("cannot read " + DataPath(options_.data_dir, kNodePrivateKeyFile));
    }
    node_ = std::make_unique<RelayNode>(*config_, *node, *storage_, log_, *pool_, std::move(pem),
                                        descriptors_);
    RelayNode::Ports node_ports;
    if (!node_->Start(&node_ports)) return fail("the relay node could not start");
    ports.node_link = node_ports.link;
    ports.data = node_ports.data;
    ports.http = node_ports.http;
    // The bound port differs from the configured one when that is 0, so the directory learns the
    // real one before the control server is built.
    directory_->SetBoundLinkPort(node->id, node_ports.link);
  }
  if (options_.role != Role::kNode) {
    std::string pem;
    if (!ReadTextFile(DataPath(options_.data_dir, kControlPrivateKeyFile), &pem)) {
      return fail("cannot read " + DataPath(options_.data_dir, kControlPrivateKeyFile));
    }
    // Null when only the control role runs, which both callbacks test. Stop destroys control_
    // before node_, so the pointer stays valid for as long as the control server exists.
    RelayNode* node = node_.get();
    auto close_mapping = [node](std::int64_t mapping_id) {
      if (node) node->CloseMapping(mapping_id);
    };
    // A node in another process sees the confirmation in the database.
    auto confirm_start = [node](const std::string& token, std::function<void()> done) {
      if (node) {
        node->ConfirmStart(token, std::move(done));
      } else {
        // With no node here there is nothing to wait for, so done runs at once, inside this call.
        done();
      }
    };
    control_ = std::make_unique<ControlServer>(*config_, *storage_, *directory_, log_, *pool_,
                                               std::move(pem), options_.password_iterations,
                                               descriptors_, close_mapping, confirm_start);
    control_->SetWokenByChanges(storage_->dialect() == Dialect::kPostgres);
    ports.control = control_->Start();
    if (ports.control == 0) return fail("the control server could not start");
    updates_ = std::make_unique<UpdateFileServer>(options_.data_dir);
    ports.update = updates_->Start(config_->update_listen.host, config_->update_listen.port);
    // Port 0 from the control server is fatal, but here and for the console it is only logged and
    // the service runs on.
    if (ports.update == 0) log_.Write("service", "the update files are not served (port taken?)");
    if (config_->admin.enabled) {
      admin_ = std::make_unique<AdminServer>(*config_, options_.data_dir, *storage_, control_.get(),
                                             log_, options_.password_iterations);
      // The ephemeral settings above leave the console's address alone, so it is chosen here.
      const Endpoint listen =
          options_.ephemeral_ports ? Endpoint{"127.0.0.1", 0} : config_->admin.listen;
      ports.admin = admin_->Start(listen, &why);
      if (ports.admin == 0) log_.Write("service", why + "; the console is not served");
    }
  }
  // Processes on other hosts change what this one serves: on PostgreSQL they say
  // so on the change channel; SQLite, on one host, keeps the periodic turn.
  if (storage_->dialect() == Dialect::kPostgres) {
    // Set up last, when control_ and node_ are both settled; a role that does not run stays null
    // and its hook call is skipped.
    ChangeListener::Hooks hooks;
    hooks.change = [this](std::string_view payload) {
      if (control_) control_->OnChange(payload);
      if (node_) node_->OnChange(payload);
    };
    hooks.resync = [this] {
      if (control_) control_->Resync();
      if (node_) node_->Resync();
    };
    listener_ = std::make_unique<ChangeListener>(storage_->pool(), std::move(hooks), log_);
    if (!listener_->Start()) return fail("the database's change listener could not start");
  }
  return ports;
}

// Each pointer is tested first and reset in the end, so a half-finished Start or a second call, as
// from the destructor, does no harm. Control server and node are both stopped before either is
// destroyed, because the control server's callbacks reach into the node.
void Service::Stop() {
  if (admin_) admin_->Stop();
  admin_.reset();
  if (listener_) listener_->Stop();
  listener_.reset();
  if (updates_) updates_->Stop();
  updates_.reset();
  if (control_) control_->Stop();
  if (node_) node_->Stop();
  // No handler left on the pool (the late close of a mapping's listener, say) may
  // run once the components are gone.
  if (pool_) pool_->Stop();
  // Users go before what they were handed: the control server before the node and the directory,
  // the storage after all three. config_ and descriptors_ stay, so the two counts below can still
  // be asked after Stop.
  control_.reset();
  node_.reset();
  directory_.reset();
  storage_.reset();
  pool_.reset();
}

// Zero until Start has sized the budget.
std::size_t Service::ConnectionsHeld() const { return descriptors_ ? descriptors_->used() : 0; }

std::size_t Service::ConnectionLimit() const { return descriptors_ ? descriptors_->limit() : 0; }

void Service::OverrideNextVisitorAddress(std::int64_t mapping_id, const std::string& ip,
                                         std::uint16_t port) {
  if (node_) node_->OverrideNextVisitorAddress(mapping_id, ip, port);
}

}  // namespace portlyn::server
