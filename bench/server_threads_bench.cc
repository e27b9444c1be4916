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

#include "bench/bench_mappings.h"
#include "server/data_dir.h"
#include "server/service.h"
#include "tests/server/temp_dir.h"
#include "tests/server/test_peer.h"

namespace {

using namespace portlyn;
using namespace portlyn::server;
using namespace portlyn::server::testing;

// Gives the thread count the kernel reports for pid, or -1 if the status file cannot be opened or
// has no such line. "Threads:" is 8 characters, so "Threads:\t12" leaves "\t12", and stoi skips
// the tab.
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
  // A failed start still sends a struct, because the parent blocks in read until one arrives; it
  // takes a control port of 0 as failure.
  ServicePorts sent = ports.value_or(ServicePorts{});
  if (::write(ports_fd, &sent, sizeof sent) != sizeof sent) _exit(1);
  char byte;
  // read returns 0 only once every write end of the pipe is closed, so the child must drop its
  // inherited copy before coming here.
  while (::read(quit_fd, &byte, 1) > 0) {
  }
  service.Stop();
  // _exit skips exit handlers and does not flush stdio buffers copied from the parent.
  _exit(0);
}

}  // namespace

int main() {
  TempDir dir;
  std::string error, control_pem, node_pem;
  // The 100 in the plan equals the 40 + 30 + 30 of kMix below; keep the two in step.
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
  // This read also orders the measurement: it returns after Start has finished, so the first count
  // includes the threads Start left running.
  if (::read(ports_pipe[0], &ports, sizeof ports) != sizeof ports || ports.control == 0) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  const int at_start = ThreadsOf(child);

  ChannelPeer control;
  bool ok = control.Open(ports.control, control_pem) && control.WaitFor("back auth");
  control.Send(MakeDoc({{"type", "login"}, {"name", "bench"}, {"password", "secret1"}}));
  Doc login = ok ? control.WaitFor("back login") : nullptr;
  // The reply is matched by its exact text, so a change of wording in the service makes this fail.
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
      // n runs on across protocols: TCP takes 1 to 40, UDP 41 to 70, HTTP 71 to 100. The first
      // failure stops all further starts and leaves n at the mapping that failed.
      ok = StartMapping(control, node_pem, protocol, ++n, &links);
    }
  }
  // Counted while links still holds the peers and the child is still serving. The quit pipe must
  // then be closed before waitpid, or both processes would wait for each other.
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
