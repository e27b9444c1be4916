/*
 * Answers the control messages of clients over sealed links: registering, logging in, managing
 * port mappings, and asking where and whether a mapping may start. Decrypted messages reach
 * Dispatch, which picks a handler by type; handlers, timer work, change notices and console
 * requests all meet on the job thread, so online_, codes_ and the failure tables are used there
 * without locks. Password hashes of logins are checked on separate workers, and their verdict is
 * posted back to FinishLogin. Accounts, mappings, pushes and operator commands live in storage
 * shared with other control servers, told apart by server_id_. Start must succeed before clients
 * are served, and Stop releases the accounts held here.
 */
#include "server/control_server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>

#include "common/crypto.h"
#include "common/text_codec.h"
#include "server/change_notice.h"
#include "server/password_hash.h"
#include "server/text_util.h"
#include "server/validation.h"
#include "server/wire_messages.h"

namespace portlyn::server {

using common::JsonDoc;

namespace {

constexpr std::string_view kArea = "control";
// The wait applies to one pair of e-mail and client address; OnPostcode tells the client how many
// seconds are left.
constexpr std::int64_t kCodeIntervalMs = 60 * 1000;
// Five wrong tries are counted; the sixth try deletes the code, even if it is right.
constexpr int kCodeAttempts = 5;
constexpr int kCodesPerEmail = 3;  // live codes of one e-mail address (any address)
// A fixed window, not a sliding one: it opens with a request, counts up, and restarts at the first
// request after it has run out.
constexpr std::int64_t kCodeWindowMs = 10 * 60 * 1000;
constexpr std::int64_t kSlowLoginMs = 2000;  // an account under attack answers this late
// Expired codes still count towards the limits on waiting codes until this sweep removes them, so
// a longer interval keeps room occupied longer.
constexpr std::int64_t kSweepMs = 1000;
// Also the grain of Defer: a deferred job may start up to about this much after its due time.
constexpr int kTickMs = 200;
// Applied to two counts: per account and address it locks that address out, per account as a whole
// it makes answers slow.
constexpr int kLoginFailuresAllowed = 5;
// Serves both as the counting window and as the length of a lock. The texts sent to clients and
// the log name 10 minutes, so they change together with it.
constexpr std::int64_t kLoginWindowMs = 10 * 60 * 1000;
// In seconds, unlike the times above, because it is compared with the epoch seconds at which a
// command was created.
constexpr std::int64_t kCommandLifetimeS = 60;
// Channel keys the service takes: 16 to 256 bytes.
constexpr std::size_t kMinChannelKey = 16;
constexpr std::size_t kMaxChannelKey = 256;
// Handshakes waiting for the private key; a further newcomer is closed.
constexpr std::size_t kMaxWaitingHandshakes = 64;

constexpr std::string_view kLoginExpired = "登录已失效，请重新登录";
// CRYPTO_memcmp takes the same time wherever the first difference lies. The sizes are compared
// first because it reads a.size() bytes from both sides. Two empty strings are equal, so whoever
// compares session tokens must first make sure that the session has one.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Keeps the digits of a random token in order and skips everything else: a token beginning
// "9k04x7a31" gives "904731". The code stays text, so leading zeros survive.
std::string SixDigitCode() {
  std::string token = SecureToken(64);
  std::string code;
  for (char c : token) {
    if (c >= '0' && c <= '9') code.push_back(c);
    if (code.size() == 6) return code;
  }
  // Fewer than six digits turned up: the partial code is thrown away and a fresh token drawn, so
  // callers get exactly six characters.
  return SixDigitCode();
}

}  // namespace

// A link plus the login bound to it. An account_id of 0 means nobody is logged in; FinishLogin and
// OnRelogin fill the login fields, and Unbind clears the identity again while the connection may
// stay open.
struct ControlServer::Session : SealedLink {
  // Job thread only.
  std::int64_t account_id = 0;
  // The spelling held in storage, not the one the client typed; RequireLogin compares it without
  // regard to case.
  std::string account_name;
  // The plain token. Storage is only given its SHA-256 digest, so this copy is what later messages
  // are compared with.
  std::string token;
  std::string login_time;
  std::string version;            // from "client_info"
  std::int64_t online_since = 0;  // epoch seconds of the login
};

// Wires up the message table, link settings and hooks; listening and the timer begin only in
// Start. The hooks and the timer hold a raw this, so the object must outlive them. server_id_ is
// drawn at random for each instance, so a restarted server does not take over its predecessor's
// identity in storage.
ControlServer::ControlServer(
    const ServerConfig& config, Storage& storage, NodeDirectory& directory, Logger& log,
    net::IoPool& pool, std::string control_private_pem, int password_iterations,
    std::shared_ptr<DescriptorBudget> descriptors, std::function<void(std::int64_t)> close_mapping,
    std::function<void(const std::string&, std::function<void()>)> confirm_start)
    : config_(config),
      storage_(storage),
      server_id_("control-" + SecureToken(12)),
      directory_(directory),
      log_(log),
      password_iterations_(password_iterations),
      close_mapping_(std::move(close_mapping)),
      confirm_start_(std::move(confirm_start)),
      panels_(storage),
      account_checks_(config.limits.account_checks_per_second, config.limits.account_checks_burst),
      timer_(std::make_unique<PeriodicTimer>(pool.context(), std::chrono::milliseconds(kTickMs),
                                             [this] { Tick(); })) {
  // Maps a message type to its method; Dispatch looks here before it asks panels_. Dispatch checks
  // the login only for panel messages, so a handler added here that needs a logged-in account must
  // call RequireLogin itself, as the mapping handlers do.
  handlers_ = {
      {"client_info", &ControlServer::OnClientInfo},
      {"postcode", &ControlServer::OnPostcode},
      {"register", &ControlServer::OnRegister},
      {"changepassword", &ControlServer::OnChangePassword},
      {"login", &ControlServer::OnLogin},
      {"relogin", &ControlServer::OnRelogin},
      {"logout", &ControlServer::OnLogout},
      {"get_all_info", &ControlServer::OnGetAllInfo},
      {"add_nat", &ControlServer::OnAddNat},
      {"amend_nat", &ControlServer::OnAmendNat},
      {"remove_nat", &ControlServer::OnRemoveNat},
      {"get_server_ip", &ControlServer::OnGetServerIp},
      {"start_nat", &ControlServer::OnStartNat},
      {"check_port", &ControlServer::OnCheckPort},
      {"get_server_info", &ControlServer::OnGetServerInfo},
      {"get_template_info", &ControlServer::OnGetTemplateInfo},
      {"check_version", &ControlServer::OnCheckVersion},
      {"get_version_info", &ControlServer::OnGetVersionInfo},
  };
  SealedLinkServer::Settings settings;
  settings.texts = {kArea, "connection", "connections", "channel key", "requests"};
  settings.threads = config_.control_threads;
  settings.pool = &pool;
  settings.min_key = kMinChannelKey;
  settings.max_key = kMaxChannelKey;
  settings.max_waiting_openings = kMaxWaitingHandshakes;
  settings.handshakes_per_address = config_.handshakes_per_address;
  settings.heartbeat_timeout_ms = config_.control_heartbeat_timeout_ms;
  ApplyLimits(config_.limits, std::move(descriptors), &settings);
  // Set after ApplyLimits, so this value stands whatever that call put there.
  settings.idle_deadline_ms = config_.limits.login_deadline_ms;
  settings.round_constant = config_.round_constant;
  settings.heartbeat = SealedLinkServer::Heartbeat::kPlain;
  settings.log_connections = true;
  // Serialised once and used for every link, so it can carry nothing about a single connection.
  // RefuseHandshake answers with the same type; the client tells the two apart by "msg".
  JsonDoc welcome;
  welcome.SetText("type", "back auth");
  welcome.SetText("msg", "ok");
  settings.welcome = welcome.SerialiseWire();
  SealedLinkServer::Hooks hooks;
  // Every link is created as a Session, which is what makes the unchecked cast in AsSession valid.
  hooks.make_link = [] { return std::make_shared<Session>(); };
  hooks.refuse = [this](const SealedLinkPtr& link, SealedLinkServer::KeyFault fault) {
    RefuseHandshake(AsSession(link), fault);
  };
  hooks.message = [this](const SealedLinkPtr& link, const std::string& text) {
    Dispatch(AsSession(link), text);
  };
  // Unbind changes online_, which belongs to the job thread, so it is posted. The captured pointer
  // keeps the session alive until that job has run.
  hooks.closed = [this](const SealedLinkPtr& link, net::Op op, int error) {
    log_.Write(kArea, "connection " + std::to_string(link->id) + " closed (operation " +
                          std::to_string(static_cast<int>(op)) + ", code " + std::to_string(error) +
                          ")");
    jobs_.Post([this, session = AsSession(link)] { Unbind(session); });
  };
  links_ = std::make_unique<SealedLinkServer>(std::move(settings), std::move(hooks),
                                              std::move(control_private_pem), jobs_, log_);
  passwords_ = std::make_unique<FairWorkPool>(
      config_.limits.password_threads, static_cast<std::size_t>(config_.limits.password_queue));
}

// Stops the timer, links and workers before the members their callbacks use are destroyed.
ControlServer::~ControlServer() { Stop(); }

// A static cast without a check: valid only while the make_link hook produces nothing but Session
// objects.
ControlServer::SessionPtr ControlServer::AsSession(const SealedLinkPtr& link) {
  return std::static_pointer_cast<Session>(link);
}

// Returns the port that Listen reports, or 0 when the agent or the listening failed. The timer
// starts last, so a failed start leaves nothing ticking.
std::uint16_t ControlServer::Start() {
  net::TcpAgent& agent = links_->agent();
  if (!agent.Start()) {
    log_.Write(kArea, "the socket component did not start");
    return 0;
  }
  std::uint16_t port = agent.Listen(config_.control_listen.host, config_.control_listen.port);
  if (port == 0) {
    log_.Write(kArea, "cannot listen on " + config_.control_listen.host + ":" +
                          std::to_string(config_.control_listen.port));
    // Undoes the agent's start, since the caller only sees the 0 and has nothing to serve.
    agent.Stop();
    return 0;
  }
  timer_->Start();
  log_.Write(kArea, "listening on " + config_.control_listen.host + ":" + std::to_string(port));
  return port;
}

// May run twice, once by an explicit call and again from the destructor. The timer goes first so
// that it posts no further work, then the links, then the password workers; the exchange on
// stopped_ makes sure that storage is told only once.
void ControlServer::Stop() {
  timer_->Stop();
  links_->Stop();
  passwords_->Stop();
  // The accounts this server held are free for the others at once.
  if (!stopped_.exchange(true)) storage_.ControlGone(server_id_);
}

// Runs on the timer, not on the job thread. Apart from the sweep of silent links it only decides
// what is due and posts it, so handler state is never touched from here.
void ControlServer::Tick() {
  const std::int64_t now = NowSteadyMs();
  links_->SweepSilent(now);
  if (now >= next_sweep_ms_) {
    next_sweep_ms_ = now + kSweepMs;
    jobs_.Post([this] { Sweep(); });
  }
  // Due jobs are moved out under the lock and posted after it is released, so Defer is not held up
  // by the posting. The entries are ordered by due time, so the loop ends at the first one still
  // in the future: at 10000, entries for 9800 and 10000 go and one for 10150 stays.
  std::vector<std::function<void()>> due;
  {
    common::MutexLock deferred_lock(deferred_mutex_);
    while (!deferred_.empty() && deferred_.begin()->first <= now) {
      due.push_back(std::move(deferred_.begin()->second));
      deferred_.erase(deferred_.begin());
    }
  }
  for (auto& job : due) jobs_.Post(std::move(job));
  // With a poll interval of 2000 ms and a node time-out of 30000 ms, a server woken by
  // notifications polls every 10000 ms, any other every 2000 ms. The larger of the two values
  // wins, so notifications never make polling more frequent than configured.
  if (now >= next_poll_ms_) {
    // Woken by notifications, the turn is still this server's liveness row and the
    // sweep of vanished nodes: a third of the time-out.
    next_poll_ms_ = now + (woken_by_changes_ ? std::max(config_.command_poll_ms,
                                                        config_.node_alive_timeout_ms / 3)
                                             : config_.command_poll_ms);
    jobs_.Post([this] { PollOperatorCommands(); });
  }
}

// ---- Handshake ----

std::uint64_t ControlServer::SealedKeysOpened() const { return links_->opener().opened(); }

// Parks a job until Tick finds it due and posts it to the job thread. The lock is needed because
// Tick reads the table from the timer. A job still waiting when Stop ends the timer is not posted
// any more.
void ControlServer::Defer(std::int64_t delay_ms, std::function<void()> job) {
  common::MutexLock lock(deferred_mutex_);
  deferred_.emplace(NowSteadyMs() + delay_ms, std::move(job));
}

// The answer goes out through the agent directly, not through SendSealed, because the handshake
// gave no usable channel key. The client gets one text for every fault; the exact reason is only
// logged.
void ControlServer::RefuseHandshake(const SessionPtr& session, SealedLinkServer::KeyFault fault) {
  const char* why = fault == SealedLinkServer::KeyFault::kTooLong
                        ? "the sealed key is longer than any channel key"
                    : fault == SealedLinkServer::KeyFault::kReplayed
                        ? "the sealed key was used before"
                        : "the channel key does not open";
  JsonDoc refusal;
  refusal.SetText("type", "back auth");
  refusal.SetText("msg", "连接验证失败，请使用最新版本的客户端");
  links_->agent().Send(session->id, refusal.SerialiseWire());
  links_->throttled_log().Write(kArea, why,
                                "connection " + std::to_string(session->id) + " (" + session->ip +
                                    "): handshake refused, " + why,
                                NowSteadyMs());
  links_->Close(session);
}

void ControlServer::Drop(const SessionPtr& session, std::string_view why) {
  links_->Drop(session, why);
}

// ---- Job thread ----

void ControlServer::Send(const SessionPtr& session, const JsonDoc& doc) {
  links_->SendSealed(*session, doc.SerialiseWire());
}

// Takes UTF-8 and converts it to GBK for the wire. A caller that already holds GBK bytes, as
// OnGetAllInfo does, must use SendSealed instead, or the text would be converted twice.
void ControlServer::SendText(const SessionPtr& session, const std::string& utf8_text) {
  links_->SendSealed(*session, common::Utf8ToGbk(utf8_text));
}

// Builds the general error answer by putting "back " before the request's type: "add_nat" is
// refused as "back add_nat" with the result "error".
void ControlServer::Refuse(const SessionPtr& session, std::string_view type, std::string_view msg) {
  JsonDoc reply;
  reply.SetText("type", "back " + std::string(type));
  reply.SetText("result", "error");
  reply.SetText("msg", msg);
  Send(session, reply);
}

// Entry point for each decrypted message. Text that is not JSON and types that nobody handles end
// the connection; a known type goes to the table first, then to the panels.
void ControlServer::Dispatch(const SessionPtr& session, const std::string& text) {
  JsonDoc doc;
  if (!doc.ParseWire(text)) {
    Drop(session, "a decrypted message that is not JSON");
    return;
  }
  std::string type = doc.GetText("type");
  // A client that quits sends "logout" and closes at once: the logout still counts.
  if (session->closed && type != "logout") return;
  auto it = handlers_.find(type);
  if (it != handlers_.end()) {
    (this->*(it->second))(session, doc);
    return;
  }
  if (panels_.Handles(type)) {
    if (!RequireLogin(session, doc)) return;
    panels_.Handle(session->account_id, doc,
                   [&](const std::string& reply) { SendText(session, reply); });
    // Handling a panel message may leave pushes in storage; delivering them now spares them the
    // wait for the next poll.
    DeliverPanelPushes();
    return;
  }
  // The type is the client's own text, so only its first 40 bytes go into the reason.
  std::string shown = type.substr(0, 40);
  Drop(session, "unknown message type \"" + shown + "\"");
}

// The session must be bound, and the message must repeat both its token and its account name. The
// account_id test comes first because an unbound session has an empty token, which an empty token
// in the message would equal. On failure the refusal has already been sent, so callers just
// return.
bool ControlServer::RequireLogin(const SessionPtr& session, const JsonDoc& doc) {
  if (session->account_id != 0 && SameSecret(doc.GetText("token"), session->token) &&
      EqualsIgnoreCase(doc.GetText("name"), session->account_name)) {
    return true;
  }
  Refuse(session, doc.GetText("type"), kLoginExpired);
  return false;
}

// Counts the link under the account's id in the link server's census; every verdict other than kOk
// is a refusal to the caller.
bool ControlServer::AdmitSession(const SessionPtr& session, std::int64_t account_id) {
  return links_->Admit(session, std::to_string(account_id)) == LinkCensus::Admission::kOk;
}

// Ends the login on a session without closing its connection. Calling it again is harmless,
// because account_id is 0 after the first time.
void ControlServer::Unbind(const SessionPtr& session) {
  if (session->account_id == 0) return;
  links_->LetGo(session);
  // Only the session that online_ still names may mark the account offline. If a newer connection
  // has taken the account over, its entry and its online state must survive the end of this one.
  auto it = online_.find(session->account_id);
  if (it != online_.end() && it->second == session) {
    online_.erase(it);
    storage_.SetOffline(session->account_id, server_id_);
  }
  session->account_id = 0;
  session->account_name.clear();
  session->token.clear();
  session->login_time.clear();
}

// Asks storage on each call and caches nothing, so a node that has just fallen silent past the
// time-out is already left out.
bool ControlServer::NodeAlive(std::string_view node_id) {
  const std::vector<std::string> live = storage_.LiveNodes(config_.node_alive_timeout_ms);
  return std::find(live.begin(), live.end(), node_id) != live.end();
}

// The result always holds a plan, and callers dereference it without a test; a version that could
// return nullopt would break them.
std::optional<Plan> ControlServer::PlanOf(const Account& account) {
  if (auto plan = storage_.PlanById(account.plan_id)) return plan;
  return Plan{};  // a plan removed by hand: the built-in defaults
}

// Remembers the version and compares it with the configured minimum; an empty minimum switches the
// check off. A client that is too old gets "old_version" with the download details in place of
// "back client_info". The comparison uses the full text, while the session keeps only 32 bytes.
void ControlServer::OnClientInfo(const SessionPtr& s, const JsonDoc& doc) {
  std::string version = doc.GetText("version");
  s->version = version.substr(0, 32);
  if (!config_.min_client_version.empty() &&
      CompareVersions(version, config_.min_client_version) < 0) {
    VersionInfo info = storage_.GetVersionInfo();
    JsonDoc notice;
    notice.SetText("type", "old_version");
    notice.SetText("msg", "当前客户端版本过低（" + version + "），请更新到最新版本后再使用");
    notice.SetText("ver", info.ver);
    notice.SetText("url", info.url);
    notice.SetText("md5", info.md5);
    notice.SetText("log", info.log);
    Send(s, notice);
    log_.Write(kArea, "connection " + std::to_string(s->id) + ": client version " +
                          version.substr(0, 20) + " is older than " + config_.min_client_version);
    return;
  }
  JsonDoc reply;
  reply.SetText("type", "back client_info");
  reply.SetText("msg", "ok");
  Send(s, reply);
}

// The e-mail "A@B" asked for from address "P" becomes "a@b", a newline and "P". With the e-mail in
// front, all codes of one e-mail lie side by side in the ordered table; the newline is where
// MakeRoomForCode cuts off the address.
std::string ControlServer::CodeKey(std::string_view email, const std::string& address) {
  return ToLowerAscii(email) + '\n' + address;
}

// A code works once, for its purpose, and only from the address that asked for it. Success erases
// it, so callers run the checks on the user's other input first. A wrong purpose fails without
// costing an attempt; a wrong code costs one.
bool ControlServer::CheckCode(const SessionPtr& s, std::string_view email, std::string_view purpose,
                              std::string_view code) {
  auto it = codes_.find(CodeKey(email, s->ip));
  if (it == codes_.end() || it->second.purpose != purpose) return false;
  CodeEntry& entry = it->second;
  // Both limits are tested before the code itself, so an expired or used-up entry is removed no
  // matter what was typed.
  if (NowSteadyMs() > entry.expires_ms || entry.attempts >= kCodeAttempts) {
    codes_.erase(it);
    return false;
  }
  if (!SameSecret(entry.code, code)) {
    ++entry.attempts;
    return false;
  }
  codes_.erase(it);
  return true;
}

// Keeps the in-memory tables from growing. The code that uses a counter restarts a window that has
// run out by itself, so a late sweep does not make an old count valid again.
void ControlServer::Sweep() {
  const std::int64_t now = NowSteadyMs();
  std::erase_if(codes_, [now](const auto& item) { return item.second.expires_ms < now; });
  std::erase_if(code_requests_, [now](const auto& item) {
    return now - item.second.window_start_ms > kCodeWindowMs;
  });
  // A lock can outlast its window: with the window opened at minute 0 and the fifth failure at
  // minute 9, the lock runs to minute 19. At minute 11 the window is over but the row must stay,
  // or the lock would vanish with it.
  auto stale = [now](const auto& item) {
    return item.second.locked_until_ms <= now && now - item.second.window_start_ms > kLoginWindowMs;
  };
  std::erase_if(failures_, stale);
  std::erase_if(account_failures_, stale);
  std::erase_if(address_guesses_, stale);
  std::erase_if(existence_answers_, stale);
  std::erase_if(email_requests_, [now](const auto& item) {
    return now - item.second.window_start_ms > kCodeWindowMs;
  });
  // Refreshed here and when a code is added, not when CheckCode uses one up, so it can read
  // slightly high until the next sweep.
  code_count_ = codes_.size();
}

// Issues a code for registering or for changing a password. The address's budget comes first, then
// the form of the input, then the look-ups, then the limits on codes. In the answer "boxid"
// numbers the input concerned: when registering, 1 is the name and 3 the e-mail; when changing a
// password, 1 is the e-mail; 0 is none.
void ControlServer::OnPostcode(const SessionPtr& s, const JsonDoc& doc) {
  // Anything other than the registration word counts as a password change, so purpose has only two
  // values below.
  const std::string purpose = doc.GetText("using") == "注册" ? "注册" : "改密";
  const std::string name = doc.GetText("name");
  const std::string email = doc.GetText("email");
  const std::string email_box = purpose == "注册" ? "3" : "1";
  auto reply = [&](std::string_view msg, std::string_view boxid) {
    JsonDoc r;
    r.SetText("type", "back postcode");
    r.SetText("using", purpose);
    r.SetText("msg", msg);
    r.SetText("boxid", boxid);
    Send(s, r);
  };
  const std::string too_many = "验证码发送过于频繁，请稍后再试";
  const std::int64_t now = NowSteadyMs();
  // Every answer below may tell whether a name or an e-mail exists: the
  // address's budget is spent before anything is looked up.
  if (!SpendExistenceAnswer(s->ip, now)) return reply(too_many, email_box);
  if (purpose == "注册") {
    if (!config_.registration_open) return reply("本服务当前不开放注册，请联系管理员开通账号", "0");
    if (auto bad = CheckAccountName(name); !bad.empty()) return reply(bad, "1");
    if (storage_.FindAccountByName(name)) return reply("该账号名称已被注册", "1");
  }
  if (auto bad = CheckEmail(email); !bad.empty()) return reply(bad, email_box);
  auto owner = storage_.FindAccountByEmail(email);
  if (purpose == "注册" && owner) return reply("该邮箱已被其他账号绑定", email_box);
  if (purpose == "改密" && !owner) return reply("该邮箱没有绑定任何账号", email_box);

  // A code belongs to the e-mail address and the address that asked for it, so
  // someone else asking for the same e-mail neither replaces nor delays it.
  const std::string key = CodeKey(email, s->ip);
  auto it = codes_.find(key);
  if (it != codes_.end() && now - it->second.sent_ms < kCodeIntervalMs) {
    // Rounds up to whole seconds: a code sent 12300 ms ago leaves 47700 ms, and (47700 + 999) /
    // 1000 gives 48. The client is therefore never told 0 while it still has to wait.
    auto wait_s = (kCodeIntervalMs - (now - it->second.sent_ms) + 999) / 1000;
    return reply("验证码发送过于频繁，请 " + std::to_string(wait_s) + " 秒后再试", email_box);
  }
  // The counters of the address and of the e-mail are only tested here and raised further down, so
  // a request refused in between uses up neither.
  LoginFailures& asked = code_requests_[s->ip];
  if (now - asked.window_start_ms > kCodeWindowMs) asked = {0, now, 0};
  if (asked.count >= config_.limits.codes_per_address) return reply(too_many, email_box);
  LoginFailures& for_email = email_requests_[ToLowerAscii(email)];
  if (now - for_email.window_start_ms > kCodeWindowMs) for_email = {0, now, 0};
  if (for_email.count >= config_.limits.codes_per_email) return reply(too_many, email_box);
  // Only a new pair of e-mail and address needs room. A repeated request replaces the pair's own
  // entry and leaves the number of codes as it was.
  if (it == codes_.end()) {
    const std::string prefix = ToLowerAscii(email) + '\n';
    int live = 0;
    for (auto e = codes_.lower_bound(prefix); e != codes_.end() && e->first.starts_with(prefix);
         ++e) {
      ++live;
    }
    if (live >= kCodesPerEmail) return reply(too_many, email_box);
    // MakeRoomForCode removes one entry, which is enough for the single one added below.
    if (codes_.size() >= static_cast<std::size_t>(config_.max_codes) && !MakeRoomForCode(s->ip)) {
      log_.Write(kArea, "postcode refused: " + std::to_string(codes_.size()) + " codes wait");
      return reply("验证码请求过多，请稍后再试", email_box);
    }
  }
  // From here on a code is certain to be issued, so both budgets are charged.
  ++asked.count;
  ++for_email.count;
  CodeEntry entry;
  entry.code = SixDigitCode();
  entry.purpose = purpose;
  // OnRegister later insists on this name. For a password change the owner is known to exist,
  // because a missing one was answered above.
  entry.name = purpose == "注册" ? name : owner->name;
  entry.sent_ms = now;
  entry.expires_ms = now + config_.code_lifetime_ms;
  // This service sends no mail: the operator reads the code from the log.
  log_.Write(kArea, "postcode for " + entry.name + " <" + email + "> (" + purpose + ") from " +
                        s->ip + ": " + entry.code);
  // Overwrites an earlier code of the same pair, so only the newest one is accepted.
  codes_[key] = std::move(entry);
  code_count_ = codes_.size();
  reply("验证码已生成，请联系服务管理员获取（10 分钟内有效）", "0");
}

// Returns true after removing exactly one code. If P holds 6 codes and Q holds 2, a request from Q
// removes P's oldest; a request from P itself is refused, since 6 is not more than 6. An address
// can therefore not push out others while it holds the most.
bool ControlServer::MakeRoomForCode(const std::string& address) {
  // The table is full: the oldest code of the address holding the most goes, when
  // that address holds more than the one asking.
  std::map<std::string_view, int> held;
  // The views point into the keys of codes_, so held is usable only until the erase at the end.
  for (const auto& [key, entry] : codes_) ++held[std::string_view(key).substr(key.find('\n') + 1)];
  auto most = std::max_element(held.begin(), held.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  const auto own = held.find(address);
  if (most == held.end() || most->second <= (own == held.end() ? 0 : own->second)) return false;
  const std::string hog(most->first);
  auto oldest = codes_.end();
  // Walks the whole table, which happens only when it is full. An entry is sure to be found,
  // because the address was taken from this same table.
  for (auto e = codes_.begin(); e != codes_.end(); ++e) {
    if (std::string_view(e->first).substr(e->first.find('\n') + 1) != hog) continue;
    if (oldest == codes_.end() || e->second.sent_ms < oldest->second.sent_ms) oldest = e;
  }
  codes_.erase(oldest);
  return true;
}

// Checks run from cheap to final: whether registration is open, the address's budget, the form of
// each field, duplicates, and last the code, because a right code is used up by checking it. The
// "boxid" values are 1 name, 2 password, 3 e-mail, 4 code, 0 none.
void ControlServer::OnRegister(const SessionPtr& s, const JsonDoc& doc) {
  const std::string name = doc.GetText("name");
  const std::string password = doc.GetText("password");
  const std::string email = doc.GetText("email");
  const std::string code = doc.GetText("code");
  auto reply = [&](std::string_view result, std::string_view msg, std::string_view boxid) {
    JsonDoc r;
    r.SetText("type", "back register");
    r.SetText("result", result);
    r.SetText("msg", msg);
    r.SetText("boxid", boxid);
    Send(s, r);
  };
  if (!config_.registration_open) {
    return reply("error", "本服务当前不开放注册，请联系管理员开通账号", "0");
  }
  if (!SpendExistenceAnswer(s->ip, NowSteadyMs())) {
    return reply("error", "请求过于频繁，请稍后再试", "0");
  }
  if (auto bad = CheckAccountName(name); !bad.empty()) return reply("error", bad, "1");
  if (auto bad = CheckPassword(password); !bad.empty()) return reply("error", bad, "2");
  if (auto bad = CheckEmail(email); !bad.empty()) return reply("error", bad, "3");
  if (storage_.FindAccountByName(name)) return reply("error", "该账号名称已被注册", "1");
  if (storage_.FindAccountByEmail(email)) return reply("error", "该邮箱已被其他账号绑定", "3");
  // A code fetched for another name is refused before CheckCode sees it, so a mistyped name
  // neither uses it up nor costs an attempt. If there is no entry at all, CheckCode gives the
  // refusal.
  auto it = codes_.find(CodeKey(email, s->ip));
  if (it != codes_.end() && !EqualsIgnoreCase(it->second.name, name)) {
    return reply("error", "验证码与账号名称不匹配，请重新获取", "4");
  }
  if (!CheckCode(s, email, "注册", code)) return reply("error", "邮箱验证码错误或已过期", "4");

  auto plans = storage_.ListPlans();
  auto plan = storage_.FindPlan("default");
  Account account;
  account.name = name;
  account.email = email;
  account.password_hash = HashPassword(password, password_iterations_);
  // The plan named "default" wins, otherwise the first one listed; 0 means there is none, and the
  // registration is refused below.
  account.plan_id = plan ? plan->id : (plans.empty() ? 0 : plans.front().id);
  account.reg_time = NowDateTimeText();
  account.reg_ip = s->ip;
  if (account.password_hash.empty() || account.plan_id == 0) {
    return reply("error", "服务器内部错误，请稍后再试", "0");
  }
  // The look-ups above do not settle the matter: another control server may have stored the same
  // name or e-mail since. Storage decides, and its duplicate results get the same answers as the
  // early checks.
  switch (storage_.AddAccount(account)) {
    case StoreResult::kOk:
      log_.Write(kArea, "registered account " + name + " from " + s->ip);
      return reply("ok", "注册成功", "0");
    case StoreResult::kDuplicateName:
      return reply("error", "该账号名称已被注册", "1");
    case StoreResult::kDuplicateEmail:
      return reply("error", "该邮箱已被其他账号绑定", "3");
    default:
      return reply("error", "服务器内部错误，请稍后再试", "0");
  }
}

// Needs no login: the code issued for the account's e-mail is the proof. On success the session
// online here is told and unbound, and the account's failed logins are forgotten.
void ControlServer::OnChangePassword(const SessionPtr& s, const JsonDoc& doc) {
  const std::string email = doc.GetText("email");
  const std::string password = doc.GetText("password");
  auto reply = [&](std::string_view result, std::string_view msg, std::string_view boxid) {
    JsonDoc r;
    r.SetText("type", "back changepassword");
    r.SetText("result", result);
    r.SetText("msg", msg);
    r.SetText("boxid", boxid);
    Send(s, r);
  };
  if (auto bad = CheckEmail(email); !bad.empty()) return reply("error", bad, "1");
  if (!SpendExistenceAnswer(s->ip, NowSteadyMs())) {
    return reply("error", "请求过于频繁，请稍后再试", "0");
  }
  auto account = storage_.FindAccountByEmail(email);
  if (!account) return reply("error", "该邮箱没有绑定任何账号", "1");
  // Tested before the code, so an unacceptable password does not use the code up.
  if (auto bad = CheckPassword(password); !bad.empty()) return reply("error", bad, "2");
  if (!CheckCode(s, email, "改密", doc.GetText("code"))) {
    return reply("error", "邮箱验证码错误或已过期", "3");
  }
  std::string hash = HashPassword(password, password_iterations_);
  if (hash.empty() || !storage_.SetPassword(account->id, hash)) {
    return reply("error", "服务器内部错误，请稍后再试", "0");
  }
  // Every login of the account ends with the old password.
  if (auto it = online_.find(account->id); it != online_.end()) {
    // A copy, because Unbind erases the map entry that it->second lives in.
    SessionPtr other = it->second;
    JsonDoc offline;
    offline.SetText("type", "offline");
    offline.SetText("msg", "账号密码已修改，请使用新密码重新登录");
    Send(other, offline);
    Unbind(other);
  }
  // The keys in failures_ are the account, a newline and an address, so the prefix lifts the locks
  // of every address for this account. The guesses counted per address stay, as they may concern
  // other accounts.
  const std::string prefix = ToLowerAscii(account->name) + '\n';
  std::erase_if(failures_, [&](const auto& item) { return item.first.starts_with(prefix); });
  account_failures_.erase(ToLowerAscii(account->name));
  log_.Write(kArea, "password of " + account->name + " changed from " + s->ip);
  reply("ok", "密码修改成功，请使用新密码登录", "0");
}

// First half of a login: filters by address, finds the account, applies the lock and the rate
// limit, then hands the password to a worker. FinishLogin does the rest once the verdict is back,
// so a successful return from here has not yet answered the client.
void ControlServer::OnLogin(const SessionPtr& s, const JsonDoc& doc) {
  const std::string name = doc.GetText("name");
  const std::string password = doc.GetText("password");
  auto refuse = [&](std::string_view msg, std::string_view boxid) { RefuseLogin(s, msg, boxid); };
  const std::int64_t now = NowSteadyMs();
  // An address that guessed too often is refused before anything is looked up.
  if (auto it = address_guesses_.find(s->ip);
      it != address_guesses_.end() && now - it->second.window_start_ms <= kLoginWindowMs &&
      it->second.count >= config_.limits.guesses_per_address) {
    return refuse("密码错误次数过多，请 10 分钟后再试", "2");
  }
  std::optional<Account> account;
  // An empty or overlong name is not looked up and reads as unknown. An account name is tried
  // before an e-mail, and an e-mail only when the text contains '@'.
  if (!name.empty() && name.size() <= 64) {
    account = storage_.FindAccountByName(name);
    if (!account && name.find('@') != std::string::npos)
      account = storage_.FindAccountByEmail(name);
  }
  if (!account) {
    // An unknown name is a guess too, so trying many names uses up the same budget as wrong
    // passwords.
    CountGuess(s->ip, now);
    // Past the address's budget of such answers, an unknown account reads as a
    // wrong password: whether a name exists is not told without a limit.
    if (!SpendExistenceAnswer(s->ip, now)) return refuse("密码错误", "2");
    return refuse("账号不存在", "1");
  }
  // Failures count per account and address: the address that guessed is locked
  // out; the account's other addresses are only answered more slowly.
  const std::string account_key = ToLowerAscii(account->name);
  const std::string key = account_key + '\n' + s->ip;
  if (auto it = failures_.find(key); it != failures_.end() && it->second.locked_until_ms > now) {
    return refuse("密码错误次数过多，请 10 分钟后再试", "2");
  }
  LoginFailures& all = account_failures_[account_key];
  if (now - all.window_start_ms > kLoginWindowMs) all = {0, now, 0};
  // Five failures within the window, from whatever addresses, turn this on for everyone logging in
  // to the account, right password or not. A successful login does not clear it; the end of the
  // window or a password change does.
  const bool attacked = all.count >= kLoginFailuresAllowed;
  // An account under attack is checked at a bounded rate, whoever asks.
  if (attacked && !account_checks_.Take(account_key, now)) {
    return refuse("登录尝试过于频繁，请稍后再试", "2");
  }
  if (attacked) {
    log_.Write(kArea, "login of " + account->name + " from " + s->ip +
                          " answered late: the account had failed logins");
  }
  // Too long to be worth hashing: treated as a wrong password, but sent through FinishLogin so
  // that it is counted and delayed like any other.
  if (password.size() > 128) return FinishLogin(s, account->id, false, attacked);
  // The slow hash runs on the password workers; the job thread goes on serving.
  const std::int64_t account_id = account->id;
  // The worker gets its own copies and touches none of the job thread's tables. Holding the
  // session pointer keeps the object valid even if the client leaves in the meantime.
  auto run = [this, s, account_id, attacked, password, stored = account->password_hash](int) {
    ++password_checks_;
    const bool ok = VerifyPassword(password, stored);
    jobs_.Post([this, s, account_id, ok, attacked] { FinishLogin(s, account_id, ok, attacked); });
  };
  // Posts instead of answering directly, so RefuseLogin runs on the job thread whichever thread
  // calls this.
  auto busy = [this, s] {
    jobs_.Post([this, s] { RefuseLogin(s, "服务器繁忙，请稍后再试", "0"); });
  };
  if (!passwords_->Submit(s->ip, std::move(run), busy)) refuse("服务器繁忙，请稍后再试", "0");
}

// Refused logins are answered and counted here, so logins_failed_ includes those turned away as
// busy or too frequent, not just wrong passwords.
void ControlServer::RefuseLogin(const SessionPtr& s, std::string_view msg, std::string_view boxid) {
  ++logins_failed_;
  JsonDoc r;
  r.SetText("type", "back login");
  r.SetText("msg", msg);
  r.SetText("boxid", boxid);
  Send(s, r);
}

// Counts one guess of an address, whatever account it aimed at. The limit is not applied here but
// at the start of the next OnLogin.
void ControlServer::CountGuess(const std::string& address, std::int64_t now) {
  LoginFailures& guesses = address_guesses_[address];
  if (now - guesses.window_start_ms > kLoginWindowMs) guesses = {0, now, 0};
  ++guesses.count;
}

// One budget shared by postcode, register, password change and logins with unknown names. With a
// limit of 3, three calls return true and later ones false until the window has passed; refused
// calls are not counted. Call it before sending anything that tells whether an account exists.
bool ControlServer::SpendExistenceAnswer(const std::string& address, std::int64_t now) {
  LoginFailures& spent = existence_answers_[address];
  if (now - spent.window_start_ms > kLoginWindowMs) spent = {0, now, 0};
  if (spent.count >= config_.limits.existence_answers_per_address) return false;
  ++spent.count;
  return true;
}

// Second half of a login, always on the job thread: ok is the verdict on the password, hold asks
// for the slow answer. A wrong password raises the counters; a right one binds the session,
// replaces the login elsewhere and sends the account's data.
void ControlServer::FinishLogin(const SessionPtr& s, std::int64_t account_id, bool ok, bool hold) {
  if (s->closed) return;
  auto refuse = [&](std::string_view msg, std::string_view boxid) { RefuseLogin(s, msg, boxid); };
  if (hold) {
    // An account under attack answers late; what waits is the verdict, never the
    // password, and only so many wait.
    if (held_logins_ >= config_.limits.held_logins) {
      return refuse("登录尝试过于频繁，请稍后再试", "2");
    }
    ++held_logins_;
    // The second pass comes with hold false, so a verdict waits only once. Right and wrong
    // passwords wait equally long, so the delay gives nothing away.
    Defer(kSlowLoginMs, [this, s, account_id, ok] {
      --held_logins_;
      FinishLogin(s, account_id, ok, false);
    });
    return;
  }
  // Read again because time has passed since OnLogin: the account may have been removed or
  // disabled while the check ran or the verdict waited.
  auto account = storage_.AccountById(account_id);
  if (!account) return refuse("账号不存在", "1");
  const std::string account_key = ToLowerAscii(account->name);
  const std::string key = account_key + '\n' + s->ip;
  const std::int64_t now = NowSteadyMs();
  // One wrong password feeds three counters: account with address (leads to the lock), account
  // alone (leads to slow answers) and address alone (leads to refusal before any look-up).
  if (!ok) {
    LoginFailures& failures = failures_[key];
    if (now - failures.window_start_ms > kLoginWindowMs) failures = {0, now, 0};
    LoginFailures& all = account_failures_[account_key];
    if (now - all.window_start_ms > kLoginWindowMs) all = {0, now, 0};
    ++all.count;
    CountGuess(s->ip, now);
    // Failures one to four only count; the fifth within the window also locks the pair for ten
    // minutes, and OnLogin then refuses it without hashing.
    if (++failures.count >= kLoginFailuresAllowed) {
      failures.locked_until_ms = now + kLoginWindowMs;
      log_.Write(kArea, "account " + account->name + " locked for 10 minutes for " + s->ip +
                            " after failed logins");
    }
    return refuse("密码错误", "2");
  }
  // Clears only this address's failures; the account's own total stays, so it goes on answering
  // slowly if it was under attack.
  failures_.erase(key);
  // Comes after the password check, so only someone who knows the password learns that the account
  // is disabled.
  if (account->status != 1) return refuse("该账号已被停用，请联系管理员", "1");
  if (!AdmitSession(s, account->id)) return refuse("该账号或本地址登录的连接过多，请稍后再试", "0");
  auto plan = PlanOf(*account);

  std::string token = SecureToken(32);
  std::string login_time = NowDateTimeText();
  // Storage receives the digest, the client the plain token. This happens before an older
  // connection is disturbed, so a storage failure leaves that login as it was.
  if (!storage_.ReplaceSession(account->id, Sha256Hex(token), login_time)) {
    return refuse("服务器内部错误，请稍后再试", "0");
  }
  // A client logging in again on its own connection is not told that it was replaced.
  if (auto it = online_.find(account->id); it != online_.end() && it->second != s) {
    SessionPtr other = it->second;
    JsonDoc offline;
    offline.SetText("type", "offline");
    offline.SetText("msg", "你的账号已在其他地方登录，如非本人操作请及时修改密码");
    Send(other, offline);
    Unbind(other);
    log_.Write(kArea, "account " + account->name + " logged in again; connection " +
                          std::to_string(other->id) + " was told it is offline");
  }
  Unbind(s);
  s->account_id = account->id;
  s->account_name = account->name;
  s->token = token;
  s->login_time = login_time;
  s->online_since = NowEpochSeconds();
  // One session per account on this server: from here on pushes, operator commands and user info
  // for the account go to this link.
  online_[account->id] = s;
  storage_.SetOnline(account->id, server_id_);
  ++logins_succeeded_;

  JsonDoc r;
  r.SetText("type", "back login");
  r.SetText("msg", "登录成功");
  r.SetText("token", token);
  r.SetText("name", account->name);
  r.SetText("login_time", login_time);
  r.SetText("speed", std::to_string(plan->speed));
  r.SetText("buffer", std::to_string(plan->buffer));
  r.SetText("maxcon", std::to_string(plan->maxcon));
  r.SetText("maxspeed", std::to_string(plan->buffer_num));
  r.SetText("boxid", "0");
  FillUserInfo(&r, *account, *plan);
  panels_.FillMemberInfo(&r, account->id);
  Send(s, r);
  log_.Write(kArea, "account " + account->name + " logged in on connection " +
                        std::to_string(s->id) + " from " + s->ip);
}

// Restores a login on a new connection without the password. The token's digest must be in
// storage, the name and login time must match the stored login, and the account must be enabled.
// Every failure reads "invalid", with no reason given, and the client goes on using the token it
// already has.
void ControlServer::OnRelogin(const SessionPtr& s, const JsonDoc& doc) {
  const std::string token = doc.GetText("token");
  auto reply = [&](std::string_view result) {
    JsonDoc r;
    r.SetText("type", "back relogin");
    r.SetText("result", result);
    Send(s, r);
  };
  std::string login_time;
  auto account_id =
      token.empty() ? std::nullopt : storage_.FindSession(Sha256Hex(token), &login_time);
  std::optional<Account> account;
  if (account_id) account = storage_.AccountById(*account_id);
  if (!account || account->status != 1 || !EqualsIgnoreCase(doc.GetText("name"), account->name) ||
      doc.GetText("login_time") != login_time) {
    return reply("invalid");
  }
  if (!AdmitSession(s, account->id)) return reply("invalid");
  // The same login coming back on a new connection: the old one is left unbound.
  if (auto it = online_.find(account->id); it != online_.end() && it->second != s) {
    Unbind(it->second);
  }
  Unbind(s);
  s->account_id = account->id;
  s->account_name = account->name;
  s->token = token;
  s->login_time = login_time;
  s->online_since = NowEpochSeconds();
  online_[account->id] = s;
  storage_.SetOnline(account->id, server_id_);
  reply("ok");
  log_.Write(kArea, "account " + account->name + " restored its login on connection " +
                        std::to_string(s->id));
}

// Without a login or with a wrong token it returns silently, sending no answer. Removing the
// stored session means the token can no longer be used by OnRelogin.
void ControlServer::OnLogout(const SessionPtr& s, const JsonDoc& doc) {
  if (s->account_id == 0 || !SameSecret(doc.GetText("token"), s->token)) return;
  // The stored row, the log line and the answer come before Unbind, which clears the token and
  // name they use.
  storage_.RemoveSession(Sha256Hex(s->token));
  log_.Write(kArea, "account " + s->account_name + " logged out");
  // The answer tells a client that quits that its node links may close now: the
  // logout was heard while they stood. Clients that do not wait for it ignore it.
  JsonDoc r;
  r.SetText("type", "back logout");
  r.SetText("msg", "ok");
  Send(s, r);
  Unbind(s);
}

// Sends only what changed: the client passes an MD5 digest for each section it holds, and a
// section with an equal digest is skipped. If all match, nothing is sent. A section without a
// digest in the request is always sent.
void ControlServer::OnGetAllInfo(const SessionPtr& s, const JsonDoc& doc) {
  if (!RequireLogin(s, doc)) return;
  auto account = storage_.AccountById(s->account_id);
  if (!account) return;
  auto plan = PlanOf(*account);
  const std::string sections[] = {
      UserInfoText(*account, *plan),
      ConstantInfoMessage(storage_.GetConstant("bwlist"), storage_.GetConstant("apt"),
                          storage_.GetConstant("free_card_info")),
      NatInfoMessage(storage_.MappingsOfAccount(s->account_id),
                     storage_.GetConstant("process_info")),
  };
  // Entry i belongs to sections[i], so a new section needs its digest name in the same place and a
  // higher loop bound.
  const char* digests[] = {"user_md5", "con_md5", "nat_md5"};
  for (int i = 0; i < 3; ++i) {
    // The client digests the exact text it received.
    std::string wire = common::Utf8ToGbk(sections[i]);
    if (doc.Has(digests[i]) && doc.GetText(digests[i]) == common::Md5Hex(wire)) continue;
    links_->SendSealed(*s, wire);
  }
  for (const auto& [digest, text] : panels_.Sections(s->account_id)) {
    std::string wire = common::Utf8ToGbk(text);
    if (doc.Has(digest) && doc.GetText(digest) == common::Md5Hex(wire)) continue;
    links_->SendSealed(*s, wire);
  }
}

// Returns an empty string when the place is free, otherwise the text for the client. Ports and
// domains clash only within one node, so two lines on different nodes may both use the same port.
// exclude_id is the mapping being edited; new mappings pass 0, an id that the handlers do not
// accept from clients.
std::string ControlServer::CheckMappingPlace(const Mapping& m, std::int64_t exclude_id) {
  const LineConfig* line = config_.FindLine(m.server, m.protocol);
  if (!line) return "映射线路不存在，请重新选择映射线路";
  auto same_node = [&](const Mapping& other) {
    const LineConfig* other_line = config_.FindLine(other.server, other.protocol);
    return other.id != exclude_id && other_line && other_line->node_id == line->node_id;
  };
  if (m.protocol == "HTTP") {
    for (const auto& other : storage_.MappingsWithDomain(m.domain)) {
      if (same_node(other)) return "该域名已被其他映射绑定";
    }
    return "";
  }
  // TCP and UDP ports are separate: a UDP mapping on port 5000 does not block a TCP one on 5000.
  // Any protocol other than UDP and HTTP is checked against the TCP mappings.
  std::vector<std::string> protocols = {"TCP"};
  if (m.protocol == "UDP") protocols = {"UDP"};
  for (const auto& other : storage_.MappingsWithPort(m.w_port, protocols)) {
    if (same_node(other)) return "该外网端口已被占用，请更换端口";
  }
  return "";
}

namespace {
// Filled by position and all values are text, so this order must follow the members of
// MappingInput; a swapped pair would go unnoticed by the compiler.
MappingInput ReadMappingInput(const JsonDoc& doc) {
  return {doc.GetText("nat_name"), doc.GetText("protocol"), doc.GetText("n_ip"),
          doc.GetText("n_port"),   doc.GetText("w_port"),   doc.GetText("server"),
          doc.GetText("domain"),   doc.GetText("setting")};
}
}  // namespace

// Validates the fields against the plan, then the quota, the name within the account and the place
// on the node, and stores only when all pass. With a maxnat of 5, an account holding 4 may add one
// more and one holding 5 may not.
void ControlServer::OnAddNat(const SessionPtr& s, const JsonDoc& doc) {
  if (!RequireLogin(s, doc)) return;
  auto refuse = [&](std::string_view msg) {
    JsonDoc r;
    r.SetText("type", "back add_nat");
    r.SetText("msg", msg);
    Send(s, r);
  };
  auto account = storage_.AccountById(s->account_id);
  if (!account) return refuse(kLoginExpired);
  auto plan = PlanOf(*account);
  Mapping m;
  std::string bad = CheckMappingFields(ReadMappingInput(doc), config_, plan->group_level, &m);
  if (!bad.empty()) return refuse(bad);
  auto existing = storage_.MappingsOfAccount(account->id);
  if (static_cast<int>(existing.size()) >= plan->maxnat) {
    return refuse("映射数量已达上限（" + std::to_string(plan->maxnat) +
                  " 个），请删除不用的映射后再添加");
  }
  for (const auto& other : existing) {
    if (other.nat_name == m.nat_name) return refuse("映射名称已存在，请换一个名称");
  }
  if (auto place = CheckMappingPlace(m, 0); !place.empty()) return refuse(place);
  m.account_id = account->id;
  // Passed by pointer because m.id is read from it afterwards, for the answer and the log.
  if (!storage_.AddMapping(&m)) return refuse("服务器内部错误，请稍后再试");
  JsonDoc r;
  r.SetText("type", "back add_nat");
  r.SetText("msg", "添加映射成功");
  FillMapping(&r, m);
  Send(s, r);
  log_.Write(kArea, "account " + account->name + " added mapping " + std::to_string(m.id) + " (" +
                        m.protocol + " " +
                        (m.protocol == "HTTP" ? m.domain : std::to_string(m.w_port)) + ")");
}

// Replaces a mapping as a whole: the new row is built from the message, and only the id and owner
// come from the old one, so the client has to send all fields. Someone else's mapping gets the
// same answer as a missing one.
void ControlServer::OnAmendNat(const SessionPtr& s, const JsonDoc& doc) {
  if (!RequireLogin(s, doc)) return;
  auto refuse = [&](std::string_view msg) {
    JsonDoc r;
    r.SetText("type", "back amend_nat");
    r.SetText("msg", msg);
    Send(s, r);
  };
  // An id that is malformed or out of range becomes nullopt and ends in the same answer as an
  // unknown mapping.
  auto id = ParseStrictInt(doc.GetText("nnid"), 1, INT64_MAX / 2);
  auto old = id ? storage_.FindMapping(*id) : std::nullopt;
  if (!old || old->account_id != s->account_id) return refuse("映射不存在，请刷新映射列表");
  auto account = storage_.AccountById(s->account_id);
  if (!account) return refuse(kLoginExpired);
  auto plan = PlanOf(*account);
  Mapping m;
  std::string bad = CheckMappingFields(ReadMappingInput(doc), config_, plan->group_level, &m);
  if (!bad.empty()) return refuse(bad);
  for (const auto& other : storage_.MappingsOfAccount(account->id)) {
    if (other.id != old->id && other.nat_name == m.nat_name) {
      return refuse("映射名称已存在，请换一个名称");
    }
  }
  if (auto place = CheckMappingPlace(m, old->id); !place.empty()) return refuse(place);
  m.id = old->id;
  m.account_id = old->account_id;
  if (!storage_.UpdateMapping(m)) return refuse("服务器内部错误，请稍后再试");
  JsonDoc r;
  r.SetText("type", "back amend_nat");
  r.SetText("msg", "修改映射成功");
  FillMapping(&r, m);
  // Only hands the client's wish back to it, as "1" or empty; nothing is restarted here.
  r.SetText("restart", doc.GetText("restart") == "1" ? "1" : "");
  Send(s, r);
  log_.Write(kArea, "account " + account->name + " changed mapping " + std::to_string(m.id));
}

// The "nnid" is echoed as it came, even if it is no valid number, so the client can match the
// answer to its request.
void ControlServer::OnRemoveNat(const SessionPtr& s, const JsonDoc& doc) {
  if (!RequireLogin(s, doc)) return;
  JsonDoc r;
  r.SetText("type", "back remove_nat");
  r.SetText("nnid", doc.GetText("nnid"));
  auto id = ParseStrictInt(doc.GetText("nnid"), 1, INT64_MAX / 2);
  auto m = id ? storage_.FindMapping(*id) : std::nullopt;
  if (!m || m->account_id != s->account_id) {
    r.SetText("msg", "映射不存在，请刷新映射列表");
  } else if (!storage_.RemoveMapping(m->id)) {
    r.SetText("msg", "服务器内部错误，请稍后再试");
  } else {
    r.SetText("msg", "删除映射成功");
    log_.Write(kArea, "account " + s->account_name + " removed mapping " + std::to_string(m->id));
    // Closed only after the row is gone from storage; a failed removal leaves the mapping running.
    // The callback may be unset.
    if (close_mapping_) close_mapping_(m->id);
  }
  Send(s, r);
}

// Tells a client which node address to connect to for a line, and leaves a start grant for that
// account and node in storage. "cid" is echoed in every answer that finish sends, good or bad.
void ControlServer::OnGetServerIp(const SessionPtr& s, const JsonDoc& doc) {
  if (!RequireLogin(s, doc)) return;
  JsonDoc r;
  r.SetText("type", "back get_server_ip");
  r.SetText("cid", doc.GetText("cid"));
  auto finish = [&](std::string_view msg) {
    r.SetText("msg", msg);
    Send(s, r);
  };
  const LineConfig* line = config_.FindLine(doc.GetText("server"), doc.GetText("protocol"));
  if (!line) return finish("映射线路不存在，请编辑映射重新选择线路");
  auto account = storage_.AccountById(s->account_id);
  if (!account) return finish(kLoginExpired);
  if (line->star > PlanOf(*account)->group_level) {
    return finish("你的会员等级不足，无法使用该映射线路");
  }
  NodeDirectory::Address address;
  // Three conditions in this order: the node is alive in storage, the directory knows it, and it
  // has a link port. The port is read only after Find has filled the address.
  if (!NodeAlive(line->node_id) || !directory_.Find(line->node_id, &address) ||
      address.link_port == 0) {
    return finish("映射线路的节点暂不可用，请稍后再试");
  }
  // Wall-clock milliseconds, unlike the steady times in the in-memory tables: a steady reading
  // means nothing outside the process that took it.
  std::int64_t expires = NowEpochSeconds() * 1000 + config_.start_grant_ttl_ms;
  // Stored before the address is sent, so the client cannot reach the node ahead of its grant. The
  // client's address is recorded only when starts are bound to it.
  if (!storage_.AddStartGrant(s->account_id, line->node_id,
                              config_.bind_start_to_address ? s->ip : "", expires)) {
    return finish("服务器内部错误，请稍后再试");
  }
  r.SetText("ip", address.host);
  r.SetText("port", std::to_string(address.link_port));
  finish("ok");
}

// Takes the client's report on a start. A pending start of this account is confirmed and, if
// confirm_start_ is set, answered through it; failing that, an instance already running for the
// account also counts as ok. An unknown token, or one belonging to another account, is reported as
// no such start.
void ControlServer::OnStartNat(const SessionPtr& s, const JsonDoc& doc) {
  if (!RequireLogin(s, doc)) return;
  JsonDoc r;
  r.SetText("type", "back start_nat");
  r.SetText("cid", doc.GetText("cid"));
  const std::string result = doc.GetText("result");
  if (result != "ok") {
    // The node refused and the client has stopped already: only acknowledge.
    log_.Write(kArea,
               "account " + s->account_name + " reports a refused start: " + result.substr(0, 120));
    r.SetText("msg", "ok");
  } else {
    // The node's start stays provisional until this report of the owner's own
    // session confirms it; a start reported twice is already running.
    const std::string token = doc.GetText("nat_token");
    bool known = false;
    if (!token.empty() &&
        storage_.ConfirmPendingStart(token, s->account_id, NowEpochSeconds() * 1000)) {
      if (confirm_start_) {
        // Answered once the node has opened the mapping's public side.
        r.SetText("msg", "ok");
        // Serialised now, since r ends with this call while the answer may be sent later. The
        // return below keeps a second answer from going out.
        confirm_start_(token,
                       [this, s, wire = r.SerialiseWire()] { links_->SendSealed(*s, wire); });
        return;
      }
      known = true;
    } else if (auto instance = token.empty() ? std::nullopt : storage_.FindInstance(token)) {
      known = instance->account_id == s->account_id;
    }
    r.SetText("msg", known ? "ok" : "映射启动记录不存在，请重新启动映射");
  }
  Send(s, r);
}

// A trial run of the place check that stores nothing, so a port reported as free can still be
// taken before the mapping is saved.
void ControlServer::OnCheckPort(const SessionPtr& s, const JsonDoc& doc) {
  if (!RequireLogin(s, doc)) return;
  auto finish = [&](std::string_view msg) {
    JsonDoc r;
    r.SetText("type", "back check_port");
    r.SetText("msg", msg);
    Send(s, r);
  };
  const std::string protocol = doc.GetText("protocol");
  const LineConfig* line = config_.FindLine(doc.GetText("server"), protocol);
  if (!line) return finish("映射线路不存在，请重新选择映射线路");
  if (protocol == "HTTP") return finish("HTTP 映射通过绑定域名访问，无需检测端口");
  auto port = ParseStrictInt(Trim(doc.GetText("port")), 1, 65535);
  if (!port || *port < line->port_low || *port > line->port_high) {
    return finish("外网端口不在该线路的开放范围内（" + line->OpenPortText() + "）");
  }
  // The mapping being edited may keep its own port.
  std::int64_t own_id = 0;
  // Names are kept unique within an account when mappings are added or changed, so the name finds
  // the mapping being edited. With no match own_id stays 0 and nothing is excluded.
  for (const auto& m : storage_.MappingsOfAccount(s->account_id)) {
    if (m.nat_name == doc.GetText("nat_name")) own_id = m.id;
  }
  // Only the fields CheckMappingPlace reads for a port check are set; the domain matters just for
  // HTTP, which has been answered above.
  Mapping probe;
  probe.protocol = protocol;
  probe.server = line->name;
  probe.w_port = static_cast<int>(*port);
  std::string taken = CheckMappingPlace(probe, own_id);
  // The node's own listening ports are not mappings and so are not in storage; they have to be
  // compared separately, and only for TCP.
  if (taken.empty() && protocol == "TCP") {
    if (const NodeConfig* node = config_.FindNode(line->node_id)) {
      for (auto p : {node->link_listen.port, node->data_listen.port, node->http_listen.port}) {
        if (p == *port) taken = "该外网端口已被占用，请更换端口";
      }
    }
  }
  finish(taken.empty() ? "该外网端口可以使用" : taken);
}

void ControlServer::OnGetServerInfo(const SessionPtr& s, const JsonDoc& doc) {
  if (!RequireLogin(s, doc)) return;
  // Only the lines of nodes that are alive.
  const std::vector<std::string> live = storage_.LiveNodes(config_.node_alive_timeout_ms);
  // A copy, so the lines of dead nodes can be dropped for this answer while config_ stays
  // complete.
  ServerConfig shown = config_;
  std::erase_if(shown.lines, [&](const LineConfig& line) {
    return std::find(live.begin(), live.end(), line.node_id) == live.end();
  });
  // Entry i counts the running instances of shown.lines[i], so it has to be built after the dead
  // lines are gone.
  std::vector<int> counts;
  for (const auto& line : shown.lines) {
    counts.push_back(storage_.CountInstancesOfLine(line.name, line.protocol));
  }
  SendText(s, ServerInfoMessage(shown, directory_, counts));
}

void ControlServer::OnGetTemplateInfo(const SessionPtr& s, const JsonDoc& doc) {
  if (!RequireLogin(s, doc)) return;
  JsonDoc r;
  r.SetText("type", "back get_template_info");
  r.SetText("text", TemplateText(storage_.ListTemplates()));
  Send(s, r);
}

// The answer carries the download details too: a client that offers the update
// from this answer hands off with its "url" and "md5".
void ControlServer::OnCheckVersion(const SessionPtr& s, const JsonDoc&) {
  VersionInfo info = storage_.GetVersionInfo();
  JsonDoc r;
  r.SetText("type", "back check_version");
  r.SetText("ver", info.ver);
  r.SetText("url", info.url);
  r.SetText("md5", info.md5);
  r.SetText("log", info.log);
  Send(s, r);
}

// Gives the same details as OnCheckVersion under another type, and like it asks for no login.
void ControlServer::OnGetVersionInfo(const SessionPtr& s, const JsonDoc&) {
  VersionInfo info = storage_.GetVersionInfo();
  JsonDoc r;
  r.SetText("type", "back get_version_info");
  r.SetText("ver", info.ver);
  r.SetText("url", info.url);
  r.SetText("md5", info.md5);
  r.SetText("log", info.log);
  Send(s, r);
}

// Runs on each poll turn, on a command notice and on Resync. It refreshes this server's own row,
// clears up after vanished nodes, delivers pushes, then works through the pending commands.
// Everything is read afresh from storage, so a missed notice only costs time until the next poll.
void ControlServer::PollOperatorCommands() {
  panels_.ExpireCards(NowEpochSeconds());
  // Other servers use this liveness to decide whether accounts marked as held here really are, so
  // the poll interval has to stay below node_alive_timeout_ms.
  storage_.ControlAlive(server_id_);
  // A node that ended without stopping (killed, its host lost) leaves rows that
  // count as running mappings: once its own row is stale they go.
  for (const std::string& node : storage_.DeadNodesWithInstances(config_.node_alive_timeout_ms)) {
    const int removed = storage_.RemoveInstancesOfNode(node);
    storage_.RemovePendingStartsOfNode(node);
    log_.Write(kArea, "node " + node + " is gone: " + std::to_string(removed) +
                          " of its mappings no longer count as running");
  }
  DeliverPanelPushes();
  // A command ends as expired, undelivered or delivered, or it stays pending for another server.
  // One that is exactly 60 seconds old is still tried; at 61 it expires.
  for (const auto& command : storage_.PendingOperatorCommands()) {
    if (NowEpochSeconds() - command.created > kCommandLifetimeS) {
      storage_.FinishOperatorCommand(command.id, "expired", "命令超时未处理");
      continue;
    }
    auto mapping = storage_.FindMapping(command.mapping_id);
    if (!mapping) {
      storage_.FinishOperatorCommand(command.id, "undelivered", "映射不存在");
      continue;
    }
    // Placed before the online check, so a STOP takes effect even when the owner's client is not
    // connected. A command left pending for another server is met again at later polls, so the
    // same mapping may be closed more than once.
    if (command.command == "STOP" && close_mapping_) close_mapping_(mapping->id);
    auto it = online_.find(mapping->account_id);
    // A link can be closed while its Unbind job still waits in the queue, so the map entry alone
    // does not prove that the client is there.
    if (it == online_.end() || it->second->closed) {
      // Another control server holds the account: it hands the command on.
      if (storage_.OnlineElsewhere(mapping->account_id, server_id_,
                                   config_.node_alive_timeout_ms)) {
        continue;
      }
      storage_.FinishOperatorCommand(command.id, "undelivered", "账号不在线");
      log_.Write(kArea, command.command + " for mapping " + std::to_string(mapping->id) +
                            ": the account is not online");
      continue;
    }
    // The command travels inside the account's full mapping list, as an action attached to the one
    // mapping it concerns.
    SendText(it->second, NatInfoMessage(storage_.MappingsOfAccount(mapping->account_id),
                                        storage_.GetConstant("process_info"),
                                        {{mapping->id, command.command}}));
    storage_.FinishOperatorCommand(command.id, "delivered", "已发送给在线客户端");
    log_.Write(kArea, command.command + " for mapping " + std::to_string(mapping->id) +
                          " sent to connection " + std::to_string(it->second->id));
  }
}

// Only parses the notice on the calling thread and posts the work, since the handlers' state
// belongs to the job thread.
void ControlServer::OnChange(std::string_view payload) {
  const ChangeNotice notice = ParseChange(payload);
  switch (notice.kind) {
    case ChangeKind::kCommand:
      jobs_.Post([this] { PollOperatorCommands(); });
      break;
    case ChangeKind::kPush:
      jobs_.Post([this] { DeliverPanelPushes(); });
      break;
    case ChangeKind::kAccountPlan:
      jobs_.Post([this, id = notice.id] { PushUserInfo(id); });
      break;
    case ChangeKind::kPlan:
      // An empty online_ saves the query. Accounts on the plan that are not online here are
      // skipped by PushUserInfo.
      jobs_.Post([this, id = notice.id] {
        if (online_.empty()) return;
        for (std::int64_t account_id : storage_.AccountsOnPlan(id)) PushUserInfo(account_id);
      });
      break;
    case ChangeKind::kAccessList:  // the node that runs the mapping reads it
    case ChangeKind::kUnknown:
      break;
  }
}

// Does in one go what single notices would have triggered: commands and pushes first, then the
// user info of every account online here.
void ControlServer::Resync() {
  jobs_.Post([this] {
    PollOperatorCommands();
    // The ids are copied first, so the second loop does not depend on online_ staying unchanged
    // while messages are sent.
    std::vector<std::int64_t> accounts;
    for (const auto& [account_id, session] : online_) accounts.push_back(account_id);
    for (std::int64_t account_id : accounts) PushUserInfo(account_id);
  });
}

// The client compares the limits with those it holds and, when they changed, has
// each node link ask its node for them again ("change_nat_info").
void ControlServer::PushUserInfo(std::int64_t account_id) {
  // Looked up when the job runs, not when the notice came: by then the account may have gone
  // offline, and nothing is sent.
  auto it = online_.find(account_id);
  if (it == online_.end() || it->second->closed) return;
  auto account = storage_.AccountById(account_id);
  auto plan = account ? PlanOf(*account) : std::nullopt;
  if (plan) SendText(it->second, UserInfoText(*account, *plan));
}

// Returns UTF-8; SendText and OnGetAllInfo do the conversion to GBK. Both use this one builder, so
// a pushed text and a synced one have the same form and the client's digest stays comparable.
std::string ControlServer::UserInfoText(const Account& account, const Plan& plan) {
  JsonDoc doc;
  doc.SetText("type", "back get_user_info");
  FillUserInfo(&doc, account, plan);
  panels_.FillMemberInfo(&doc, account.id);
  return doc.Serialise();
}

// A message for an account that no control server holds goes: the next sync brings the
// figures, and a payment's notice only matters to the client that waits for it.
void ControlServer::DeliverPanelPushes() {
  // Each push has one of three fates: sent and removed when the account is online here, left alone
  // when another live server holds it, removed unsent when nobody does.
  for (const Push& push : storage_.panels().ListPushes()) {
    auto it = online_.find(push.account_id);
    const bool here = it != online_.end() && !it->second->closed;
    // The control server that holds the account hands it on.
    if (!here &&
        storage_.OnlineElsewhere(push.account_id, server_id_, config_.node_alive_timeout_ms)) {
      continue;
    }
    // Removed before it is sent, so a later run does not send it again.
    storage_.panels().RemovePush(push.id);
    if (!here) continue;
    // A "text" push carries its message ready made. "shop" and "user" are mere signals whose
    // content is built now, so the client gets the current state; any other kind is dropped
    // without a message.
    if (push.kind == "text") {
      SendText(it->second, push.text);
    } else if (push.kind == "shop") {
      SendText(it->second, panels_.ShopInfoMessage(push.account_id));
    } else if (push.kind == "user") {
      PushUserInfo(push.account_id);
    }
  }
}

// ---- The operator's console ----

bool ControlServer::RunAndWait(std::function<void()> job, int timeout_ms) {
  // Shared between caller and job because the caller may time out first; the job then still finds
  // valid memory to write to. For the same reason callers must keep their results in shared
  // objects, not on the stack.
  struct Done {
    common::Mutex mutex;
    common::CondVar cv;
    bool done GUARDED_BY(mutex) = false;
  };
  auto state = std::make_shared<Done>();
  // A refused post returns false at once instead of waiting for a job that will not run. Must not
  // be called on the job thread, which would wait for work queued behind itself until the
  // time-out.
  if (!jobs_.Post([state, job = std::move(job)] {
        job();
        common::MutexLock lock(state->mutex);
        state->done = true;
        state->cv.NotifyAll();
      })) {
    return false;
  }
  // One fixed deadline for the whole loop, so early wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  common::MutexLock lock(state->mutex);
  while (!state->done) {
    // done is read once more under the lock, so a job that finished right at the deadline still
    // counts as a success.
    if (!state->cv.WaitUntil(state->mutex, deadline)) return state->done;
  }
  return true;
}

// nullopt means the job did not finish in time; an empty list means that nobody is online here.
// Links already closed but not yet unbound are left out.
std::optional<std::vector<OnlineClient>> ControlServer::OnlineClients(int timeout_ms) {
  auto out = std::make_shared<std::vector<OnlineClient>>();
  if (!RunAndWait(
          [this, out] {
            for (const auto& [account_id, s] : online_) {
              if (s->closed) continue;
              out->push_back({account_id, s->account_name, s->ip, s->version, s->online_since,
                              static_cast<std::uint64_t>(s->id)});
            }
          },
          timeout_ms)) {
    return std::nullopt;
  }
  // Sorted only after the job has finished, when nothing else writes to the list. After a time-out
  // it must not be touched, as the job may still be filling it.
  std::sort(out->begin(), out->end(),
            [](const OnlineClient& a, const OnlineClient& b) { return a.account < b.account; });
  return std::move(*out);
}

// Sends "kill_client" when quit is set, otherwise "offline" with the given text, and then unbinds
// the session. true means it was online here and was told, false that it was not. nullopt means
// only that the wait ended: a job that was accepted may still run later and end the login.
std::optional<bool> ControlServer::Kick(std::int64_t account_id, bool quit, const std::string& msg,
                                        int timeout_ms) {
  auto found = std::make_shared<std::atomic<bool>>(false);
  if (!RunAndWait(
          [this, account_id, quit, msg, found] {
            auto it = online_.find(account_id);
            if (it == online_.end() || it->second->closed) return;
            SessionPtr s = it->second;
            JsonDoc notice;
            notice.SetText("type", quit ? "kill_client" : "offline");
            if (!quit) notice.SetText("msg", msg);
            Send(s, notice);
            log_.Write(kArea, std::string("the operator told account ") + s->account_name +
                                  (quit ? " to quit" : " it is offline") + " on connection " +
                                  std::to_string(s->id));
            Unbind(s);
            *found = true;
          },
          timeout_ms)) {
    return std::nullopt;
  }
  return found->load();
}

}  // namespace portlyn::server
