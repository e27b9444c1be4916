// The data directory of a service: settings file, database and key files, and
// the operator's commands on it ("init", "user add", plans, version, mapping
// commands). Functions, any thread; they open the database for their own use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/database_settings.h"

namespace portlyn::server {

class Storage;
struct Template;

inline constexpr std::string_view kControlPrivateKeyFile = "control_private.pem";
inline constexpr std::string_view kControlPublicKeyFile = "control_public.pem";
inline constexpr std::string_view kNodePrivateKeyFile = "node_private.pem";
inline constexpr std::string_view kNodePublicKeyFile = "node_public.pem";

std::string DataPath(const std::string& dir, std::string_view name);

// Creates the directory (mode 0700) with both RSA-2048 key pairs (private keys
// mode 0600; public keys in PEM with CR LF line ends, as clients hold them), the
// settings file, and the database with the default plan, templates, version and
// constant texts. Refuses a directory that already holds a service. database:
// the settings file's "connection" (empty: SQLite in the directory); a shared
// database another host already filled is kept as it is.
bool InitDataDir(const std::string& dir, int rsa_bits, std::string* error,
                 const std::string& database = {});

// The database the directory's settings file names (its SQLite file otherwise).
std::optional<DatabaseSettings> DatabaseSettingsOf(const std::string& dir, std::string* error);
// Opens that database; refuses a directory "init" has not made.
std::unique_ptr<Storage> OpenStorage(const std::string& dir, std::string* error);

bool ReadTextFile(const std::string& path, std::string* out);
// Writes the file with the given mode, replacing it only through a new file.
bool WriteTextFile(const std::string& path, std::string_view text, unsigned mode);

// Adds an account on the named plan; the message tells what went wrong.
bool AddUser(const std::string& dir, const std::string& name, const std::string& password,
             const std::string& email, const std::string& plan, int password_iterations,
             std::string* error);

// Sets plan fields from "key=value" texts (speed, buffer, buffer_num, jd_buffer,
// maxcon, maxnat, group_level, group_name), creating the plan when it is new.
bool SetPlan(const std::string& dir, const std::string& name,
             const std::vector<std::string>& assignments, std::string* error);
bool AssignPlan(const std::string& dir, const std::string& user, const std::string& plan,
                std::string* error);

// The preset templates clients offer in the editor ("back get_template_info").
// A template's fields may not hold "|" or line breaks (they separate templates on
// the wire); its protocol is TCP, UDP or HTTP and its port 1 to 65535.
bool AddTemplate(const std::string& dir, const Template& t, std::string* error);
// Removes every template of that name; false when there is none.
bool RemoveTemplate(const std::string& dir, const std::string& name, std::string* error);
std::optional<std::vector<Template>> ListTemplates(const std::string& dir, std::string* error);

// The known-process table sent with each mapping list ("process_info"): program
// names each followed by "[" + explanation + "]". A new data directory gets
// DefaultProcessInfo(); the operator replaces it.
std::string DefaultProcessInfo();
bool SetProcessInfo(const std::string& dir, const std::string& text, std::string* error);
std::optional<std::string> GetProcessInfo(const std::string& dir, std::string* error);

// Queues START, STOP or RESTART for a mapping and waits up to wait_ms for the
// running control server to hand it on; *outcome tells what happened.
bool IssueMappingCommand(const std::string& dir, const std::string& command,
                         std::int64_t mapping_id, int wait_ms, std::string* outcome);

}  // namespace portlyn::server
