// Threads of the reference service with many mappings started: a service runs in
// a child process (so the client-side peers' own threads do not count), 100
// mappings (40 TCP, 30 UDP, 30 HTTP) are started on its node, and the child's
// thread count is printed at start and with every mapping running.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/data_dir.h"
#include "server/service.h"
#include "tests/server/temp_dir.h"
#include "tests/server/test_peer.h"

namespace {

using namespace portlyn;
using namespace portlyn::server;
using namespace portlyn::server::testing;

int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The child: runs the service until the parent closes its end of the pipe.
[[noreturn]] void RunService(const std::string& dir, int ports_fd, int quit_fd) {
  ServiceOptions options;
  options.data_dir = dir;
  options.ephemeral_ports = true;
  options.log_sink = [](std::string_view) {};
  Service service(options);
  std::string error;
  auto ports = service.Start(&error);
  ServicePorts sent = ports.value_or(ServicePorts{});
  if (::write(ports_fd, &sent, sizeof sent) != sizeof sent) _exit(1);
  char byte;
  while (::read(quit_fd, &byte, 1) > 0) {
  }
  service.Stop();
  _exit(0);
}

// Starts one mapping as a client does; the node link stays open in links.
bool StartMapping(ChannelPeer& control, const ServicePorts& ports, const std::string& node_pem,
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
  if (!control.WaitFor("back get_server_ip")) return false;
  auto link = std::make_unique<ChannelPeer>();
  if (!link->Open(ports.node_link, node_pem, false) || !link->WaitFor("back auth")) return false;
  link->Send(MakeDoc({{"type", "start_nat"},
                      {"name", "bench"},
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
  if (!report || report->GetText("msg") != "ok") return false;
  links->push_back(std::move(link));
  return true;
}

}  // namespace

int main() {
  TempDir dir;
  std::string error, control_pem, node_pem;
  if (!InitDataDir(dir.path(), 2048, &error) ||
      !AddUser(dir.path(), "bench", "secret1", "", "default", 1000, &error) ||
      !SetPlan(dir.path(), "default", {"maxnat=100"}, &error) ||
      !ReadTextFile(DataPath(dir.path(), kControlPublicKeyFile), &control_pem) ||
      !ReadTextFile(DataPath(dir.path(), kNodePublicKeyFile), &node_pem)) {
    std::fprintf(stderr, "set-up failed: %s\n", error.c_str());
    return 1;
  }
  int ports_pipe[2], quit_pipe[2];
  if (::pipe(ports_pipe) != 0 || ::pipe(quit_pipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(quit_pipe[1]);
    RunService(dir.path(), ports_pipe[1], quit_pipe[0]);
  }
  ::close(quit_pipe[0]);
  ServicePorts ports;
  if (::read(ports_pipe[0], &ports, sizeof ports) != sizeof ports || ports.control == 0) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  const int at_start = ThreadsOf(child);

  ChannelPeer control;
  bool ok = control.Open(ports.control, control_pem) && control.WaitFor("back auth");
  control.Send(MakeDoc({{"type", "login"}, {"name", "bench"}, {"password", "secret1"}}));
  Doc login = ok ? control.WaitFor("back login") : nullptr;
  ok = login && login->GetText("msg") == "登录成功";
  control.token = ok ? login->GetText("token") : "";
  control.name = "bench";
  std::vector<std::unique_ptr<ChannelPeer>> links;
  const struct {
    const char* protocol;
    int count;
  } kMix[] = {{"TCP", 40}, {"UDP", 30}, {"HTTP", 30}};
  int n = 0;
  for (const auto& [protocol, count] : kMix) {
    for (int i = 0; ok && i < count; ++i) {
      ok = StartMapping(control, ports, node_pem, protocol, ++n, &links);
    }
  }
  const int running = ThreadsOf(child);
  ::close(quit_pipe[1]);
  links.clear();
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!ok) {
    std::fprintf(stderr, "mapping %d did not start\n", n);
    return 1;
  }
  std::printf("service threads at start:                              %d\n", at_start);
  std::printf("service threads with 100 mappings (40 TCP, 30 UDP, 30 HTTP): %d\n", running);
  return 0;
}
