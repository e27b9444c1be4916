// ControlServer: the control endpoint clients log in to. Accepts sealed links
// (the channel key, see SealedLinkServer) and serves the
// account, mapping and catalogue requests from the shared storage. Socket events
// only decrypt and queue; every request runs on one job thread, which alone
// touches session login state. Start/Stop: the owner's thread; the rest is internal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json_doc.h"
#include "common/net/io_pool.h"
#include "common/net/tcp_agent.h"
#include "common/thread_annotations.h"
#include "server/config.h"
#include "server/fair_work_pool.h"
#include "server/job_thread.h"
#include "server/keyed_rate.h"
#include "server/log.h"
#include "server/node_directory.h"
#include "server/panel_requests.h"
#include "server/periodic_timer.h"
#include "server/sealed_link_server.h"
#include "server/storage.h"

namespace portlyn::server {

// One logged-in client as the operator's console lists it.
struct OnlineClient {
  std::int64_t account_id = 0;
  std::string account;
  std::string address;
  std::string version;            // as the client reported it, at most 32 characters
  std::int64_t online_since = 0;  // epoch seconds
  std::uint64_t connection = 0;
};

class ControlServer {
 public:
  // close_mapping: called (on the job thread) when a mapping must stop on its node
  // now: it was removed, or the operator stopped it. confirm_start: called (on the
  // job thread) when the owner reported a node's provisional start, after the
  // confirmation was stored; it calls done (on any thread) once the node has
  // acted on it, and the report is answered then.
  ControlServer(
      const ServerConfig& config, Storage& storage, NodeDirectory& directory, Logger& log,
      net::IoPool& pool, std::string control_private_pem, int password_iterations,
      std::shared_ptr<DescriptorBudget> descriptors,
      std::function<void(std::int64_t mapping_id)> close_mapping = {},
      std::function<void(const std::string& token, std::function<void()> done)> confirm_start = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens; returns the bound port, 0 on failure.
  std::uint16_t Start();
  void Stop();
  // Private-key openings of channel keys so far.
  std::uint64_t SealedKeysOpened() const;
  // Password checks run so far (each one slow hash).
  std::uint64_t PasswordChecks() const { return password_checks_; }
  // Bytes of requests waiting for the job thread, and of answers queued towards
  // the clients.
  std::size_t JobQueueBytes() const { return links_->JobQueueBytes(); }
  std::size_t QueuedTowardsClients() const { return links_->agent().TotalPendingSendBytes(); }
  // Another process changed the database (a ChangeNotice payload): the sessions it
  // concerns are served from the tables at once. Any thread.
  void OnChange(std::string_view payload);
  // The notifications may have been missed: the commands are read again and every
  // session's limits are sent again. Any thread.
  void Resync();
  // Notifications wake this server (PostgreSQL): the periodic turn that picks up
  // commands then runs only at the pace of the liveness row. Before Start.
  void SetWokenByChanges(bool woken) { woken_by_changes_ = woken; }
  // Runs the job on the job thread after what waits (tests stall the thread).
  void RunOnJobThread(std::function<void()> job) { jobs_.Post(std::move(job)); }
  // Verification codes held (as of the last change or sweep).
  std::size_t CodeCount() const { return code_count_; }
  // Logins of accounts under attack waiting for their late answer. Each holds its
  // session's reference, the account id and the verdict (never the password).
  int HeldLogins() const { return held_logins_; }

  // The operator's console (any thread but the job thread; each waits for the job
  // thread at most timeout_ms, nullopt when it did not answer in time).
  std::optional<std::vector<OnlineClient>> OnlineClients(int timeout_ms);
  // Tells the account's client to log out ("offline", msg shown) or to quit
  // ("kill_client"); the session is let go either way. False: not online.
  std::optional<bool> Kick(std::int64_t account_id, bool quit, const std::string& msg,
                           int timeout_ms);
  std::uint64_t LoginsSucceeded() const { return logins_succeeded_; }
  std::uint64_t LoginsFailed() const { return logins_failed_; }

 private:
  struct Session;
  using SessionPtr = std::shared_ptr<Session>;
  using Handler = void (ControlServer::*)(const SessionPtr&, const common::JsonDoc&);

  struct CodeEntry {
    std::string code;
    std::string purpose;  // "注册" or "改密"
    std::string name;
    std::int64_t expires_ms = 0;
    std::int64_t sent_ms = 0;
    int attempts = 0;
  };
  struct LoginFailures {
    int count = 0;
    std::int64_t window_start_ms = 0;
    std::int64_t locked_until_ms = 0;
  };

  static SessionPtr AsSession(const SealedLinkPtr& link);
  // The key was refused: the client is told so (kit or opener thread).
  void RefuseHandshake(const SessionPtr& session, SealedLinkServer::KeyFault fault);
  void Drop(const SessionPtr& session, std::string_view why);  // any thread

  // Job thread.
  void Dispatch(const SessionPtr& session, const std::string& text);
  void Send(const SessionPtr& session, const common::JsonDoc& doc);
  void SendText(const SessionPtr& session, const std::string& utf8_text);
  void Refuse(const SessionPtr& session, std::string_view type, std::string_view msg);
  bool RequireLogin(const SessionPtr& session, const common::JsonDoc& doc);
  void Unbind(const SessionPtr& session);
  void PollOperatorCommands();
  // Hands the panels' waiting messages to their owners' sessions.
  void DeliverPanelPushes();
  // The account's plan and limits ("back get_user_info") to its session here, if any.
  void PushUserInfo(std::int64_t account_id);
  // The user information with the identity, card and invitation members.
  std::string UserInfoText(const Account& account, const Plan& plan);
  std::optional<Plan> PlanOf(const Account& account);
  // The node's row in the database is fresh (its process is running).
  bool NodeAlive(std::string_view node_id);
  std::string CheckMappingPlace(const Mapping& mapping, std::int64_t exclude_id);
  static std::string CodeKey(std::string_view email, const std::string& address);
  bool CheckCode(const SessionPtr& s, std::string_view email, std::string_view purpose,
                 std::string_view code);
  void Sweep();  // drops expired codes and counters
  // Frees a place in the full code table for the address; false when it holds
  // as many codes as any other address.
  bool MakeRoomForCode(const std::string& address);
  // The end of a login once the password was checked (job thread); hold: answer
  // after the delay of an account under attack.
  void FinishLogin(const SessionPtr& s, std::int64_t account_id, bool ok, bool hold);
  void RefuseLogin(const SessionPtr& s, std::string_view msg, std::string_view boxid);
  void CountGuess(const std::string& address, std::int64_t now);
  // False when the address has spent its answers that tell whether a name or an
  // e-mail exists.
  bool SpendExistenceAnswer(const std::string& address, std::int64_t now);
  bool AdmitSession(const SessionPtr& session, std::int64_t account_id);
  // Runs the job on the job thread after the delay (any thread).
  void Defer(std::int64_t delay_ms, std::function<void()> job);
  // Runs the job on the job thread and waits for it; false when it did not run in time.
  bool RunAndWait(std::function<void()> job, int timeout_ms);

  void OnClientInfo(const SessionPtr& s, const common::JsonDoc& doc);
  void OnPostcode(const SessionPtr& s, const common::JsonDoc& doc);
  void OnRegister(const SessionPtr& s, const common::JsonDoc& doc);
  void OnChangePassword(const SessionPtr& s, const common::JsonDoc& doc);
  void OnLogin(const SessionPtr& s, const common::JsonDoc& doc);
  void OnRelogin(const SessionPtr& s, const common::JsonDoc& doc);
  void OnLogout(const SessionPtr& s, const common::JsonDoc& doc);
  void OnGetAllInfo(const SessionPtr& s, const common::JsonDoc& doc);
  void OnAddNat(const SessionPtr& s, const common::JsonDoc& doc);
  void OnAmendNat(const SessionPtr& s, const common::JsonDoc& doc);
  void OnRemoveNat(const SessionPtr& s, const common::JsonDoc& doc);
  void OnGetServerIp(const SessionPtr& s, const common::JsonDoc& doc);
  void OnStartNat(const SessionPtr& s, const common::JsonDoc& doc);
  void OnCheckPort(const SessionPtr& s, const common::JsonDoc& doc);
  void OnGetServerInfo(const SessionPtr& s, const common::JsonDoc& doc);
  void OnGetTemplateInfo(const SessionPtr& s, const common::JsonDoc& doc);
  void OnCheckVersion(const SessionPtr& s, const common::JsonDoc& doc);
  void OnGetVersionInfo(const SessionPtr& s, const common::JsonDoc& doc);

  const ServerConfig config_;
  Storage& storage_;
  // This process among the control servers of one database (random at start).
  const std::string server_id_;
  std::atomic<bool> stopped_{false};
  NodeDirectory& directory_;
  Logger& log_;
  const int password_iterations_;
  std::function<void(std::int64_t)> close_mapping_;
  std::function<void(const std::string&, std::function<void()>)> confirm_start_;
  std::map<std::string, Handler, std::less<>> handlers_;
  PanelRequests panels_;  // job thread only

  JobThread jobs_;  // before links_, which stops it
  std::unique_ptr<SealedLinkServer> links_;
  std::unique_ptr<FairWorkPool> passwords_;  // password checks, off the job thread

  // Job thread only.
  std::unordered_map<std::int64_t, SessionPtr> online_;    // account id -> its session
  std::map<std::string, CodeEntry> codes_;                 // lower-case e-mail "\n" address -> code
  std::map<std::string, LoginFailures> code_requests_;     // address -> codes asked for
  std::map<std::string, LoginFailures> failures_;          // lower-case account "\n" address
  std::map<std::string, LoginFailures> account_failures_;  // lower-case account
  std::map<std::string, LoginFailures> address_guesses_;   // address -> failed logins
  std::map<std::string, LoginFailures> existence_answers_;  // address -> answers given
  std::map<std::string, LoginFailures> email_requests_;     // lower-case e-mail -> codes
  std::atomic<int> held_logins_{0};                         // written on the job thread only
  std::atomic<std::uint64_t> password_checks_{0};
  std::atomic<std::size_t> code_count_{0};
  std::atomic<std::uint64_t> logins_succeeded_{0};
  std::atomic<std::uint64_t> logins_failed_{0};

  KeyedRate account_checks_;  // password checks of accounts under attack

  common::Mutex deferred_mutex_;
  std::multimap<std::int64_t, std::function<void()>> deferred_
      GUARDED_BY(deferred_mutex_);  // due (steady ms) -> job

  // The turn that closes silent sessions and hands the sweeps, the deferred jobs
  // and the operator's commands to the job thread (on the I/O pool).
  void Tick();
  std::int64_t next_poll_ms_ = 0;   // Tick only
  bool woken_by_changes_ = false;   // set before Start
  std::int64_t next_sweep_ms_ = 0;  // Tick only
  std::unique_ptr<PeriodicTimer> timer_;
};

}  // namespace portlyn::server
