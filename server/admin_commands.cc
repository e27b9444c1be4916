/*
 * Runs the console's maintenance commands from the shell. RunAdminCommand picks the command from
 * the verb and its first argument, and each command opens the storage of the given data directory
 * itself, so none needs a running server object. Input is checked before the storage is opened,
 * and secrets are hashed before they are stored. The exit codes are one shared convention: 0 for
 * success, 1 for a failure already reported on stderr, 2 for wrong arguments, and -1 for a verb
 * that belongs to someone else.
 */
#include "server/admin_commands.h"

#include <cstdio>
#include <iostream>

#include "server/admin_store.h"
#include "server/config.h"
#include "server/console_data.h"
#include "server/data_dir.h"
#include "server/password_hash.h"
#include "server/text_util.h"

namespace portlyn::server {

const char* const kAdminUsage = R"(  portlyn-server admin add DIR NAME [--password-file FILE]
      add an operator of the console (or set its password); the password is read
      from FILE or the first line of standard input (8 to 256 characters)
  portlyn-server admin list DIR
  portlyn-server admin remove DIR NAME
  portlyn-server admin token DIR
      make the scrapers' token for /metrics (printed once; replaces the old one)
  portlyn-server status DIR
      the overview of the console in the terminal
)";

namespace {

// Returns the exit code 1 along with printing, so a caller can report and leave in one statement:
// return Fail(error).
int Fail(const std::string& text) {
  std::fprintf(stderr, "portlyn-server: %s\n", text.c_str());
  return 1;
}

// The ranges are spelled out in ASCII, so the result does not depend on the locale and a byte of a
// multi-byte character is refused. Without spaces or line breaks in names, the one-name-per-line
// output of "admin list" stays unambiguous.
bool OperatorNameOk(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool fine = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '_' || c == '-' || c == '.';
    if (!fine) return false;
  }
  return true;
}

// Takes args by value because it cuts the option out of them. What remains must be exactly DIR and
// NAME.
int AddOperator(std::vector<std::string> args) {
  std::string file;
  // The option may stand before, between or after the positional arguments: DIR --password-file F
  // NAME becomes DIR NAME. The bound i + 1 < size guarantees a value to read and erase. A trailing
  // option without a value is left in place, makes three arguments and ends in exit code 2.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--password-file") {
      file = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  if (args.size() != 2) return 2;
  if (!OperatorNameOk(args[1])) return Fail("operator name: 1 to 64 letters, digits, _ - or .");
  std::string password;
  if (!file.empty()) {
    if (!ReadTextFile(file, &password)) return Fail("cannot read " + file);
    // Only the first line counts, as with standard input. Without a newline find returns npos, and
    // substr then keeps the whole text.
    password = password.substr(0, password.find('\n'));
  } else if (!std::getline(std::cin, password)) {
    return Fail("no password on standard input");
  }
  // A line ending in CR LF leaves the CR behind. It has to go before the length check, or it would
  // count as part of the password and be hashed with it.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // The upper bound matches the 256 bytes to which the console's login cuts a password; raising it
  // here alone would create passwords that can no longer log in.
  if (password.size() < 8 || password.size() > 256) return Fail("password: 8 to 256 characters");
  std::string error;
  auto storage = OpenStorage(args[0], &error);
  if (!storage) return Fail(error);
  const std::string hash = HashPassword(password);
  // An empty hash means hashing failed. It is caught before SetOperator so that it cannot be
  // stored as a credential.
  if (hash.empty() || !storage->admin().SetOperator(args[1], hash)) {
    return Fail("the database refused the operator");
  }
  std::printf("operator %s can log in to the console\n", args[1].c_str());
  return 0;
}

}  // namespace

// Tells "not my verb" (-1) from "my verb, wrong arguments" (2), so the caller can try other
// commands first. Argument counts are checked per subcommand, and a known subcommand with a wrong
// count falls through to the final return 2.
int RunAdminCommand(const std::string& verb, const std::vector<std::string>& args) {
  if (verb == "status") {
    if (args.size() != 1) return 2;
    std::string error;
    auto config = LoadConfig(DataPath(args[0], kConfigFileName), &error);
    if (!config) return Fail(error);
    auto storage = OpenStorage(args[0], &error);
    if (!storage) return Fail(error);
    // The null control server means that this process has no live list of clients; the overview is
    // built from the configuration and the storage.
    ConsoleData data(*config, *storage, nullptr);
    std::fputs(data.OverviewText().c_str(), stdout);
    return 0;
  }
  if (verb != "admin") return -1;
  if (args.empty()) return 2;
  const std::string& sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Dispatched before the check for an empty rest, because AddOperator takes an option and counts
  // its arguments itself.
  if (sub == "add") return AddOperator(rest);
  if (rest.empty()) return 2;
  std::string error;
  if (sub == "list" && rest.size() == 1) {
    auto storage = OpenStorage(rest[0], &error);
    if (!storage) return Fail(error);
    for (const auto& name : storage->admin().ListOperators()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (sub == "remove" && rest.size() == 2) {
    auto storage = OpenStorage(rest[0], &error);
    if (!storage) return Fail(error);
    if (!storage->admin().RemoveOperator(rest[1])) return Fail("no operator " + rest[1]);
    return 0;
  }
  if (sub == "token" && rest.size() == 1) {
    auto storage = OpenStorage(rest[0], &error);
    if (!storage) return Fail(error);
    // Only the SHA-256 of the token is stored, so this run is the one chance to show it. It is
    // printed after the hash was accepted, so a token that appears on stdout is one that the
    // database knows.
    const std::string token = SecureToken(40);
    if (!storage->admin().SetMetricsTokenHash(Sha256Hex(token))) {
      return Fail("the database refused the token");
    }
    std::printf("%s\n", token.c_str());
    return 0;
  }
  return 2;
}

}  // namespace portlyn::server
