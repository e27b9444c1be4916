// The service's message handlers on arbitrary messages: one in-process service on
// loopback, a logged-in control channel and a node link; each input becomes one
// message (its type picked from the handlers', its members from the input), sent
// encrypted on the channel it names, followed by a request whose answer shows the
// service is still serving. Raw bytes are also thrown at the unauthenticated ports.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "server/data_dir.h"
#include "server/service.h"
#include "server/test_peer.h"

namespace {

using portlyn::server::testing::ChannelPeer;
using portlyn::server::testing::Doc;
using portlyn::server::testing::MakeDoc;
using portlyn::server::testing::PackPeer;

constexpr const char* kControlTypes[] = {
    "client_info",   "postcode",         "register",   "changepassword",  "login",
    "relogin",       "get_all_info",     "add_nat",    "amend_nat",       "remove_nat",
    "get_server_ip", "start_nat",        "check_port", "get_server_info", "get_template_info",
    "check_version", "get_version_info", "get_notice", "heart",           "logout"};
constexpr const char* kNodeTypes[] = {"start_nat", "change_nat_info", "getlist", "setlist",
                                      "heart"};
constexpr const char* kMembers[] = {"name",     "password", "token",  "nnid",   "nat_name",
                                    "protocol", "n_ip",     "n_port", "w_port", "server",
                                    "domain",   "setting",  "email",  "code",   "mode",
                                    "list",     "wid",      "ip",     "port",   "version"};

struct World {
  std::string dir;
  std::string control_pem, node_pem;
  std::unique_ptr<portlyn::server::Service> service;
  portlyn::server::ServicePorts ports;
  std::unique_ptr<ChannelPeer> control;
  std::unique_ptr<ChannelPeer> node;

  World() {
    char pattern[] = "/tmp/portlyn-fuzz-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::string error;
    if (!portlyn::server::InitDataDir(dir, 1024, &error) ||
        !portlyn::server::AddUser(dir, "fuzzer", "secret1", "", "default", 1000, &error)) {
      std::fprintf(stderr, "set-up: %s\n", error.c_str());
      std::abort();
    }
    portlyn::server::ReadTextFile(
        portlyn::server::DataPath(dir, portlyn::server::kControlPublicKeyFile), &control_pem);
    portlyn::server::ReadTextFile(
        portlyn::server::DataPath(dir, portlyn::server::kNodePublicKeyFile), &node_pem);
    portlyn::server::ServiceOptions options;
    options.data_dir = dir;
    options.ephemeral_ports = true;
    options.log_sink = [](std::string_view) {};
    options.password_iterations = 1000;
    service = std::make_unique<portlyn::server::Service>(options);
    auto started = service->Start(&error);
    if (!started) std::abort();
    ports = *started;
  }

  // A logged-in control channel and a node link, opened again when the service closed one.
  void Ready() {
    if (!control || control->pack().closed()) {
      control = std::make_unique<ChannelPeer>();
      if (!control->Open(ports.control, control_pem) || !control->WaitFor("back auth"))
        std::abort();
      control->Send(MakeDoc({{"type", "client_info"}, {"os", "Linux"}, {"pid", "1"}}));
      control->Send(MakeDoc({{"type", "login"}, {"name", "fuzzer"}, {"password", "secret1"}}));
      Doc reply = control->WaitFor("back login");
      if (reply) {
        control->token = reply->GetText("token");
        control->name = reply->GetText("name");
      }
    }
    if (!node || node->pack().closed()) {
      node = std::make_unique<ChannelPeer>();
      if (!node->Open(ports.node_link, node_pem, false)) std::abort();
      node->WaitFor("back auth", std::chrono::seconds(5));
    }
  }
};

World& TheWorld() {
  static World* world = new World();  // lives until the process ends
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  World& w = TheWorld();
  w.Ready();
  const std::uint8_t kind = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (kind >= 0xF0) {
    // Raw bytes on a fresh unauthenticated connection to one of the ports.
    PackPeer raw;
    const std::uint16_t port = (kind & 1) ? w.ports.node_link : w.ports.control;
    if (raw.Connect(port)) {
      raw.agent().Send(raw.id(), rest);
      raw.Next(std::chrono::milliseconds(20));
    }
  } else {
    const bool on_node = (kind & 0x80) != 0;
    const char* type = on_node ? kNodeTypes[data[1] % std::size(kNodeTypes)]
                               : kControlTypes[data[1] % std::size(kControlTypes)];
    Doc doc = MakeDoc({{"type", type}});
    // Members: "\x00<index><value up to the next \x00>" repeated.
    while (!rest.empty()) {
      const std::size_t index = static_cast<std::uint8_t>(rest[0]) % std::size(kMembers);
      rest.remove_prefix(1);
      const std::size_t cut = rest.find('\0');
      doc->SetText(kMembers[index], rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    ChannelPeer& peer = on_node ? *w.node : *w.control;
    peer.Send(doc, !on_node);
  }
  // The control channel still answers (unless this message ended the session).
  if (!w.control->pack().closed()) {
    w.control->Send(MakeDoc({{"type", "check_version"}}));
    if (!w.control->WaitFor("back check_version", std::chrono::seconds(10)) &&
        !w.control->pack().closed()) {
      std::fprintf(stderr, "the service stopped answering\n");
      std::abort();
    }
  }
  return 0;
}
