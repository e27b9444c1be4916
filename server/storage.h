// Storage: the service's database (accounts, plans, mappings, access lists,
// sessions, running instances, start grants, templates, version information,
// constants, operator commands): the SQLite file in the data directory, or one
// PostgreSQL database that processes on many hosts share. Parameterised
// statements only, the same on both back ends; each change is one transaction.
// On PostgreSQL a change other processes act on (an operator command, an access
// list, a plan or an account's plan) is followed by a notification (ChangeNotice).
// Any thread (the roles' job threads, the command line): every call borrows a
// connection from the pool, and fails as a value (false, nullopt, empty, kError)
// when the database is away.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/connection_pool.h"
#include "server/database_settings.h"

namespace portlyn::server {

class AdminStore;
class PanelStore;
class MemberStore;

inline constexpr std::string_view kDatabaseFileName = "portlyn.db";

struct Plan {
  std::int64_t id = 0;
  std::string name;
  int speed = 10;       // Mbps
  int buffer = 5;       // burst window, seconds
  int buffer_num = 20;  // burst bandwidth, Mbps
  int jd_buffer = 20;   // super-token rate, Mbps
  int maxcon = 100;     // concurrent visitors per mapping
  int maxnat = 10;      // mappings per account (and running at once)
  int group_level = 1;
  std::string group_name = "免费用户";
};

struct Account {
  std::int64_t id = 0;
  std::string name;
  std::string email;
  std::string password_hash;
  std::int64_t plan_id = 0;
  std::string reg_time;
  std::string reg_ip;
  int status = 1;  // 1 active, 0 disabled
};

struct Mapping {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string nat_name;
  std::string protocol;  // "TCP", "UDP", "HTTP"
  std::string n_ip;
  int n_port = 0;
  int w_port = 0;  // 0 for HTTP
  std::string server;
  std::string domain;  // lower case; empty unless HTTP
  std::string setting;
};

struct Template {
  std::string name;
  std::string protocol;
  std::string n_ip;
  std::string n_port;
  std::string tip;
};

struct VersionInfo {
  std::string ver;
  std::string url;
  std::string md5;
  std::string log;
};

struct InstanceRow {
  std::string token;
  std::int64_t mapping_id = 0;
  std::int64_t account_id = 0;
  std::string node_id;
  std::string line;
  std::string protocol;
  std::int64_t started = 0;
};

struct OperatorCommand {
  std::int64_t id = 0;
  std::int64_t mapping_id = 0;
  std::string command;  // "START", "STOP", "RESTART"
  std::int64_t created = 0;
  std::string state;  // "pending", "delivered", "undelivered", "expired"
  std::string note;
};

enum class StoreResult { kOk, kDuplicateName, kDuplicateEmail, kNotFound, kError };

class Storage {
 public:
  // Opens the database and brings its schema up to date.
  static std::unique_ptr<Storage> Open(const DatabaseSettings& settings, std::string* error);
  // The SQLite file at path (created when missing).
  static std::unique_ptr<Storage> Open(const std::string& path, std::string* error);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Plans.
  StoreResult AddPlan(const Plan& plan, std::int64_t* id = nullptr);
  bool UpdatePlan(const Plan& plan);  // by name
  std::optional<Plan> FindPlan(std::string_view name);
  std::optional<Plan> PlanById(std::int64_t id);
  std::vector<Plan> ListPlans();

  // Accounts. Names and e-mails compare without regard to ASCII case.
  StoreResult AddAccount(const Account& account, std::int64_t* id = nullptr);
  std::optional<Account> FindAccountByName(std::string_view name);
  std::optional<Account> FindAccountByEmail(std::string_view email);
  std::optional<Account> AccountById(std::int64_t id);
  bool SetPassword(std::int64_t account_id, std::string_view password_hash);
  bool SetAccountPlan(std::int64_t account_id, std::int64_t plan_id);
  std::vector<Account> ListAccounts();
  std::vector<std::int64_t> AccountsOnPlan(std::int64_t plan_id);

  // Login sessions (one per account: starting one ends the others).
  bool ReplaceSession(std::int64_t account_id, std::string_view token_hash,
                      std::string_view login_time);
  // The account of a session, or nullopt.
  std::optional<std::int64_t> FindSession(std::string_view token_hash,
                                          std::string* login_time = nullptr);
  bool RemoveSession(std::string_view token_hash);

  // Mappings, in creation order.
  bool AddMapping(Mapping* mapping);  // sets mapping->id to a new random id
  bool UpdateMapping(const Mapping& mapping);
  bool RemoveMapping(std::int64_t mapping_id);  // with its access lists and commands
  std::optional<Mapping> FindMapping(std::int64_t mapping_id);
  std::vector<Mapping> MappingsOfAccount(std::int64_t account_id);
  int CountMappings(std::int64_t account_id);
  // Every mapping with this remote port whose protocol is one of those given.
  std::vector<Mapping> MappingsWithPort(int w_port, const std::vector<std::string>& protocols);
  std::vector<Mapping> MappingsWithDomain(std::string_view domain);

  // Access lists: mode "black" or "white"; empty text when none was stored.
  std::string GetAccessList(std::int64_t mapping_id, std::string_view mode);
  bool SetAccessList(std::int64_t mapping_id, std::string_view mode, std::string_view text);

  // Templates, version information and the constant texts.
  std::vector<Template> ListTemplates();
  bool ReplaceTemplates(const std::vector<Template>& templates);
  VersionInfo GetVersionInfo();
  bool SetVersionInfo(const VersionInfo& info);
  std::string GetConstant(std::string_view key);
  bool SetConstant(std::string_view key, std::string_view value);

  // Running instances, written by the node that runs them.
  bool AddInstance(const InstanceRow& row);
  bool RemoveInstance(std::string_view token);
  int RemoveInstancesOfNode(std::string_view node_id);
  std::optional<InstanceRow> FindInstance(std::string_view token);
  // Mappings of the account running anywhere, other than exclude_mapping_id.
  int CountRunningMappings(std::int64_t account_id, std::int64_t exclude_mapping_id);
  int CountInstancesOfLine(std::string_view line, std::string_view protocol);

  // Where a running node takes node links, for a control server in another
  // process when the settings leave the port to the system.
  bool SetNodeAddress(std::string_view node_id, std::string_view host, int link_port);
  bool ClearNodeAddress(std::string_view node_id);
  bool FindNodeAddress(std::string_view node_id, std::string* host, int* link_port);

  // Liveness of the roles on one database, by the database's clock (hosts' clocks
  // may differ): a node's row is renewed by SetNodeAddress; a control server's by
  // ControlAlive. A role is alive while its row is younger than timeout_ms.
  std::vector<std::string> LiveNodes(int timeout_ms);
  // Nodes with running instances or pending starts whose row is gone or too old.
  std::vector<std::string> DeadNodesWithInstances(int timeout_ms);
  bool ControlAlive(std::string_view server_id);
  bool ControlGone(std::string_view server_id);  // at a clean stop, with its sessions
  // Which control server holds an account's session now.
  bool SetOnline(std::int64_t account_id, std::string_view server_id);
  bool SetOffline(std::int64_t account_id, std::string_view server_id);
  // True when a live control server other than server_id holds the account.
  bool OnlineElsewhere(std::int64_t account_id, std::string_view server_id, int timeout_ms);

  // Start grants: the control server hands out a node; the node accepts one
  // start per grant from that account (and address, when given) before it expires.
  bool AddStartGrant(std::int64_t account_id, std::string_view node_id, std::string_view address,
                     std::int64_t expires_ms);
  bool ConsumeStartGrant(std::int64_t account_id, std::string_view node_id,
                         std::string_view address, std::int64_t now_ms);
  // True when a grant as ConsumeStartGrant would take one is there; takes nothing.
  bool PeekStartGrant(std::int64_t account_id, std::string_view node_id, std::string_view address,
                      std::int64_t now_ms);

  // Pending starts: a node's start that waits for the owner's control session to
  // report it. The node adds it; the control server confirms it (by token and
  // account) before it expires; the node sees the confirmation and removes it.
  bool AddPendingStart(std::string_view token, std::int64_t mapping_id, std::int64_t account_id,
                       std::string_view node_id, std::int64_t expires_ms);
  // False when there is no such unexpired start of that account.
  bool ConfirmPendingStart(std::string_view token, std::int64_t account_id, std::int64_t now_ms);
  bool IsPendingStartConfirmed(std::string_view token);
  bool RemovePendingStart(std::string_view token);
  int RemovePendingStartsOfNode(std::string_view node_id);

  // Operator commands.
  bool AddOperatorCommand(std::int64_t mapping_id, std::string_view command, std::int64_t now,
                          std::int64_t* id);
  std::vector<OperatorCommand> PendingOperatorCommands();
  bool FinishOperatorCommand(std::int64_t id, std::string_view state, std::string_view note);
  std::optional<OperatorCommand> FindOperatorCommand(std::int64_t id);

  // PostgreSQL: tells the other processes on the database what changed (a
  // ChangeText; see ChangeListener), at once or, inside a transaction, when it
  // commits. Nothing on SQLite, whose one host polls.
  static void Announce(SqlConnection& db, std::string_view text);

  // The service panels' tables, on the same connections.
  PanelStore& panels() { return *panels_; }
  // Identity verification, the membership card and invitations, on the same connections.
  MemberStore& members() { return *members_; }
  ConnectionPool& pool() { return pool_; }
  Dialect dialect() const { return pool_.dialect(); }
  // The operator's console's tables, on this connection.
  AdminStore& admin() { return *admin_; }

 private:
  explicit Storage(std::unique_ptr<ConnectionPool> pool);

  std::unique_ptr<ConnectionPool> pool_storage_;
  ConnectionPool& pool_;
  std::unique_ptr<PanelStore> panels_;
  std::unique_ptr<AdminStore> admin_;
  std::unique_ptr<MemberStore> members_;
};

}  // namespace portlyn::server
