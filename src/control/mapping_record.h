// A mapping as the service describes it on the control channel: every member but
// the protocol is text, exactly as it travels; the protocol is parsed on reading
// and written back as its text. Plain value type.
#pragma once

#include <string>

#include "app/protocol.h"
#include "app/status.h"

namespace portlyn::common {
class JsonDoc;
}

namespace portlyn::control {

struct MappingRecord {
  std::string nnid;      // the service's id of the mapping
  std::string nat_name;  // name shown to the user
  app::Protocol protocol = app::Protocol::kTcp;
  std::string n_ip;            // local service address
  std::string n_port;          // local service port
  std::string w_port;          // remote port on the node; empty for HTTP
  std::string server;          // the line (node group)
  std::string domain;          // bound domain of an HTTP mapping
  std::string setting;         // option text: markers and advanced parameters
  std::string recycling_time;  // the service's command, only in the mapping list

  bool operator==(const MappingRecord&) const = default;
};

// The mapping members of a parsed message into *record (absent members read as
// empty, an absent protocol as TCP); refused (kBadInput, the log's text) when its
// protocol is none of "TCP", "UDP" and "HTTP", and *record is not to be used then.
app::Status ReadMappingRecord(const common::JsonDoc& doc, MappingRecord* record);

}  // namespace portlyn::control
