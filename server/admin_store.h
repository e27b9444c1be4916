// AdminStore: the tables of the operator's console in the service's database:
// operator accounts (salted password hashes) and the scrapers' token (its hash),
// the mappings an operator disabled, the traffic of every mapping as hourly rows
// (kept) and minute rows (the last two hours, for the graphs), the live figures
// the nodes publish (visitors per running mapping, refused visitors per node).
// Owned by Storage and borrowing connections from its pool; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/connection_pool.h"
#include "server/schema.h"
#include "server/storage.h"

namespace portlyn::server {

// Bytes one mapping moved on one node since the last flush.
struct TrafficDelta {
  std::int64_t mapping_id = 0;
  std::int64_t account_id = 0;
  std::string node_id;
  std::int64_t bytes_in = 0;   // from visitors
  std::int64_t bytes_out = 0;  // to visitors
};

// Stored bytes of one mapping or account (key) on one node, all time.
struct TrafficTotal {
  std::int64_t key = 0;
  std::string node_id;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
};

// One bucket of a traffic graph (time: epoch seconds of its start).
struct TrafficPoint {
  std::int64_t time = 0;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
};

// What a node publishes of one running mapping.
struct LiveMapping {
  std::string token;
  std::int64_t mapping_id = 0;
  std::string node_id;
  int visitors = 0;
};

class AdminStore {
 public:
  explicit AdminStore(ConnectionPool& pool) : pool_(pool) {}
  // The console's tables, as numbered steps after the others; applied at open.
  static std::span<const SchemaStep> SchemaSteps();

  // Operators: adding an existing name sets its password.
  bool SetOperator(std::string_view name, std::string_view password_hash);
  std::optional<std::string> OperatorHash(std::string_view name);
  std::vector<std::string> ListOperators();
  bool RemoveOperator(std::string_view name);
  // The one scrapers' token, by its SHA-256 (hex); a new one replaces the old.
  bool SetMetricsTokenHash(std::string_view hash);
  std::string MetricsTokenHash();

  bool SetMappingDisabled(std::int64_t mapping_id, bool disabled);
  bool IsMappingDisabled(std::int64_t mapping_id);
  std::vector<std::int64_t> DisabledMappings();
  // 1 active, 0 locked (refused at login and at a node's start).
  bool SetAccountStatus(std::int64_t account_id, int status);

  // Adds the deltas to the hour and the minute they fall in (epoch seconds), and
  // forgets minute rows older than two hours.
  bool AddTraffic(const std::vector<TrafficDelta>& deltas, std::int64_t now);
  std::vector<TrafficTotal> TrafficByMapping();
  std::vector<TrafficTotal> TrafficByAccount();
  // Buckets from `from` on: minute rows (step 60) or hour rows (step 3600), of
  // one mapping, one account, or (both 0) everything.
  std::vector<TrafficPoint> TrafficSeries(std::int64_t from, bool minutes, std::int64_t mapping_id,
                                          std::int64_t account_id);

  // The accounts some control server holds a session of, with its start (epoch s).
  std::vector<std::pair<std::int64_t, std::int64_t>> OnlineAccounts();

  // Live figures: replaced by the node that runs the mapping.
  bool PublishLive(const std::vector<LiveMapping>& rows, std::int64_t now);
  bool RemoveLive(std::string_view token);
  std::vector<LiveMapping> ListLive();
  bool AddRefused(std::string_view node_id, std::int64_t count);
  std::vector<std::pair<std::string, std::int64_t>> RefusedByNode();

  // Every running instance, on any node.
  std::vector<InstanceRow> ListInstances();
  // Forgets the running rows of the nodes not named (their process is gone):
  // instances, pending starts and live figures. Returns the rows removed.
  int ClearOffline(const std::vector<std::string>& live_nodes);

 private:
  std::vector<TrafficTotal> Totals(const char* sql);

  ConnectionPool& pool_;
};

}  // namespace portlyn::server
