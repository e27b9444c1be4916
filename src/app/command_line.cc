/*
 * Fills ClientOptions from the argument list and from one environment variable. Arguments are
 * matched against a table that ties each option name to the string it sets and the form its value
 * must have; whatever matches no row is handed back for the front end. The two functions write
 * different fields, so either may run first. A refusal can come after earlier arguments were
 * already applied, so the options should not be used then.
 */
#include "app/command_line.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace portlyn::app {

Status ParseClientArgs(const std::vector<std::string>& args, ClientOptions* options,
                       std::vector<std::string>* rest) {
  enum class Form { kPath, kHostPort, kRoundConstant };
  struct Target {
    std::string_view name;
    std::string* text;
    Form form;
  };
  std::string run_dir;
  // Most rows point straight into options, so a repeated option overwrites the earlier value. The
  // run directory goes through a local string because its field is a path.
  const Target targets[] = {
      {"--run-dir", &run_dir, Form::kPath},
      {"--server", &options->service.server, Form::kHostPort},
      {"--control-key", &options->service.control_key_file, Form::kPath},
      {"--node-key", &options->service.node_key_file, Form::kPath},
      {"--probe", &options->service.probe, Form::kHostPort},
      {"--round-constant", &options->service.round_constant, Form::kRoundConstant},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const Target* target = nullptr;
    std::string value;
    for (const Target& t : targets) {
      if (arg == t.name) {
        if (i + 1 >= args.size()) {
          return Status::Refused(Refusal::kBadInput, std::string(t.name) + " needs a value");
        }
        target = &t;
        value = args[++i];
      } else if (arg.starts_with(std::string(t.name) + "=")) {
        target = &t;
        // The "=" is skipped along with the name: "--probe=h:80" has a 7-character name, so the
        // value starts at index 8 and is "h:80".
        value = arg.substr(t.name.size() + 1);
      }
      if (target != nullptr) break;
    }
    if (target == nullptr) {
      rest->push_back(arg);
      continue;
    }
    std::string host;
    std::uint16_t port = 0;
    const bool bad = value.empty() ||
                     (target->form == Form::kHostPort && !ParseHostPort(value, &host, &port)) ||
                     (target->form == Form::kRoundConstant && !common::ParseRoundConstant(value));
    if (bad) {
      return Status::Refused(Refusal::kBadInput,
                             "bad value for " + std::string(target->name) + ": \"" + value + "\"");
    }
    if (target->form == Form::kPath) {
      // A path typed on the command line means the directory the user is in, not
      // the run directory the settings file's paths are relative to.
      std::error_code failed;
      std::filesystem::path absolute = std::filesystem::absolute(value, failed);
      if (failed) {
        return Status::Refused(Refusal::kBadInput, "bad value for " + std::string(target->name) +
                                                       ": \"" + value + "\": " + failed.message());
      }
      // Normalizing works on the text alone, so the path need not exist: "../k.pem" typed in
      // /srv/a becomes "/srv/k.pem".
      value = absolute.lexically_normal().string();
    }
    *target->text = value;
  }
  if (!run_dir.empty()) options->run_dir = run_dir;
  return Status::Ok();
}

Status ApplyEnvironment(ClientOptions* options) {
  const char* key = std::getenv(std::string(kSavedTextKeyVariable).c_str());
  if (key == nullptr || key[0] == '\0') return Status::Ok();
  // The length counts bytes, not characters: 15 are refused, 16 pass, and a longer key is kept
  // whole.
  if (std::string_view(key).size() < kMinSavedTextKeyBytes) {
    return Status::Refused(Refusal::kBadInput,
                           std::string(kSavedTextKeyVariable) + " must hold at least " +
                               std::to_string(kMinSavedTextKeyBytes) + " bytes");
  }
  options->saved_text_key = key;
  return Status::Ok();
}

}  // namespace portlyn::app
