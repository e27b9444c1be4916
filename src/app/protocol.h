// Protocol: the kind of a mapping (and of a node line, a template, a picker table).
// Text enters as "TCP", "UDP" or "HTTP" (the control channel, the node catalogue,
// the keyed store, command arguments, the editor's tabs) and is parsed once where it
// enters; inside the client the enum travels. ProtocolText gives the text back for
// the wire, the store and what a user reads. Values only; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace portlyn::app {

enum class Protocol { kTcp, kUdp, kHttp };

// Every protocol, in the order of the editor's tabs.
inline constexpr Protocol kProtocols[] = {Protocol::kTcp, Protocol::kUdp, Protocol::kHttp};

// The text exactly as it travels: "TCP", "UDP" or "HTTP".
constexpr std::string_view ProtocolText(Protocol protocol) {
  switch (protocol) {
    case Protocol::kUdp:
      return "UDP";
    case Protocol::kHttp:
      return "HTTP";
    case Protocol::kTcp:
      break;
  }
  return "TCP";
}

// The protocol of a text, matched exactly (upper case, nothing around it); nullopt
// for anything else.
constexpr std::optional<Protocol> ParseProtocol(std::string_view text) {
  for (Protocol p : kProtocols) {
    if (text == ProtocolText(p)) return p;
  }
  return std::nullopt;
}

// The place of a protocol in kProtocols (0, 1, 2): the editor's tab, a table column.
constexpr int ProtocolIndex(Protocol protocol) { return static_cast<int>(protocol); }

}  // namespace portlyn::app
