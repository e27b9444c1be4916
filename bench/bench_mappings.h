// The benchmarks' client steps: a mapping added and started on its node as a
// client does (control channel and node link), on the line 本地线路. Caller's
// thread; control is logged in (its name set).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/server/test_peer.h"

namespace portlyn::server::testing {

// Starts one mapping of the protocol; the node link stays open in links.
inline bool StartMapping(ChannelPeer& control, const std::string& node_pem,
                         const std::string& protocol, int n,
                         std::vector<std::unique_ptr<ChannelPeer>>* links) {
  const bool http = protocol == "HTTP";
  const std::uint16_t w_port = http ? 0 : FreePort(protocol == "UDP" ? SOCK_DGRAM : SOCK_STREAM);
  control.Send(MakeDoc({{"type", "add_nat"},
                        {"nat_name", "m" + std::to_string(n)},
                        {"protocol", protocol},
                        {"n_ip", "127.0.0.1"},
                        {"n_port", "1"},
                        {"w_port", http ? "" : std::to_string(w_port)},
                        {"server", "本地线路"},
                        {"domain", http ? "site" + std::to_string(n) + ".test" : ""},
                        {"setting", ""}}));
  Doc added = control.WaitFor("back add_nat");
  if (!added || added->GetText("msg") != "添加映射成功") return false;
  control.Send(MakeDoc(
      {{"type", "get_server_ip"}, {"cid", "0"}, {"protocol", protocol}, {"server", "本地线路"}}));
  Doc address = control.WaitFor("back get_server_ip");
  if (!address || address->GetText("msg") != "ok") return false;
  auto link = std::make_unique<ChannelPeer>();
  const auto port = static_cast<std::uint16_t>(std::stoi(address->GetText("port")));
  if (!link->Open(port, node_pem, false) || !link->WaitFor("back auth")) return false;
  link->Send(MakeDoc({{"type", "start_nat"},
                      {"name", control.name},
                      {"nnid", added->GetText("nnid")},
                      {"nat_name", "m"}}),
             false);
  Doc start = link->WaitFor("back start_nat");
  if (!start || start->GetText("msg") != "ok") return false;
  control.Send(MakeDoc({{"type", "start_nat"},
                        {"nat_token", start->GetText("token")},
                        {"nat_name", start->GetText("nat_name")},
                        {"result", "ok"},
                        {"cid", "0"}}));
  Doc report = control.WaitFor("back start_nat");
  // The node's whole reply follows the confirmation.
  if (!report || report->GetText("msg") != "ok" || !link->WaitFor("back start_nat")) return false;
  links->push_back(std::move(link));
  return true;
}

}  // namespace portlyn::server::testing
