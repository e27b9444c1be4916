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
  int wid_timeout_ms = 15000;       // a visitor's link must be presented within this time
  int udp_idle_timeout_ms = 60000;  // a silent UDP visitor is closed after this time
  int http_head_timeout_ms = 10000;
  // A start on a node link stays provisional (no public port, no visitor) until
  // the owner's control session reports it; unreported, it ends after this time.
  int start_confirm_timeout_ms = 10000;
  // Bytes an account's visitors may have queued towards them on this node; above
  // it the account's visitor links stop being read until the queues drain.
  std::size_t account_queue_budget = std::size_t{64} << 20;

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
