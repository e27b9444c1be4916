// portlyn-server: the reference service's command line (set-up, accounts,
// plans, running the service, operator commands on mappings).
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/crash_capture.h"
#include "server/admin_commands.h"
#include "server/config.h"
#include "server/data_dir.h"
#include "server/panel_commands.h"
#include "server/service.h"
#include "server/storage.h"
#include "server/text_util.h"
#include "server/update_files.h"

namespace {

using namespace portlyn::server;

constexpr const char* kUsage = R"(usage:
  portlyn-server init DIR [--database CONNECTION]
      make a data directory: settings file, database, control, node and release key pairs;
      CONNECTION: a PostgreSQL database (postgresql://USER@HOST/DB or "host=... dbname=...",
      the password in PGPASSWORD, ~/.pgpass or [database] password_file) instead of SQLite
  portlyn-server run DIR [--role both|control|node] [--node NAME] [--io-threads N]
      run the service (both roles by default); logs go to standard output; NAME: the
      [node.NAME] this process runs (default: id of [node]); any number of control
      servers and nodes may run on one PostgreSQL database
  portlyn-server user add DIR NAME PASSWORD [--plan P] [--email E]
      add an account (PASSWORD "-" reads it from standard input)
  portlyn-server user list DIR
  portlyn-server user plan DIR NAME PLAN
  portlyn-server plan set DIR NAME [key=value ...]
      create or change a plan; keys: speed buffer buffer_num jd_buffer maxcon maxnat
      group_level group_name
  portlyn-server plan list DIR
  portlyn-server version set DIR VERSION [URL [MD5 [LOG]]]
  portlyn-server version set DIR VERSION --file FILE [--url-base URL] [LOG]
      what the clients' update check is told; with --file the build is kept, signed
      with the release key and served over HTTP (update_listen) at URL/NAME
      (default http://HOST:PORT of update_listen, HOST the first node's public_host)
  portlyn-server command DIR START|STOP|RESTART MAPPING_ID
      send a command for a mapping to its owner's client through the running service
  portlyn-server template add DIR NAME TCP|UDP|HTTP LOCAL_IP LOCAL_PORT [TIP]
  portlyn-server template list DIR
  portlyn-server template remove DIR NAME
      the preset templates clients offer in the mapping editor
  portlyn-server process-info DIR [FILE|-]
      show, or replace from a file or standard input, the known-process table sent
      to clients (program names each followed by [explanation])
)";

// Exit code 2 marks a wrong command line, 1 a command that failed. The panel and admin commands
// also return 2 for this, and main then prints the usage for them.
int Usage() {
  std::fputs(kUsage, stderr);
  std::fputs(kPanelUsage, stderr);
  std::fputs(kAdminUsage, stderr);
  return 2;
}

// Returns the exit code, so that a caller can report and leave in one statement.
int Fail(const std::string& text) {
  std::fprintf(stderr, "portlyn-server: %s\n", text.c_str());
  return 1;
}

// Values of "--name value" options; the rest stay positional.
std::string TakeOption(std::vector<std::string>* args, const std::string& name,
                       const std::string& fallback) {
  // Stops one short of the end, so a name without a value is not matched; it stays among the
  // positional arguments, where the callers' counts can turn it down. From {DIR, --role, node} the
  // call for --role returns node and leaves {DIR}. One call removes the first match alone.
  for (std::size_t i = 0; i + 1 < args->size(); ++i) {
    if ((*args)[i] == name) {
      std::string value = (*args)[i + 1];
      args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
      return value;
    }
  }
  return fallback;
}

int Run(std::vector<std::string> args) {
  std::string role_text = TakeOption(&args, "--role", "both");
  std::string node_id = TakeOption(&args, "--node", "");
  std::string io_threads = TakeOption(&args, "--io-threads", "0");
  // The options have been taken out by now, so just the data directory may be left; a mistyped
  // option makes the count wrong and ends in the usage text.
  if (args.size() != 1) return Usage();
  auto io_thread_count = ParseStrictInt(io_threads, 0, 256);
  if (!io_thread_count) return Usage();
  Role role = Role::kBoth;
  if (role_text == "control") {
    role = Role::kControl;
  } else if (role_text == "node") {
    role = Role::kNode;
  } else if (role_text != "both") {
    return Usage();
  }
  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask, so it also holds for the threads started by the service below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a connection the peer has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // A full file-size limit fails the write (EFBIG) instead of ending the service.
  std::signal(SIGXFSZ, SIG_IGN);
  portlyn::common::CrashCaptureOptions crash;
  crash.run_dir = args[0];
  crash.program = "portlyn-server";
  crash.log_kind = "service";  // the text joins the service's log on standard output
  // Installed before the service is built, so that a crash during its start is covered too.
  portlyn::common::InstallCrashCapture(crash);

  ServiceOptions options;
  options.data_dir = args[0];
  options.role = role;
  options.node_id = node_id;
  options.io_threads = static_cast<int>(*io_thread_count);
  Service service(options);
  std::string error;
  auto ports = service.Start(&error);
  if (!ports) return Fail(error);
  std::string summary = "running";
  // A port of 0 is left out of the summary line.
  if (ports->control) summary += "; control port " + std::to_string(ports->control);
  if (ports->node_link) {
    summary += "; node link port " + std::to_string(ports->node_link) + ", visitor link port " +
               std::to_string(ports->data) + ", HTTP port " + std::to_string(ports->http);
  }
  service.log().Write("service", summary + " (stop with Ctrl+C)");
  portlyn::common::RunCrashTestSwitch();
  int received = 0;
  // The main thread waits here while the service's own threads work. A stop signal that came
  // during Start was blocked and stays pending, so it is received here at once and leads to an
  // orderly stop.
  sigwait(&signals, &received);
  service.log().Write("service", "stopping");
  service.Stop();
  return 0;
}

int User(std::vector<std::string> args) {
  if (args.empty()) return Usage();
  std::string verb = args[0];
  // With the verb removed, the data directory is args[0] in each branch below.
  args.erase(args.begin());
  if (verb == "add") {
    // The options are taken before the count is checked, so they may stand anywhere after the
    // verb, and exactly DIR, NAME and PASSWORD must remain.
    std::string plan = TakeOption(&args, "--plan", "default");
    std::string email = TakeOption(&args, "--email", "");
    if (args.size() != 3) return Usage();
    std::string password = args[2];
    // Reads one line without its line break. Input that ends before any character fails here,
    // while an empty line passes on as an empty password for AddUser to judge.
    if (password == "-" && !std::getline(std::cin, password)) return Fail("no password on stdin");
    std::string error;
    if (!AddUser(args[0], args[1], password, email, plan, kDefaultPasswordIterations, &error)) {
      return Fail(error);
    }
    std::printf("account %s added on plan %s\n", args[1].c_str(), plan.c_str());
    return 0;
  }
  if (verb == "plan" && args.size() == 3) {
    std::string error;
    if (!AssignPlan(args[0], args[1], args[2], &error)) return Fail(error);
    return 0;
  }
  if (verb == "list" && args.size() == 1) {
    std::string error;
    auto storage = OpenStorage(args[0], &error);
    if (!storage) return Fail(error);
    for (const auto& a : storage->ListAccounts()) {
      auto plan = storage->PlanById(a.plan_id);
      // One account per line, separated by tabs; an account whose plan is not found is still
      // listed, with "?" in place of the plan's name.
      std::printf("%lld\t%s\t%s\t%s\t%s\n", static_cast<long long>(a.id), a.name.c_str(),
                  a.email.c_str(), plan ? plan->name.c_str() : "?", a.reg_time.c_str());
    }
    return 0;
  }
  return Usage();
}

int PlanCommand(std::vector<std::string> args) {
  if (args.size() >= 3 && args[0] == "set") {
    std::string error;
    // The size check above keeps begin() + 3 within the list; with no key=value given, the range
    // is empty and SetPlan gets no settings.
    if (!SetPlan(args[1], args[2], {args.begin() + 3, args.end()}, &error)) return Fail(error);
    return 0;
  }
  if (args.size() == 2 && args[0] == "list") {
    std::string error;
    auto storage = OpenStorage(args[1], &error);
    if (!storage) return Fail(error);
    for (const auto& p : storage->ListPlans()) {
      std::printf(
          "%s\tspeed=%d buffer=%d buffer_num=%d jd_buffer=%d maxcon=%d maxnat=%d "
          "group_level=%d group_name=%s\n",
          p.name.c_str(), p.speed, p.buffer, p.buffer_num, p.jd_buffer, p.maxcon, p.maxnat,
          p.group_level, p.group_name.c_str());
    }
    return 0;
  }
  return Usage();
}

int VersionCommand(std::vector<std::string> args) {
  const std::string file = TakeOption(&args, "--file", "");
  std::string url_base = TakeOption(&args, "--url-base", "");
  if (!file.empty()) {
    // In this form the arguments are set, DIR, VERSION and an optional LOG; the URL and the MD5
    // are not given by hand.
    if (args.size() < 3 || args.size() > 4 || args[0] != "set") return Usage();
    std::string error;
    // The settings file is read just when no base was given, so --url-base works without it here.
    // With no node configured the address falls back to the local host.
    if (url_base.empty()) {
      auto config = LoadConfig(DataPath(args[1], kConfigFileName), &error);
      if (!config) return Fail(error);
      std::string host = config->nodes.empty() ? "127.0.0.1" : config->nodes[0].public_host;
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      url_base = "http://" + host + ":" + std::to_string(config->update_listen.port);
    }
    if (!PublishUpdateFile(args[1], args[2], file, url_base, args.size() > 3 ? args[3] : "",
                           &error)) {
      return Fail(error);
    }
    auto storage = OpenStorage(args[1], &error);
    if (!storage) return Fail(error);
    // Read back from storage, so the line printed shows the URL and MD5 that are recorded now.
    VersionInfo info = storage->GetVersionInfo();
    std::printf("version %s: %s (MD5 %s), signed with %s\n", info.ver.c_str(), info.url.c_str(),
                info.md5.c_str(), DataPath(args[1], kReleasePrivateKeyFile).c_str());
    return 0;
  }
  // Between set DIR VERSION and the full set DIR VERSION URL MD5 LOG. The last three go by
  // position, so a log text needs the URL and the MD5 before it.
  if (args.size() < 3 || args.size() > 6 || args[0] != "set") return Usage();
  std::string error;
  auto storage = OpenStorage(args[1], &error);
  if (!storage) return Fail(error);
  // Starts from a new record, not the stored one: a field left out is not carried over from the
  // former version.
  VersionInfo info;
  info.ver = args[2];
  if (args.size() > 3) info.url = args[3];
  if (args.size() > 4) info.md5 = args[4];
  if (args.size() > 5) info.log = args[5];
  return storage->SetVersionInfo(info) ? 0 : Fail("the database refused the version");
}

int Command(const std::vector<std::string>& args) {
  if (args.size() != 3) return Usage();
  auto id = ParseStrictInt(args[2], 1, INT64_MAX / 2);
  if (!id) return Usage();
  std::string outcome;
  bool delivered = IssueMappingCommand(args[0], args[1], *id, 10000, &outcome);
  // The outcome is printed on success and failure alike; the exit code tells them apart for
  // scripts.
  std::printf("%s\n", outcome.c_str());
  return delivered ? 0 : 1;
}

int TemplateCommand(const std::vector<std::string>& args) {
  std::string error;
  if (args.size() >= 6 && args.size() <= 7 && args[0] == "add") {
    // Filled by position in the order of the command line: name, protocol, address, port, tip. The
    // tip is empty when left out.
    Template t{args[2], args[3], args[4], args[5], args.size() == 7 ? args[6] : ""};
    if (!AddTemplate(args[1], t, &error)) return Fail(error);
    return 0;
  }
  if (args.size() == 3 && args[0] == "remove") {
    if (!RemoveTemplate(args[1], args[2], &error)) return Fail(error);
    return 0;
  }
  if (args.size() == 2 && args[0] == "list") {
    auto templates = ListTemplates(args[1], &error);
    // A missing result is a failure; an empty list is not, and prints nothing with exit code 0.
    if (!templates) return Fail(error);
    for (const auto& t : *templates) {
      std::printf("%s\t%s\t%s\t%s\t%s\n", t.name.c_str(), t.protocol.c_str(), t.n_ip.c_str(),
                  t.n_port.c_str(), t.tip.c_str());
    }
    return 0;
  }
  return Usage();
}

int ProcessInfoCommand(const std::vector<std::string>& args) {
  std::string error;
  // With the directory alone the table is shown; a second argument replaces it.
  if (args.size() == 1) {
    auto text = GetProcessInfo(args[0], &error);
    if (!text) return Fail(error);
    std::printf("%s\n", text->c_str());
    return 0;
  }
  if (args.size() != 2) return Usage();
  std::string text;
  if (args[1] == "-") {
    // Takes the whole of standard input, line breaks included. Empty input gives an empty text,
    // which is still passed on to SetProcessInfo.
    std::stringstream in;
    in << std::cin.rdbuf();
    text = in.str();
  } else if (!ReadTextFile(args[1], &text)) {
    return Fail("cannot read " + args[1]);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The line breaks at the end are gone by now, so "a\r\n" is stored as "a". Showing the table
  // adds one line break, and feeding that output back in stores the same text again.
  if (!SetProcessInfo(args[0], text, &error)) return Fail(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  std::string verb = args[0];
  // Each command gets its arguments without the verb, so the positions it checks start after it.
  args.erase(args.begin());
  if (verb == "init") {
    const std::string database = TakeOption(&args, "--database", "");
    if (args.size() != 1) return Usage();
    std::string error;
    if (!InitDataDir(args[0], 2048, &error, database)) return Fail(error);
    std::printf("data directory %s is ready; clients need %s, %s and %s\n", args[0].c_str(),
                DataPath(args[0], kControlPublicKeyFile).c_str(),
                DataPath(args[0], kNodePublicKeyFile).c_str(),
                DataPath(args[0], kReleasePublicKeyFile).c_str());
    return 0;
  }
  if (verb == "run") return Run(std::move(args));
  if (verb == "user") return User(std::move(args));
  if (verb == "plan") return PlanCommand(std::move(args));
  if (verb == "version") return VersionCommand(std::move(args));
  if (verb == "command") return Command(args);
  if (verb == "template") return TemplateCommand(args);
  if (verb == "process-info") return ProcessInfoCommand(args);
  // A negative code means that the verb is not one of the panel's, and the admin commands are
  // tried next; args is passed on unmoved because both may need it. A verb neither knows ends in
  // the usage text.
  if (int code = RunPanelCommand(verb, args); code >= 0) return code == 2 ? Usage() : code;
  if (int code = RunAdminCommand(verb, args); code >= 0) return code == 2 ? Usage() : code;
  return Usage();
}
