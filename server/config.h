// ServerConfig: the service's settings file "portlyn-server.ini" in the data
// directory (listen addresses, time-outs, relay nodes and lines). Parsed once at
// start; the result is plain data, read by any thread without locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "server/database_settings.h"

namespace portlyn::server {

inline constexpr std::string_view kConfigFileName = "portlyn-server.ini";

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// One relay node: where it listens and the addresses clients and visitors use.
struct NodeConfig {
  std::string id;
  std::string name;
  Endpoint link_listen{"0.0.0.0", 6001};  // node links from clients
  Endpoint data_listen{"0.0.0.0", 6002};  // visitor links from clients
  Endpoint http_listen{"0.0.0.0", 8080};  // shared HTTP port, routed by Host
  std::string public_host = "127.0.0.1";  // address clients and visitors reach the node at
  std::string public_bind = "0.0.0.0";    // address mapping ports listen on
  // Ports announced to clients; 0 = the bound port.
  std::uint16_t link_public_port = 0;
  std::uint16_t data_public_port = 0;
  std::uint16_t http_public_port = 0;
  // The "thread" count the node hands to its clients for their mappings (the
  // node's own sockets run on the service's I/O pool, --io-threads).
  int threads = 2;
  // Where clients measure the node's latency; empty host: public_host and the
  // announced node-link port.
  Endpoint probe{"", 0};
};

// One line: a node offered for one protocol, as the node catalogue lists it.
struct LineConfig {
  std::string name;
  std::string protocol;  // "TCP", "UDP" or "HTTP"
  std::string node_id;
  int port_low = 10000;
  int port_high = 60000;
  int star = 1;  // level needed to use the line
  std::string money = "0 元 / GB";
  std::string resources = "正常";
  std::string mbps = "100 Mbps";
  std::string buffer;
  std::string fm_price;   // non-empty ("100 %") offers the unlimited mode
  std::string flow_star;  // level from which traffic is free; empty = no offer
  std::string domain_hint;
  // Where clients measure this line's latency; empty host: the node's probe.
  Endpoint probe{"", 0};
  std::string OpenPortText() const;
};

// What one address, one account or the whole service may hold or spend, so that a
// crowd of peers cannot lock others out ("[limits]" in the settings file).
struct ServiceLimits {
  // Links that have not logged in (control) or started a mapping (node link), per
  // address and per port in total; past either the oldest idle link of the address
  // holding the most is closed for the newcomer.
  int idle_links_per_address = 64;
  int idle_links_total = 4096;
  // An idle link is closed after this long, heartbeats or not (the client
  // reconnects by itself).
  int login_deadline_ms = 10 * 60 * 1000;  // control
  int start_deadline_ms = 2 * 60 * 1000;   // node link
  // Logged-in links (control) and started node links, per address and per account.
  int links_per_address = 1024;
  int links_per_account = 64;
  // Descriptors kept free below the open-file limit; every connection of the
  // process's ports counts against the rest. max_connections > 0 caps them lower.
  int descriptor_reserve = 1024;
  int max_connections = 0;
  // A connection still without its first message after this long is slow: when its
  // address is at handshakes_per_address, the oldest slow one goes for a newcomer.
  int slow_handshake_ms = 1000;
  // Sealed-key openings one address may start per second, and at once.
  int openings_per_second = 20;
  int openings_burst = 40;
  // The same for the sealed visitor ids of visitor links.
  int visitor_openings_per_second = 500;
  int visitor_openings_burst = 1000;
  // Messages an idle link may have waiting, and the largest it may send.
  int idle_link_messages = 4;
  int idle_link_message_bytes = 16 << 10;
  // Messages a logged-in link may have waiting.
  int link_messages = 256;
  // Bytes waiting for a role's job thread in all; past it idle links are closed
  // and logged-in links wait.
  std::size_t job_queue_bytes = std::size_t{64} << 20;
  // Bytes queued towards one link: past the high mark it is not read until the
  // low mark; past the bound it is closed.
  std::size_t link_queue_high = 256 << 10;
  std::size_t link_queue_low = 64 << 10;
  std::size_t link_queue_bound = std::size_t{4} << 20;
  // Password checks: worker threads, checks waiting, and the guesses (failed
  // logins) one address may make per ten minutes before it is refused unchecked.
  int password_threads = 2;
  int password_queue = 64;
  int guesses_per_address = 30;
  // Checks of one account per second (and at once) once it had failed logins.
  int account_checks_per_second = 2;
  int account_checks_burst = 10;
  // Logins held back for an account under attack, in all.
  int held_logins = 256;
  // Answers that tell whether an account name or an e-mail exists, per address
  // per ten minutes.
  int existence_answers_per_address = 30;
  // E-mail codes: requests of one address and of one e-mail per ten minutes.
  int codes_per_address = 5;
  int codes_per_email = 5;
};

// The operator's console of the control role ("[admin]"): an HTTP listener with
// the dashboard, its JSON API and the metrics.
struct AdminConfig {
  bool enabled = true;  // false when listen is empty
  Endpoint listen{"127.0.0.1", 7500};
  // TLS when both are set (paths relative to the data directory, or absolute).
  std::string certificate;
  std::string private_key;
  int threads = 8;                            // request threads of the listener
  int session_lifetime_ms = 8 * 3600 * 1000;  // a console login lasts this long
  // Wrong passwords one address may try per ten minutes before it waits.
  int login_failures_per_address = 5;
  // How often the nodes add their mappings' traffic to the stored hourly figures.
  int traffic_flush_ms = 10000;
};

struct ServerConfig {
  // Control server.
  Endpoint control_listen{"0.0.0.0", 6000};
  int control_threads = 2;  // read from older files; the control sockets use the I/O pool
  int control_heartbeat_timeout_ms = 30000;
  bool registration_open = true;
  std::string min_client_version;  // empty = every version is served
  // The HTTP listener of the update files.
  Endpoint update_listen{"0.0.0.0", 6080};
  int command_poll_ms = 1000;
  // A node start must come from the address that asked the control server for the node.
  bool bind_start_to_address = true;
  int start_grant_ttl_ms = 120000;
  // Connections of one source address that have not completed their handshake; a
  // further one is closed at once (control server and node alike).
  int handshakes_per_address = 32;
  // The same for visitor links before their visitor id: a client opens one per
  // visitor, so a burst of visitors behind one address needs many at once.
  int visitor_links_per_address = 1024;
  // E-mail verification codes: how long one lives, and how many are held at most.
  int code_lifetime_ms = 10 * 60 * 1000;
  int max_codes = 10000;

  // The outer round constant of the message cipher; every client of this service
  // must be set to the same ("加密轮常数" in its 服务设置).
  std::uint32_t round_constant = common::kOuterRoundConstant;

  // Relay node (the one this process runs).
  std::string run_node_id;
  int node_heartbeat_timeout_ms = 30000;
  // A node's row in the database is renewed every third of this; a node whose row
  // is older is gone: its lines leave the catalogue and its running rows are
  // removed (the same value on every host of one database).
  int node_alive_timeout_ms = 15000;
  int wid_timeout_ms = 15000;       // a visitor's link must be presented within this time
  int udp_idle_timeout_ms = 60000;  // a silent UDP visitor is closed after this time
  int http_head_timeout_ms = 10000;
  // A start on a node link stays provisional (no public port, no visitor) until
  // the owner's control session reports it; unreported, it ends after this time.
  int start_confirm_timeout_ms = 10000;
  // Bytes an account's visitors may have queued towards them on this node; above
  // it the account's visitor links stop being read until the queues drain.
  std::size_t account_queue_budget = std::size_t{64} << 20;

  ServiceLimits limits;
  DatabaseSettings database;
  AdminConfig admin;

  std::vector<NodeConfig> nodes;
  std::vector<LineConfig> lines;

  const NodeConfig* FindNode(std::string_view id) const;
  const LineConfig* FindLine(std::string_view name, std::string_view protocol) const;
};

// Parses the text; nullopt with a reason naming the line on any error.
std::optional<ServerConfig> ParseConfig(std::string_view text, std::string* error);
std::optional<ServerConfig> LoadConfig(const std::string& path, std::string* error);
// The file written by "init": one local node with a TCP, a UDP and an HTTP line.
std::string DefaultConfigText();

}  // namespace portlyn::server
