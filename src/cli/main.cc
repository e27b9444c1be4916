// portlyn-cli: the client without a window, for servers, scripts and tests. It
// starts at once, reads one command per line on standard input and answers each
// with one line; what the user would see is printed as it happens. The end of
// standard input does not stop it; SIGINT, SIGTERM and "quit" end it in order.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "app/client.h"
#include "app/command_line.h"
#include "cli/cli_front_end.h"
#include "cli/commands.h"
#include "cli/control_commands.h"
#include "cli/diagnose_commands.h"
#include "cli/editor_commands.h"
#include "cli/file_commands.h"
#include "cli/mapping_commands.h"
#include "cli/member_commands.h"
#include "cli/output.h"
#include "cli/panel_commands.h"
#include "cli/relay_commands.h"
#include "core/client_core.h"

namespace {

constexpr std::string_view kUsage =
    "usage: portlyn-cli [options]\n"
    "Runs the Portlyn client without a window. Commands are read one per line on\n"
    "standard input and answered one line each on standard output.\n"
    "  --yes                answer every OK/Cancel question with OK\n"
    "  --help, --version\n";

int Run(int argc, char** argv) {
  portlyn::app::ClientOptions options;
  if (const portlyn::app::Status env = portlyn::app::ApplyEnvironment(&options); !env) {
    std::fprintf(stderr, "portlyn-cli: %s\n", env.text().c_str());
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> rest;
  if (const portlyn::app::Status parsed = portlyn::app::ParseClientArgs(args, &options, &rest);
      !parsed) {
    std::fprintf(stderr, "portlyn-cli: %s\n%s%s", parsed.text().c_str(), kUsage.data(),
                 portlyn::app::kClientOptionsHelp.data());
    return 2;
  }
  bool yes = false;
  for (const std::string& arg : rest) {
    if (arg == "--yes") {
      yes = true;
    } else if (arg == "--help") {
      std::printf("%s%s", kUsage.data(), portlyn::app::kClientOptionsHelp.data());
      return 0;
    } else if (arg == "--version") {
      std::printf("portlyn-cli %s\n", portlyn::app::kAppVersion.data());
      return 0;
    } else {
      std::fprintf(stderr, "portlyn-cli: unknown argument %s\n%s%s", arg.c_str(), kUsage.data(),
                   portlyn::app::kClientOptionsHelp.data());
      return 2;
    }
  }

  // The signals are taken by the main loop, so every thread must leave them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A full disk (or a file size limit) fails the write with EFBIG instead of ending
  // the client: logging stops, mappings keep running.
  signal(SIGXFSZ, SIG_IGN);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

  portlyn::cli::Output out(stdout);
  portlyn::cli::CliFrontEnd front_end(out, yes);
  options.exit_process = [&front_end](int code) { front_end.RequestExit(code); };
  portlyn::core::ClientCore core(std::move(options), front_end, {.crash_program = "portlyn-cli"});
  front_end.Attach(&core.actions());
  if (core.Start() == portlyn::app::Client::StartResult::kOtherInstance) return 0;

  portlyn::cli::CommandTable table;
  table.Add(portlyn::cli::ShellCommands());
  table.Add(portlyn::cli::ControlCommands());
  table.Add(portlyn::cli::MappingCommands());
  table.Add(portlyn::cli::RelayCommands());
  table.Add(portlyn::cli::EditorCommands());
  table.Add(portlyn::cli::DiagnoseCommands());
  table.Add(portlyn::cli::PanelCommands());
  table.Add(portlyn::cli::MemberCommands());
  table.Add(portlyn::cli::FileCommands());
  portlyn::cli::CommandContext context{core.actions(), table};

  std::string pending;
  bool input_open = true;
  // The answers a reader has not taken yet: past this much, no more commands are read
  // until it takes them (signals and the core's events still are).
  constexpr std::size_t kAnswersAhead = 256u << 10;
  // The way out writes what waits for a short while, then ends whatever the reader does.
  const auto finish = [&out](int code) {
    out.Finish(2000);
    return code;
  };
  for (;;) {
    const bool reading = input_open && out.PendingBytes() < kAnswersAhead;
    pollfd fds[4] = {{front_end.event_fd(), POLLIN, 0},
                     {signal_fd, POLLIN, 0},
                     {reading ? STDIN_FILENO : -1, POLLIN, 0},
                     {out.Pending() ? out.nonblocking_fd() : -1, POLLOUT, 0}};
    if (poll(fds, 4, -1) < 0 && errno != EINTR) break;
    if (fds[3].revents != 0) out.Drain();
    if (fds[0].revents != 0) {
      if (std::optional<int> code = front_end.ProcessEvents()) return finish(*code);
    }
    if (fds[1].revents != 0) {
      signalfd_siginfo info;
      while (read(signal_fd, &info, sizeof info) == sizeof info) core.actions().Quit();
    }
    if (fds[2].revents != 0) {
      char buf[4096];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
      } else {  // end of input: a last unfinished line counts, then run on as a service
        input_open = false;
        if (!pending.empty()) pending += '\n';
      }
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::string answer = table.Dispatch(context, line);
        if (!answer.empty()) out.Raw(answer);
      }
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
