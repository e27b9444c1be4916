// RelayFigures: what the cards and the console read of the relays of running
// mappings, and the visitor commands they run on them, by engine instance token.
// The engine implements it; the cards keep to it, so they live beside the mapping
// list rather than inside the engine. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace portlyn::mapping {

// One row of a mapping's connection table.
struct VisitorRow {
  std::uint64_t id = 0;  // VisitorLink connection id
  std::string address;   // "con_ip"
  std::string port;      // "con_port": the visitor's source port
  std::string region;    // "con_location"
  std::int64_t online_seconds = 0;
  std::string online_time;          // clock form "dd:hh:mm:ss"
  std::int64_t received_bytes = 0;  // "con_flowup"
  std::string received;
  std::int64_t sent_bytes = 0;  // "con_flowdown"
  std::string sent;
};

// What one reader of the card numbers (a card slot, the console, a CLI) saw at its
// previous read: the speed is the growth since then. Each reader keeps its own, so
// two readers never shorten each other's interval.
struct SpeedSample {
  std::int64_t total = 0;
  double time = -1;  // steady seconds; negative: never read
};

// The numbers on a mapping's card.
struct CardStats {
  std::int64_t online = 0;  // current visitor links
  std::string connections;  // online + " / " + the plan's limit for the protocol
  std::int64_t total_bytes = 0;
  std::string traffic;       // byte text of "upflow=" + "downflow="
  std::string speed;         // byte text per second since the previous call + "/s"
  std::string running_time;  // clock form since "starttime="
  std::string requests;      // "request=" + " 次"
  std::string turned_away;   // "firewall=" + " 次"
  std::string compression;   // "未启用", "节省 2 KB", "消耗 40 B"
  std::string encryption;
};

class RelayFigures {
 public:
  virtual ~RelayFigures() = default;
  // Whether the token names a running engine instance.
  virtual bool Running(std::string_view token) const = 0;
  // The instance relays without the plan's limit (the unlimited bandwidth mode).
  virtual bool Unlimited(std::string_view token) const = 0;
  virtual CardStats Stats(std::string_view token, SpeedSample* previous) = 0;
  virtual std::vector<VisitorRow> Visitors(std::string_view token) const = 0;
  // Drops the table row of a visitor whose connection is gone.
  virtual void ForgetVisitor(std::string_view token, std::uint64_t visitor_id) = 0;
  virtual bool DisconnectVisitor(std::string_view token, std::uint64_t visitor_id) = 0;
  virtual bool DisconnectAll(std::string_view token) = 0;
  // Node links connected now.
  virtual std::size_t NodeLinkCount() = 0;
};

}  // namespace portlyn::mapping
