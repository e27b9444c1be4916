// A mapping as the service describes it on the control channel: every member is
// text, exactly as it travels. Plain value type.
#pragma once

#include <string>

namespace portlyn::common {
class JsonDoc;
}

namespace portlyn::control {

struct MappingRecord {
  std::string nnid;            // the service's id of the mapping
  std::string nat_name;        // name shown to the user
  std::string protocol;        // "TCP", "UDP" or "HTTP"
  std::string n_ip;            // local service address
  std::string n_port;          // local service port
  std::string w_port;          // remote port on the node; empty for HTTP
  std::string server;          // the line (node group)
  std::string domain;          // bound domain of an HTTP mapping
  std::string setting;         // option text: markers and advanced parameters
  std::string recycling_time;  // the service's command, only in the mapping list

  bool operator==(const MappingRecord&) const = default;
};

// The mapping members of a parsed message (absent members read as empty).
MappingRecord ReadMappingRecord(const common::JsonDoc& doc);

}  // namespace portlyn::control
