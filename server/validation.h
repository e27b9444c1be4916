// Field rules of the control server: account names, passwords, e-mail addresses
// and the form of a mapping. Each check returns the refusal text shown to the
// user (empty = accepted). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "server/config.h"
#include "server/storage.h"

namespace portlyn::server {

// A mapping as the client sends it: every member is text.
struct MappingInput {
  std::string nat_name;
  std::string protocol;
  std::string n_ip;
  std::string n_port;
  std::string w_port;
  std::string server;
  std::string domain;
  std::string setting;
};

std::string CheckAccountName(std::string_view name);
std::string CheckPassword(std::string_view password);
std::string CheckEmail(std::string_view email);
// Characters counted as UTF-8 code points; false for malformed UTF-8.
bool Utf8Length(std::string_view text, std::size_t* length);
bool IsHostText(std::string_view host);
// A bound domain: labels of [a-z0-9-] separated by dots (checked after lower-casing).
bool IsDomainName(std::string_view domain);

// Checks the form of a mapping for an account of group_level and fills *out
// (trimmed, numbers parsed, domain lower-cased, the remote port 0 for HTTP).
// Does not look at other mappings: uniqueness and counts are the caller's.
std::string CheckMappingFields(const MappingInput& in, const ServerConfig& config, int group_level,
                               Mapping* out);

// The transport whose port space a remote port occupies on the node: "TCP" for
// TCP mappings, "UDP" for UDP; HTTP mappings share the node's HTTP port.
std::string TransportOf(std::string_view protocol);

}  // namespace portlyn::server
