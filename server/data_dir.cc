/*
 * Creates a service's data directory and carries out the operator's changes to its accounts,
 * plans, templates, process table and mapping commands. InitDataDir writes the key files, then the
 * settings file, then opens and fills the database which that file names. The operator's functions
 * go through OpenStorage, which reads the settings file anew each time, so they share no state in
 * memory and need a directory that init has set up. They check the form of their input before they
 * store it, and report a refusal as false or an empty optional. IssueMappingCommand also waits: it
 * queues a row in the database and polls it until its state changes.
 */
#include "server/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "server/config.h"
#include "server/password_hash.h"
#include "server/storage.h"
#include "server/text_util.h"
#include "server/update_files.h"
#include "server/validation.h"

namespace portlyn::server {
namespace {

// Drops each CR first and then puts one before each LF, so text that already has CR LF ends is not
// doubled: "a\r\nb" and "a\nb" both become "a\r\nb\r\n". Empty input gives a single line end.
std::string WithCrLf(std::string_view pem) {
  std::string out;
  for (char c : pem) {
    if (c == '\r') continue;
    if (c == '\n') out += '\r';
    out += c;
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

std::vector<Template> DefaultTemplates() {
  return {
      {"远程桌面", "TCP", "127.0.0.1", "3389", "Windows 远程桌面，连接时填写映射地址"},
      {"SSH", "TCP", "127.0.0.1", "22", "SSH 远程登录"},
      {"网站", "HTTP", "127.0.0.1", "80", "本地网站，需要绑定自己的域名"},
      {"我的世界 Java 版", "TCP", "127.0.0.1", "25565", "Minecraft Java 版服务器"},
      {"我的世界基岩版", "UDP", "127.0.0.1", "19132", "Minecraft 基岩版服务器"},
      {"泰拉瑞亚", "TCP", "127.0.0.1", "7777", "Terraria 服务器"},
  };
}

// The settings file's database with the default plan, templates, version and
// constant texts; a database that already has the default plan is left as it is
// (a second host of a shared database).
bool FillNewDatabase(Storage& storage, std::string* error) {
  // The plan named "default" is the mark of a filled database. Without this test a second host
  // would replace the templates and constants that the first host's operator may have changed
  // since.
  if (storage.FindPlan("default")) return true;
  Plan plan;
  plan.name = "default";
  // The steps are chained with &&, so the first one that fails stops the rest and the caller gets
  // one common message.
  bool ok = storage.AddPlan(plan) == StoreResult::kOk &&
            storage.ReplaceTemplates(DefaultTemplates()) &&
            storage.SetVersionInfo({"1.2.3", "", "", "首个版本"}) &&
            storage.SetConstant("bwlist",
                                "每行一条：IP 地址（可用 * 代表任意数字，例如 192.168.*.*）"
                                "或地区关键词（中文）。黑名单模式拦截匹配的访问者，白名单模式"
                                "只允许匹配的访问者。") &&
            storage.SetConstant("apt", "") && storage.SetConstant("free_card_info", "") &&
            storage.SetConstant("process_info", DefaultProcessInfo());
  if (!ok) *error = "cannot fill the new database";
  return ok;
}

}  // namespace

// Reads the settings file and turns its paths into ones that work from any current directory.
// error may be null here, unlike in InitDataDir, which writes to it unchecked.
std::optional<DatabaseSettings> DatabaseSettingsOf(const std::string& dir, std::string* error) {
  auto config = LoadConfig(DataPath(dir, kConfigFileName), error);
  if (!config) {
    // LoadConfig's own message stays when the file exists but cannot be used; only a missing file
    // is reported as a directory that init has not made.
    if (error && !std::filesystem::exists(DataPath(dir, kConfigFileName))) {
      *error = dir + " is not a service data directory (run init first)";
    }
    return std::nullopt;
  }
  DatabaseSettings settings = config->database;
  // Set even when the settings name PostgreSQL; UsesPostgres() decides whether the path matters.
  settings.sqlite_path = DataPath(dir, kDatabaseFileName);
  // A relative password file is taken from the data directory: "pg.txt" in /srv/p becomes
  // /srv/p/pg.txt, while /etc/pg.txt stays as it is.
  if (!settings.password_file.empty() && settings.password_file[0] != '/') {
    settings.password_file = DataPath(dir, settings.password_file);
  }
  return settings;
}

std::unique_ptr<Storage> OpenStorage(const std::string& dir, std::string* error) {
  auto settings = DatabaseSettingsOf(dir, error);
  if (!settings) return nullptr;
  // A missing SQLite file ends here as an error instead of reaching Storage::Open. InitDataDir
  // therefore cannot use this function for its first open. With PostgreSQL there is no local file
  // to look for.
  if (!settings->UsesPostgres() && !std::filesystem::exists(settings->sqlite_path)) {
    if (error) *error = dir + " is not a service data directory (run init first)";
    return nullptr;
  }
  return Storage::Open(*settings, error);
}

// Joins with the filesystem's own rule, by which an absolute name replaces dir altogether; pass
// names relative to the directory.
std::string DataPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

// Reads the bytes unchanged, with no line-end translation. When the file cannot be opened, *out
// keeps its old value; an empty file gives an empty string and true.
bool ReadTextFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  *out = buffer.str();
  return true;
}

bool WriteTextFile(const std::string& path, std::string_view text, unsigned mode) {
  // O_EXCL makes the call fail when the path exists, even as a symbolic link, so an existing file
  // is never overwritten and a caller that wants to replace one removes it first. Passing mode at
  // creation means a private key is at no moment readable with wider rights than asked for.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);  // the umask does not widen or narrow what was asked for
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than offered, so the loop goes on from done: of 10 bytes with 4
    // taken, the next call offers the 6 from offset 4. On an error the partial file is unlinked,
    // since it would make the next O_EXCL open of that path fail.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Success is reported only after the data has been flushed to disk. In the return, close stands
  // left of && so that the descriptor is released even when fsync failed.
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// error must not be null. The order matters: the checks come before any file is written, the
// settings file before DatabaseSettingsOf reads it back, and the database is opened last.
bool InitDataDir(const std::string& dir, int rsa_bits, std::string* error,
                 const std::string& database) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  // Any one of these files means a service lives here, and new keys or settings would cut it off
  // from its data or clients. The SQLite file counts even when database names PostgreSQL. Public
  // keys are not in the list, as they are worth nothing without their private halves.
  for (auto name :
       {kConfigFileName, kDatabaseFileName, kControlPrivateKeyFile, kNodePrivateKeyFile}) {
    if (std::filesystem::exists(DataPath(dir, name))) {
      *error = dir + " already holds a service (" + std::string(name) + " exists)";
      return false;
    }
  }
  ::chmod(dir.c_str(), 0700);
  struct Pair {
    std::string_view private_file;
    std::string_view public_file;
  };
  for (Pair pair : {Pair{kControlPrivateKeyFile, kControlPublicKeyFile},
                    Pair{kNodePrivateKeyFile, kNodePublicKeyFile}}) {
    std::string public_pem;
    std::string private_pem;
    if (!common::GenerateRsaKeyPair(rsa_bits, &public_pem, &private_pem)) {
      *error = "cannot generate an RSA key pair";
      return false;
    }
    // A public key left without its private half is stale, and WriteTextFile would refuse to write
    // over it. Removing a file that is not there is no error, so ec is not looked at.
    std::filesystem::remove(DataPath(dir, pair.public_file), ec);
    // The private key is readable by its owner alone and keeps the line ends it was generated
    // with; only the public key is converted to CR LF.
    if (!WriteTextFile(DataPath(dir, pair.private_file), private_pem, 0600) ||
        !WriteTextFile(DataPath(dir, pair.public_file), WithCrLf(public_pem), 0644)) {
      *error = "cannot write the key files in " + dir;
      return false;
    }
  }
  if (!EnsureReleaseKeys(dir, error)) return false;
  std::string config_text = DefaultConfigText();
  if (!database.empty()) {
    const std::string from = "connection = sqlite\n";
    // Swaps the whole line, so "host=db dbname=p" yields "connection = host=db dbname=p".
    // DefaultConfigText() must contain the searched line exactly, newline included: replace throws
    // std::out_of_range when find returns npos.
    config_text.replace(config_text.find(from), from.size(), "connection = " + database + "\n");
  }
  if (!WriteTextFile(DataPath(dir, kConfigFileName), config_text, 0600)) {
    *error = "cannot write " + DataPath(dir, kConfigFileName);
    return false;
  }
  // Reading the new file back, rather than using database directly, puts the settings through the
  // same parsing and path rules that later commands use.
  auto settings = DatabaseSettingsOf(dir, error);
  if (!settings) return false;
  // Opened directly because OpenStorage refuses a SQLite file that does not exist yet, which is
  // the normal case here.
  auto storage = Storage::Open(*settings, error);
  if (!storage) return false;
  // Comes after Open because the earlier check made sure that there was no SQLite file to restrict
  // before it.
  if (!settings->UsesPostgres()) ::chmod(settings->sqlite_path.c_str(), 0600);
  return FillNewDatabase(*storage, error);
}

bool AddUser(const std::string& dir, const std::string& name, const std::string& password,
             const std::string& email, const std::string& plan_name, int password_iterations,
             std::string* error) {
  // The checks return an empty text for good input. Their own text is dropped in favour of a
  // message for the operator, and they run before the database is opened, so bad input costs no
  // connection.
  if (auto bad = CheckAccountName(name); !bad.empty()) {
    *error = "account name: 3 to 20 letters, digits or _, starting with a letter";
    return false;
  }
  if (auto bad = CheckPassword(password); !bad.empty()) {
    *error = "password: 6 to 18 visible ASCII characters";
    return false;
  }
  // The address is optional: an empty one skips the check and is stored as empty.
  if (!email.empty() && !CheckEmail(email).empty()) {
    *error = "e-mail address is malformed";
    return false;
  }
  auto storage = OpenStorage(dir, error);
  if (!storage) return false;
  auto plan = storage->FindPlan(plan_name);
  if (!plan) {
    *error = "no plan named \"" + plan_name + "\"";
    return false;
  }
  Account account;
  account.name = name;
  account.email = email;
  account.password_hash = HashPassword(password, password_iterations);
  account.plan_id = plan->id;
  account.reg_time = NowDateTimeText();
  // Whether the name or address is taken is learned from the insert itself, not from a lookup
  // before it, so there is no gap in which another process could add the same name unnoticed.
  switch (storage->AddAccount(account)) {
    case StoreResult::kOk:
      return true;
    case StoreResult::kDuplicateName:
      *error = "an account named \"" + name + "\" exists";
      return false;
    case StoreResult::kDuplicateEmail:
      *error = "another account uses " + email;
      return false;
    default:
      *error = "the database refused the account";
      return false;
  }
}

// Changes are gathered in a copy of the plan and stored once at the end, so one bad assignment
// leaves the stored plan untouched. When a key is given twice, the later value wins.
bool SetPlan(const std::string& dir, const std::string& name,
             const std::vector<std::string>& assignments, std::string* error) {
  auto storage = OpenStorage(dir, error);
  if (!storage) return false;
  auto existing = storage->FindPlan(name);
  // An existing plan keeps the fields that no assignment names; a new one takes the defaults of
  // Plan{}.
  Plan plan = existing.value_or(Plan{});
  plan.name = name;
  for (const auto& a : assignments) {
    // Splits at the first "=" only, so "group_name=a=b" sets the name to "a=b". A text without "="
    // is a key with an empty value.
    auto eq = a.find('=');
    std::string key = eq == std::string::npos ? a : a.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    // The one text field, so it is handled before the value is read as a number.
    if (key == "group_name") {
      plan.group_name = value;
      continue;
    }
    auto number = ParseStrictInt(value, 0, 1'000'000);
    // Picks the member that the key stands for: "maxcon=50" gives &plan.maxcon and 50. An unknown
    // key gives null and is refused together with a bad number below. A new numeric field needs a
    // line here and its name in the message.
    int* field = key == "speed"         ? &plan.speed
                 : key == "buffer"      ? &plan.buffer
                 : key == "buffer_num"  ? &plan.buffer_num
                 : key == "jd_buffer"   ? &plan.jd_buffer
                 : key == "maxcon"      ? &plan.maxcon
                 : key == "maxnat"      ? &plan.maxnat
                 : key == "group_level" ? &plan.group_level
                                        : nullptr;
    if (!field || !number) {
      *error = "cannot set \"" + a +
               "\" (keys: speed buffer buffer_num jd_buffer maxcon maxnat "
               "group_level group_name; numbers 0 to 1000000)";
      return false;
    }
    *field = static_cast<int>(*number);
  }
  bool ok = existing ? storage->UpdatePlan(plan) : storage->AddPlan(plan) == StoreResult::kOk;
  if (!ok) *error = "the database refused the plan";
  return ok;
}

// Both names are resolved to ids before anything changes. When both are unknown, the message names
// the account.
bool AssignPlan(const std::string& dir, const std::string& user, const std::string& plan_name,
                std::string* error) {
  auto storage = OpenStorage(dir, error);
  if (!storage) return false;
  auto account = storage->FindAccountByName(user);
  auto plan = storage->FindPlan(plan_name);
  if (!account || !plan) {
    *error = !account ? "no account named \"" + user + "\"" : "no plan named \"" + plan_name + "\"";
    return false;
  }
  return storage->SetAccountPlan(account->id, plan->id);
}

// Adjacent literals join into one string with nothing between them, so each entry must bring its
// own closing bracket; without it, two entries would run together.
std::string DefaultProcessInfo() {
  return "sshd[SSH 远程登录服务，映射后可在外网用 SSH 登录这台机器]"
         "nginx[Nginx 网站服务，常见端口 80、443]"
         "apache2[Apache 网站服务，常见端口 80、443]"
         "httpd[Apache 网站服务，常见端口 80、443]"
         "caddy[Caddy 网站服务，常见端口 80、443]"
         "mysqld[MySQL 数据库，常见端口 3306]"
         "mariadbd[MariaDB 数据库，常见端口 3306]"
         "postgres[PostgreSQL 数据库，常见端口 5432]"
         "redis-server[Redis 缓存数据库，常见端口 6379]"
         "mongod[MongoDB 数据库，常见端口 27017]"
         "java[Java 程序，常见为我的世界（Minecraft）Java 版服务器，端口 25565]"
         "bedrock_server[我的世界（Minecraft）基岩版服务器，UDP 端口 19132]"
         "TerrariaServer[泰拉瑞亚服务器，端口 7777]"
         "srcds_linux[起源引擎游戏服务器（CS、求生之路等），端口 27015]"
         "vsftpd[FTP 文件服务，端口 21]"
         "smbd[Samba 文件共享，端口 445]"
         "xrdp[远程桌面服务，端口 3389]"
         "code-server[网页版 VS Code，常见端口 8080]"
         "jellyfin[Jellyfin 影音服务，端口 8096]"
         "node[Node.js 程序，常见为网站或接口服务]"
         "python3[Python 程序，常见为网站或接口服务]"
         "docker-proxy[Docker 容器发布的端口]";
}

namespace {

// Returns the reason for a refusal, or an empty text for a good template.
std::string CheckTemplate(const Template& t) {
  // All five fields are checked, the tip included, because a separator in any of them would shift
  // the fields that follow it on the wire.
  for (const std::string* field : {&t.name, &t.protocol, &t.n_ip, &t.n_port, &t.tip}) {
    if (field->find_first_of("|\r\n") != std::string::npos) {
      return "a template field may not hold \"|\" or a line break";
    }
  }
  if (t.name.empty() || t.n_ip.empty()) return "a template needs a name and a local address";
  // The comparison is exact, so "tcp" in lower case is refused.
  if (t.protocol != "TCP" && t.protocol != "UDP" && t.protocol != "HTTP") {
    return "the protocol is TCP, UDP or HTTP";
  }
  if (!ParseStrictInt(t.n_port, 1, 65535)) return "the local port is a number from 1 to 65535";
  return "";
}

}  // namespace

bool AddTemplate(const std::string& dir, const Template& t, std::string* error) {
  if (std::string bad = CheckTemplate(t); !bad.empty()) {
    *error = bad;
    return false;
  }
  auto storage = OpenStorage(dir, error);
  if (!storage) return false;
  // Storage takes the list as a whole, so adding means reading it, appending and writing it back.
  // The new template comes last. Names are not compared, so two templates may share one.
  std::vector<Template> templates = storage->ListTemplates();
  templates.push_back(t);
  if (!storage->ReplaceTemplates(templates)) {
    *error = "the database refused the template";
    return false;
  }
  return true;
}

bool RemoveTemplate(const std::string& dir, const std::string& name, std::string* error) {
  auto storage = OpenStorage(dir, error);
  if (!storage) return false;
  std::vector<Template> templates = storage->ListTemplates();
  const std::size_t before = templates.size();
  std::erase_if(templates, [&](const Template& t) { return t.name == name; });
  // An unchanged size means that nothing matched; the stored list is then not rewritten.
  if (templates.size() == before) {
    *error = "no template named \"" + name + "\"";
    return false;
  }
  if (!storage->ReplaceTemplates(templates)) {
    *error = "the database refused the change";
    return false;
  }
  return true;
}

// An empty optional means the database could not be opened; an empty vector means it holds no
// templates.
std::optional<std::vector<Template>> ListTemplates(const std::string& dir, std::string* error) {
  auto storage = OpenStorage(dir, error);
  if (!storage) return std::nullopt;
  return storage->ListTemplates();
}

// The limit counts bytes, not characters: 65536 bytes pass and 65537 do not, and a Chinese
// character takes three bytes in UTF-8. The form of the entries is not checked.
bool SetProcessInfo(const std::string& dir, const std::string& text, std::string* error) {
  // It travels in every mapping list: keep it to a size a client reads at once.
  if (text.size() > 65536) {
    *error = "the table is larger than 64 KiB";
    return false;
  }
  auto storage = OpenStorage(dir, error);
  if (!storage) return false;
  if (!storage->SetConstant("process_info", text)) {
    *error = "the database refused the table";
    return false;
  }
  return true;
}

std::optional<std::string> GetProcessInfo(const std::string& dir, std::string* error) {
  auto storage = OpenStorage(dir, error);
  if (!storage) return std::nullopt;
  return storage->GetConstant("process_info");
}

// Talks to the control server only through the database row, so the two may be separate processes.
// *outcome carries the errors as well as the result. False does not mean the command was
// withdrawn: after a timeout the row is still queued.
bool IssueMappingCommand(const std::string& dir, const std::string& command,
                         std::int64_t mapping_id, int wait_ms, std::string* outcome) {
  if (command != "START" && command != "STOP" && command != "RESTART") {
    *outcome = "the command is START, STOP or RESTART";
    return false;
  }
  auto storage = OpenStorage(dir, outcome);
  if (!storage) return false;
  // Checked first so that a mistyped id is reported at once instead of after the whole wait.
  if (!storage->FindMapping(mapping_id)) {
    *outcome = "no mapping " + std::to_string(mapping_id);
    return false;
  }
  std::int64_t id = 0;
  if (!storage->AddOperatorCommand(mapping_id, command, NowEpochSeconds(), &id)) {
    *outcome = "the database refused the command";
    return false;
  }
  // The steady clock keeps the wait right when the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // Looks every 100 ms, so the wait can overrun by about one step: with wait_ms 250 it looks at
  // about 0, 100 and 200 ms and gives up near 300. With wait_ms 0 it does not look at all and
  // reports the command as queued.
  while (std::chrono::steady_clock::now() < deadline) {
    auto row = storage->FindOperatorCommand(id);
    // A row that is not found is treated like a pending one. Any other state ends the wait, but
    // only "delivered" counts as success.
    if (row && row->state != "pending") {
      *outcome = row->state + ": " + row->note;
      return row->state == "delivered";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *outcome = "queued; no running control server took it yet (it expires after 60 s)";
  return false;
}

}  // namespace portlyn::server
