/*
 * Serves the operator's console over HTTP or HTTPS: the page, its JSON views, its actions and the
 * metrics text. Start binds the port and runs the library's loop on a thread of its own, whose
 * pool calls the handlers concurrently. A login turns a password into a session cookie and a CSRF
 * token; the Get and Post wrappers then check the session, and Post also the token, before a
 * handler runs. Views turn what ConsoleData and the storage return into JSON, while actions write
 * to the storage or call the control server. One mutex guards the sessions and the failure counts,
 * the state that handlers share and change.
 */
#include "server/admin_server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/json_doc.h"
#include "common/thread_annotations.h"
#include "server/admin_store.h"
#include "server/console_data.h"
#include "server/data_dir.h"
#include "server/json_out.h"
#include "server/password_hash.h"
#include "server/text_util.h"

namespace portlyn::server {
namespace {

constexpr std::string_view kArea = "admin";
constexpr const char* kCookie = "portlyn_console";
// Ten minutes, or 600000 ms. The Retry-After of 600 seconds in Login states the same span and has
// to change with it.
constexpr std::int64_t kFailureWindowMs = 10 * 60 * 1000;
constexpr std::size_t kMaxSessions = 256;
constexpr std::size_t kMaxTrackedAddresses = 10000;
// 16384 bytes. The library refuses a larger body itself, so handlers parse only small ones.
constexpr std::size_t kMaxBody = 16 << 10;
constexpr int kJobWaitMs = 5000;

// The length test must come first, because CRYPTO_memcmp reads a.size() bytes from both sides. The
// comparison takes the same time wherever the first difference lies, which == does not promise.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the first cookie of that name, or an empty string when there is none.
std::string CookieValue(const httplib::Request& req, std::string_view name) {
  const std::string header = req.get_header_value("Cookie");
  for (const std::string& item : Split(header, ';')) {
    // The size test keeps part[name.size()] in range, and the test for '=' rejects longer names:
    // for portlyn_console, 15 characters, "portlyn_console2=x" has '2' at index 15 and is passed
    // over. The view points into item, hence the copy on return.
    const std::string_view part = Trim(item);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
  }
  return "";
}

void Reply(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json; charset=utf-8");
}

void Error(httplib::Response& res, int status, std::string_view text) {
  Reply(res, status, JsonOut().BeginObject().Text("error", text).EndObject().Take());
}

void Ok(httplib::Response& res, std::string_view text = "ok") {
  Reply(res, 200, JsonOut().BeginObject().Text("result", text).EndObject().Take());
}

// Adds a keyed array, so j must be inside an open object. The short names t, in and out are what
// graph() in the page's script reads.
void Points(JsonOut& j, std::string_view key, const std::vector<TrafficPoint>& points) {
  j.BeginArray(key);
  for (const auto& p : points) {
    j.BeginObject().Int("t", p.time).Int("in", p.bytes_in).Int("out", p.bytes_out).EndObject();
  }
  j.EndArray();
}

}  // namespace

// Holds the server's state behind AdminServer, so the header needs neither the HTTP library nor
// the session types. config, storage, control and log are kept as references or a pointer and must
// outlive this object. control may be null when the process runs no control server; handlers that
// use it test for that.
class AdminServer::Impl {
 public:
  Impl(const ServerConfig& config, std::string data_dir, Storage& storage, ControlServer* control,
       Logger& log, int iterations)
      : config_(config),
        data_dir_(std::move(data_dir)),
        storage_(storage),
        control_(control),
        log_(log),
        data_(config_, storage, control),
        iterations_(iterations) {}

  std::uint16_t Start(const Endpoint& listen, std::string* error);
  void Stop();
  bool tls() const { return tls_; }

 private:
  // What one login is worth. The cookie itself is not kept, only its hash as the key in sessions_.
  // The expiry is on the NowSteadyMs clock and is fixed at login; requests do not extend it.
  struct Session {
    std::string name;
    std::string csrf;
    std::int64_t expires_ms = 0;
  };
  // Wrong passwords from one address within one window, which starts at the first of them.
  struct Failures {
    int count = 0;
    std::int64_t window_start_ms = 0;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const Session&)>;

  void Routes();
  // The session of the request's cookie; nullopt (and the answer set) when none.
  std::optional<Session> SessionOf(const httplib::Request& req);
  // A request of the page, not of another site: same-origin signs and the token.
  bool SameSite(const httplib::Request& req, const Session& s, httplib::Response& res);
  void Get(const std::string& path, Handler handler);
  void Post(const std::string& path, Handler handler);

  void Login(const httplib::Request& req, httplib::Response& res);
  void Logout(const httplib::Request& req, httplib::Response& res);
  void Metrics(const httplib::Request& req, httplib::Response& res);
  bool SpendLoginTry(const std::string& address);
  void CountFailure(const std::string& address);

  std::string ClientsJson();
  std::string MappingsJson();
  std::string NodesJson();
  std::string AccountsJson();
  std::string OverviewJson();
  std::string TrafficJson(const httplib::Request& req);

  void Kick(const common::JsonDoc& body, httplib::Response& res);
  void StopMapping(const common::JsonDoc& body, httplib::Response& res);
  void DisableMapping(const common::JsonDoc& body, httplib::Response& res);
  void ChangePlan(const common::JsonDoc& body, httplib::Response& res);
  void LockAccount(const common::JsonDoc& body, httplib::Response& res);
  void ClearOffline(httplib::Response& res);

  // Declared before data_ on purpose: members are initialised in the order of declaration, and
  // data_ is built from config_.
  const ServerConfig& config_;
  const std::string data_dir_;
  Storage& storage_;
  ControlServer* control_;
  Logger& log_;
  ConsoleData data_;
  const int iterations_;
  // Checked for unknown names, so they take as long; made at the first login rather
  // than at start, where a hash would delay every service's start-up.
  const std::string& DecoyHash();
  std::once_flag decoy_once_;
  std::string decoy_hash_;
  bool tls_ = false;

  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  // Set by the server's thread when its loop returns, so that Start stops waiting for a loop that
  // has already ended.
  std::atomic<bool> listening_done_{false};

  common::Mutex mutex_;
  std::map<std::string, Session> sessions_ GUARDED_BY(mutex_);   // by the cookie's SHA-256
  // May still hold keys whose session was logged out or has expired. They leave when they reach
  // the front, and erasing a key that sessions_ no longer has does nothing.
  std::deque<std::string> session_order_ GUARDED_BY(mutex_);     // oldest first
  std::map<std::string, Failures> failures_ GUARDED_BY(mutex_);  // by address
};

// Returns the bound port, or 0 with *error set. Binding happens on the caller's thread, before the
// loop's thread starts, so a port in use is reported here and not lost in the background. After a
// failed start Stop still works, as it tests both the server and the thread.
std::uint16_t AdminServer::Impl::Start(const Endpoint& listen, std::string* error) {
  const AdminConfig& a = config_.admin;
  if (!a.certificate.empty()) {
    // Relative paths are taken from the data directory, absolute ones as they are.
    auto path = [&](const std::string& p) {
      return p.starts_with('/') ? p : DataPath(data_dir_, p);
    };
    auto server = std::make_unique<httplib::SSLServer>(path(a.certificate).c_str(),
                                                       path(a.private_key).c_str());
    // The constructor does not throw on a bad certificate or key; this test is the place where it
    // shows.
    if (!server->is_valid()) {
      if (error) *error = "the console's certificate or key cannot be used";
      return 0;
    }
    http_ = std::move(server);
    tls_ = true;
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  const int threads = a.threads;
  // The library calls this when its loop starts and takes ownership of the pool. The count is
  // captured by value, since the lambda runs on the other thread after Start's locals may be gone.
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_->set_read_timeout(10);
  http_->set_write_timeout(10);
  http_->set_keep_alive_timeout(2);
  http_->set_keep_alive_max_count(100);
  http_->set_payload_max_length(kMaxBody);
  // Sent with the responses of the page and the API alike. The policy allows only resources from
  // this server, which is why the page has no inline script or style, and no-store keeps account
  // data out of browser caches.
  http_->set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"X-Frame-Options", "DENY"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Content-Security-Policy",
                               "default-src 'self'; frame-ancestors 'none'; form-action 'self'"}});
  // Routes must be in place before the loop runs, as the library's handler tables are not locked
  // against requests being served.
  Routes();
  int port = listen.port;
  // Port 0 asks the system for a free port, and the return value is then the way to learn it. From
  // here on port 0 means that binding failed, in both branches.
  if (port == 0) {
    port = http_->bind_to_any_port(listen.host);
    if (port <= 0) port = 0;
  } else if (!http_->bind_to_port(listen.host, port)) {
    port = 0;
  }
  if (port == 0) {
    if (error)
      *error = "the console cannot listen on " + listen.host + ":" + std::to_string(listen.port);
    http_.reset();
    return 0;
  }
  listening_done_ = false;
  thread_ = std::thread([this] {
    http_->listen_after_bind();
    listening_done_ = true;
  });
  // The library's stop() does nothing until its loop runs, so a Stop() right after
  // this would leave the loop running and the join waiting: hold until it runs.
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Ends on whichever comes first: the loop runs, the loop has already returned, or 5 seconds have
  // passed.
  while (!http_->is_running() && !listening_done_ && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  log_.Write(kArea, std::string("the operator's console listens on ") +
                        (tls_ ? "https://" : "http://") + listen.host + ":" + std::to_string(port));
  return static_cast<std::uint16_t>(port);
}

// The order matters: stop() makes the loop return, the join waits for it, and only then may the
// server go, because the thread is still inside it until that point. A second call finds no server
// and no joinable thread and does nothing, which the destructor relies on.
void AdminServer::Impl::Stop() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
  http_.reset();
}

// Logins arriving together at the first use wait in call_once until one of them has made the hash;
// later calls just return it. It uses iterations_, so that checking against it costs as much as
// against a hash made with that count.
const std::string& AdminServer::Impl::DecoyHash() {
  std::call_once(decoy_once_, [this] { decoy_hash_ = HashPassword(SecureToken(16), iterations_); });
  return decoy_hash_;
}

// Returns a copy, so the handler can use the session after the lock is released, even if a logout
// or a new login erases the entry meanwhile.
std::optional<AdminServer::Impl::Session> AdminServer::Impl::SessionOf(
    const httplib::Request& req) {
  const std::string cookie = CookieValue(req, kCookie);
  // The length limit spares hashing an arbitrarily long header value; a cookie made by Login comes
  // from SecureToken(32).
  if (cookie.empty() || cookie.size() > 128) return std::nullopt;
  const std::string key = Sha256Hex(cookie);
  common::MutexLock lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  // Expired sessions are removed when their cookie is next used; no timer sweeps them.
  if (it->second.expires_ms < NowSteadyMs()) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

bool AdminServer::Impl::SameSite(const httplib::Request& req, const Session& s,
                                 httplib::Response& res) {
  const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
  const std::string origin = req.get_header_value("Origin");
  const std::string host = req.get_header_value("Host");
  const std::string own = std::string(tls_ ? "https://" : "http://") + host;
  const bool foreign = (!fetch_site.empty() && fetch_site != "same-origin") ||
                       (!origin.empty() && origin != own) ||
                       req.get_header_value("Content-Type").find("application/json") != 0 ||
                       !SameSecret(req.get_header_value("X-CSRF-Token"), s.csrf);
  if (foreign) {
    Error(res, 403, "cross-site request refused");
    return false;
  }
  return true;
}

// Registers a read-only route that needs a session. The wrapper answers 401 itself, which the
// page's script takes as the signal to show the login form, so handlers can rely on a valid
// session.
void AdminServer::Impl::Get(const std::string& path, Handler handler) {
  http_->Get(path, [this, handler](const httplib::Request& req, httplib::Response& res) {
    auto s = SessionOf(req);
    if (!s) return Error(res, 401, "login needed");
    handler(req, res, *s);
  });
}

// Like Get, with the same-site check after the session lookup, because the token to compare with
// is stored in the session. Routes that change something belong here and not under Get, which
// checks no token.
void AdminServer::Impl::Post(const std::string& path, Handler handler) {
  http_->Post(path, [this, handler](const httplib::Request& req, httplib::Response& res) {
    auto s = SessionOf(req);
    if (!s) return Error(res, 401, "login needed");
    if (!SameSite(req, *s, res)) return;
    handler(req, res, *s);
  });
}

// The page, style sheet and script are served without a session, since the login form has to load
// first, and they contain no account data. Login and Metrics are registered on the library
// directly because they do their own checks; the remaining routes go through the wrappers.
void AdminServer::Impl::Routes() {
  http_->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kConsoleHtml, "text/html; charset=utf-8");
  });
  http_->Get("/console.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kConsoleCss, "text/css; charset=utf-8");
  });
  http_->Get("/console.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kConsoleJs, "text/javascript; charset=utf-8");
  });
  http_->Post("/api/login",
              [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
  http_->Get("/metrics",
             [this](const httplib::Request& req, httplib::Response& res) { Metrics(req, res); });
  Post("/api/logout", [this](const httplib::Request& req, httplib::Response& res, const Session&) {
    Logout(req, res);
  });
  // Gives the page its CSRF token back after a reload, when the script has lost it but the browser
  // still sends the cookie.
  Get("/api/session", [](const httplib::Request&, httplib::Response& res, const Session& s) {
    Reply(res, 200,
          JsonOut().BeginObject().Text("name", s.name).Text("csrf", s.csrf).EndObject().Take());
  });
  Get("/api/overview", [this](const httplib::Request&, httplib::Response& res, const Session&) {
    Reply(res, 200, OverviewJson());
  });
  Get("/api/clients", [this](const httplib::Request&, httplib::Response& res, const Session&) {
    Reply(res, 200, ClientsJson());
  });
  Get("/api/mappings", [this](const httplib::Request&, httplib::Response& res, const Session&) {
    Reply(res, 200, MappingsJson());
  });
  Get("/api/nodes", [this](const httplib::Request&, httplib::Response& res, const Session&) {
    Reply(res, 200, NodesJson());
  });
  Get("/api/accounts", [this](const httplib::Request&, httplib::Response& res, const Session&) {
    Reply(res, 200, AccountsJson());
  });
  Get("/api/traffic", [this](const httplib::Request& req, httplib::Response& res, const Session&) {
    Reply(res, 200, TrafficJson(req));
  });
  // Wraps a member function that takes a parsed body: parse, log, then act. The log line is
  // written before the action runs, so it records the attempt and not the result, and the body is
  // cut to 200 bytes. Login does not pass through here, so passwords do not end up in the log this
  // way.
  auto action = [this](void (Impl::*act)(const common::JsonDoc&, httplib::Response&)) {
    return [this, act](const httplib::Request& req, httplib::Response& res, const Session& s) {
      common::JsonDoc body;
      if (!body.Parse(req.body)) return Error(res, 400, "the body is not a JSON object");
      log_.Write(kArea, "operator " + s.name + ": " + req.path + " " + req.body.substr(0, 200));
      (this->*act)(body, res);
    };
  };
  Post("/api/clients/kick", action(&Impl::Kick));
  Post("/api/mappings/stop", action(&Impl::StopMapping));
  Post("/api/mappings/disable", action(&Impl::DisableMapping));
  Post("/api/accounts/plan", action(&Impl::ChangePlan));
  Post("/api/accounts/lock", action(&Impl::LockAccount));
  Post("/api/offline/clear",
       [this](const httplib::Request&, httplib::Response& res, const Session& s) {
         log_.Write(kArea, "operator " + s.name + ": clear the offline entries");
         ClearOffline(res);
       });
  // Anything else: nothing to see, whoever asks.
  http_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) Error(res, 404, "no such page");
  });
}

// ---- Logins ----

bool AdminServer::Impl::SpendLoginTry(const std::string& address) {
  const std::int64_t now = NowSteadyMs();
  common::MutexLock lock(mutex_);
  auto it = failures_.find(address);
  if (it == failures_.end()) return true;
  if (now - it->second.window_start_ms > kFailureWindowMs) {
    failures_.erase(it);
    return true;
  }
  return it->second.count < config_.admin.login_failures_per_address;
}

void AdminServer::Impl::CountFailure(const std::string& address) {
  const std::int64_t now = NowSteadyMs();
  common::MutexLock lock(mutex_);
  // Keeps the map bounded: at the cap, entries with an expired window go first, and if that frees
  // nothing, the first entry in key order makes room for this one.
  if (failures_.size() >= kMaxTrackedAddresses) {
    std::erase_if(failures_,
                  [&](const auto& f) { return now - f.second.window_start_ms > kFailureWindowMs; });
    if (failures_.size() >= kMaxTrackedAddresses) failures_.erase(failures_.begin());
  }
  Failures& f = failures_[address];
  // A new entry has count 0 and starts its window now. An old window is restarted rather than
  // extended: failures at minutes 0, 5 and 11 count 1, 2 and then 1 again, since 11 minutes exceed
  // the window.
  if (f.count == 0 || now - f.window_start_ms > kFailureWindowMs) f = {0, now};
  ++f.count;
}

// The checks go from cheap to costly: content type and JSON, origin, failure count, and last the
// slow password hash. SameSite cannot be used here, because there is no session yet whose token
// could be compared. A wrong name and a wrong password get the same answer.
void AdminServer::Impl::Login(const httplib::Request& req, httplib::Response& res) {
  common::JsonDoc body;
  if (req.get_header_value("Content-Type").find("application/json") != 0 || !body.Parse(req.body)) {
    return Error(res, 400, "the body is not a JSON object");
  }
  const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
  // "none" is what browsers send for a request the user started directly; it is accepted here but
  // not by SameSite.
  if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") {
    return Error(res, 403, "cross-site request refused");
  }
  const std::string& address = req.remote_addr;
  if (!SpendLoginTry(address)) {
    res.set_header("Retry-After", "600");
    log_.Write(kArea, "console login from " + address + " refused: too many wrong passwords");
    return Error(res, 429, "too many wrong passwords; try again later");
  }
  // The same limits as in "admin add", so a valid name or password is not shortened, while the
  // text that is hashed and logged stays bounded.
  const std::string name = body.GetText("name").substr(0, 64);
  const std::string password = body.GetText("password").substr(0, 256);
  // Fetched before the name is looked up, so the one-time cost of making the decoy falls on the
  // first login whether or not its name exists.
  const std::string& decoy = DecoyHash();
  auto stored = storage_.admin().OperatorHash(name);
  // VerifyPassword has to stand on the left: with has_value() first, && would skip the hashing for
  // an unknown name and answer it noticeably faster. The has_value() test is still needed, because
  // a match with the decoy must not log anyone in.
  const bool ok = VerifyPassword(password, stored ? *stored : decoy) && stored.has_value();
  if (!ok) {
    CountFailure(address);
    log_.Write(kArea, "console login of \"" + name + "\" from " + address + " refused");
    return Error(res, 403, "wrong name or password");
  }
  const std::string cookie = SecureToken(32);
  Session s{name, SecureToken(32), NowSteadyMs() + config_.admin.session_lifetime_ms};
  {
    common::MutexLock lock(mutex_);
    // A correct password clears the address's record, so earlier mistypes do not count towards a
    // later block.
    failures_.erase(address);
    const std::string key = Sha256Hex(cookie);
    sessions_[key] = s;
    session_order_.push_back(key);
    // The 257th key pushes out the oldest, ending that session if it is still open. Both
    // containers change under the same lock, so each key in sessions_ is also in session_order_.
    while (session_order_.size() > kMaxSessions) {
      sessions_.erase(session_order_.front());
      session_order_.pop_front();
    }
  }
  // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps browsers from sending it
  // with requests that other sites start. Max-Age is in seconds, so the browser drops the cookie
  // at about the time the session expires here.
  std::string set_cookie = std::string(kCookie) + "=" + cookie +
                           "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                           std::to_string(config_.admin.session_lifetime_ms / 1000);
  // Only with TLS: browsers do not return a Secure cookie over plain HTTP, so setting it there
  // would make the login appear to have no effect.
  if (tls_) set_cookie += "; Secure";
  res.set_header("Set-Cookie", set_cookie);
  log_.Write(kArea, "operator " + name + " logged in to the console from " + address);
  Reply(res, 200,
        JsonOut().BeginObject().Text("name", name).Text("csrf", s.csrf).EndObject().Take());
}

// Ends the session on the server as well as in the browser, so a copy of the cookie stops working
// too. The empty cookie has to use the same Path as the one from Login, or the browser would keep
// the old one beside it.
void AdminServer::Impl::Logout(const httplib::Request& req, httplib::Response& res) {
  const std::string key = Sha256Hex(CookieValue(req, kCookie));
  {
    common::MutexLock lock(mutex_);
    sessions_.erase(key);
  }
  res.set_header("Set-Cookie",
                 std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  Ok(res);
}

// Accepts either a console session or the token from "admin token". The cookie is tried first, and
// the token's stored hash is read only if there is no session.
void AdminServer::Impl::Metrics(const httplib::Request& req, httplib::Response& res) {
  bool allowed = SessionOf(req).has_value();
  const std::string auth = req.get_header_value("Authorization");
  if (!allowed && auth.starts_with("Bearer ") && auth.size() < 200) {
    const std::string stored = storage_.admin().MetricsTokenHash();
    // substr(7) drops "Bearer ", which is seven characters. The database holds the token's hash,
    // so the received token is hashed before comparing. While no token has been made, only a
    // session gives access.
    allowed = !stored.empty() && SameSecret(Sha256Hex(auth.substr(7)), stored);
  }
  if (!allowed) {
    res.set_header("WWW-Authenticate", "Bearer");
    return Error(res, 401, "login or the metrics token needed");
  }
  res.set_content(data_.Metrics(), "text/plain; version=0.0.4; charset=utf-8");
}

// ---- Views ----

std::string AdminServer::Impl::OverviewJson() {
  const auto online = data_.Clients();
  const OverviewView o = data_.Overview(online ? &*online : nullptr);
  JsonOut j;
  j.BeginObject()
      .Int("clients_online", o.clients_online)
      .Int("accounts", o.accounts)
      .Int("mappings", o.mappings)
      .Int("mappings_running", o.mappings_running)
      .Int("visitors_online", o.visitors_online)
      .Int("nodes_alive", o.nodes_alive)
      .Int("nodes", o.nodes)
      .Int("bytes_in", o.bytes_in)
      .Int("bytes_out", o.bytes_out)
      .Int("now", NowEpochSeconds());
  Points(j, "last_hour", o.last_hour);
  Points(j, "last_day", o.last_day);
  return j.EndObject().Take();
}

// Joins clients and mappings by account id and lists just the running mappings. "available" tells
// an empty list from a process that cannot know its clients, for which the page shows a different
// text.
std::string AdminServer::Impl::ClientsJson() {
  const auto online = data_.Clients();
  const auto mappings = data_.Mappings();
  JsonOut j;
  j.BeginObject().Bool("available", online.has_value()).BeginArray("clients");
  for (const auto& c : online.value_or(std::vector<OnlineClient>{})) {
    j.BeginObject()
        .Int("account_id", c.account_id)
        .Text("account", c.account)
        .Text("address", c.address)
        .Text("version", c.version)
        .Int("online_since", c.online_since)
        .BeginArray("mappings");
    for (const auto& m : mappings) {
      if (m.mapping.account_id == c.account_id && m.running) {
        j.BeginObject()
            .Text("id", std::to_string(m.mapping.id))
            .Text("name", m.mapping.nat_name)
            .EndObject();
      }
    }
    j.EndArray().EndObject();
  }
  return j.EndArray().EndObject().Take();
}

std::string AdminServer::Impl::MappingsJson() {
  JsonOut j;
  j.BeginArray();
  for (const auto& m : data_.Mappings()) {
    // Ids are past 2^32: as text, exact in any JSON reader.
    j.BeginObject()
        .Text("id", std::to_string(m.mapping.id))
        .Text("name", m.mapping.nat_name)
        .Text("owner", m.owner)
        .Text("protocol", m.mapping.protocol)
        .Text("line", m.mapping.server)
        .Text("node", m.node_id)
        .Text("public_address", m.public_address)
        .Text("local", m.mapping.n_ip + ":" + std::to_string(m.mapping.n_port))
        .Bool("running", m.running)
        .Bool("disabled", m.disabled)
        .Int("visitors", m.visitors)
        .Int("started", m.started)
        .Int("bytes_in", m.bytes_in)
        .Int("bytes_out", m.bytes_out)
        .EndObject();
  }
  return j.EndArray().Take();
}

std::string AdminServer::Impl::NodesJson() {
  JsonOut j;
  j.BeginArray();
  for (const auto& n : data_.Nodes()) {
    j.BeginObject()
        .Text("id", n.id)
        .Text("name", n.name)
        .Bool("alive", n.alive)
        .Int("mappings", n.mappings)
        .Int("visitors", n.visitors)
        .Int("bytes_in", n.bytes_in)
        .Int("bytes_out", n.bytes_out)
        .EndObject();
  }
  return j.EndArray().Take();
}

// Sends accounts and plans in one answer, because the page builds each account's plan menu from
// the plans and marks the current one by comparing names.
std::string AdminServer::Impl::AccountsJson() {
  const auto online = data_.Clients();
  JsonOut j;
  j.BeginObject().BeginArray("accounts");
  for (const auto& a : data_.Accounts(online ? &*online : nullptr)) {
    j.BeginObject()
        .Int("id", a.account.id)
        .Text("name", a.account.name)
        .Text("email", a.account.email)
        .Text("plan", a.plan)
        .Bool("locked", a.account.status != 1)
        .Bool("online", a.online)
        .Int("mappings", a.mappings)
        .Int("running", a.running)
        .Int("bytes_in", a.bytes_in)
        .Int("bytes_out", a.bytes_out)
        .Text("reg_time", a.account.reg_time)
        .EndObject();
  }
  j.EndArray().BeginArray("plans");
  for (const Plan& p : storage_.ListPlans()) {
    j.BeginObject()
        .Text("name", p.name)
        .Int("speed", p.speed)
        .Int("maxcon", p.maxcon)
        .Int("maxnat", p.maxnat)
        .Int("group_level", p.group_level)
        .Text("group_name", p.group_name)
        .EndObject();
  }
  return j.EndArray().EndObject().Take();
}

std::string AdminServer::Impl::TrafficJson(const httplib::Request& req) {
  // An absent parameter gives 0 and an unusable one -1, so a mistyped id is not treated like a
  // request without a filter.
  auto id = [&](const char* key) -> std::int64_t {
    if (!req.has_param(key)) return 0;
    return ParseStrictInt(req.get_param_value(key), 1, INT64_MAX / 2).value_or(-1);
  };
  const bool day = req.get_param_value("range") == "day";
  const std::int64_t now = NowEpochSeconds();
  // Both ranges start on a step boundary and include the current, unfinished step. With now =
  // 100000 the day starts at 97200 - 82800 = 14400, which makes 24 hours, and the hour at 99960 -
  // 3540 = 96420, which makes 60 minutes. The page's script does the same arithmetic for the
  // overview graphs, so the two must change together.
  const std::int64_t from = day ? now / 3600 * 3600 - 23 * 3600 : now / 60 * 60 - 59 * 60;
  JsonOut j;
  j.BeginObject().Int("step", day ? 3600 : 60).Int("from", from);
  Points(j, "points", storage_.admin().TrafficSeries(from, !day, id("mapping"), id("account")));
  return j.EndObject().Take();
}

// ---- Actions ----

namespace {

// Ids arrive as text, as the page reads them from data attributes. Zero, negative numbers and text
// that is not a number give nullopt, which callers turn into an error.
std::optional<std::int64_t> IdOf(const common::JsonDoc& body, const char* key) {
  return ParseStrictInt(body.GetText(key), 1, INT64_MAX / 2);
}

}  // namespace

// The result of the control server has three cases: no value when it did not answer in time (503),
// false when the account has no client online (404), and true when the client was told. The mode
// "quit" closes the client program; other values just take it offline. The page sends its buttons'
// data-act as the mode.
void AdminServer::Impl::Kick(const common::JsonDoc& body, httplib::Response& res) {
  auto account = IdOf(body, "account_id");
  if (!account) return Error(res, 400, "account_id expected");
  if (!control_) return Error(res, 409, "no control server runs in this process");
  const bool quit = body.GetText("mode") == "quit";
  auto done = control_->Kick(*account, quit, "你的账号已被管理员下线", kJobWaitMs);
  if (!done) return Error(res, 503, "the control server is busy; try again");
  if (!*done) return Error(res, 404, "the account is not online");
  Ok(res);
}

// Queues a STOP command in the database instead of calling the control server, so it works without
// one in this process, and a success means that the command was stored, not that the mapping has
// already ended.
void AdminServer::Impl::StopMapping(const common::JsonDoc& body, httplib::Response& res) {
  auto id = IdOf(body, "id");
  if (!id || !storage_.FindMapping(*id)) return Error(res, 404, "no such mapping");
  // The control server ends it on its node and tells the owner's client.
  if (!storage_.AddOperatorCommand(*id, "STOP", NowEpochSeconds(), nullptr)) {
    return Error(res, 500, "the database refused the command");
  }
  Ok(res);
}

void AdminServer::Impl::DisableMapping(const common::JsonDoc& body, httplib::Response& res) {
  auto id = IdOf(body, "id");
  if (!id || !storage_.FindMapping(*id)) return Error(res, 404, "no such mapping");
  // Anything other than "0" disables.
  const bool disabled = body.GetText("disabled") != "0";
  if (!storage_.admin().SetMappingDisabled(*id, disabled)) {
    return Error(res, 500, "the database refused the change");
  }
  // The flag is stored first, so the mapping is already marked as disabled when the STOP is
  // carried out. Enabling just clears the flag and queues no start.
  if (disabled) storage_.AddOperatorCommand(*id, "STOP", NowEpochSeconds(), nullptr);
  Ok(res, disabled ? "disabled" : "enabled");
}

// The plan is given by name, as in the page's menu, and stored by its id. An unknown account is
// reported before an unknown plan.
void AdminServer::Impl::ChangePlan(const common::JsonDoc& body, httplib::Response& res) {
  auto account = IdOf(body, "account_id");
  auto plan = storage_.FindPlan(body.GetText("plan"));
  if (!account || !storage_.AccountById(*account)) return Error(res, 404, "no such account");
  if (!plan) return Error(res, 404, "no such plan");
  if (!storage_.SetAccountPlan(*account, plan->id)) return Error(res, 500, "the database refused");
  Ok(res);
}

void AdminServer::Impl::LockAccount(const common::JsonDoc& body, httplib::Response& res) {
  auto account = IdOf(body, "account_id");
  if (!account || !storage_.AccountById(*account)) return Error(res, 404, "no such account");
  const bool lock = body.GetText("locked") != "0";
  if (!storage_.admin().SetAccountStatus(*account, lock ? 0 : 1)) {
    return Error(res, 500, "the database refused");
  }
  // Kicked after the status is stored, so the account is already locked when its client loses the
  // connection. The result is not checked: an account that is not online counts as locked all the
  // same.
  if (lock && control_) control_->Kick(*account, false, "该账号已被停用，请联系管理员", kJobWaitMs);
  Ok(res, lock ? "locked" : "unlocked");
}

void AdminServer::Impl::ClearOffline(httplib::Response& res) {
  // The live nodes are passed along so that the storage can tell which entries are offline. The
  // answer carries the number removed.
  const int removed = storage_.admin().ClearOffline(data_.LiveNodes());
  Reply(res, 200, JsonOut().BeginObject().Int("removed", removed).EndObject().Take());
}

// ---- AdminServer ----

AdminServer::AdminServer(const ServerConfig& config, std::string data_dir, Storage& storage,
                         ControlServer* control, Logger& log, int password_iterations)
    : impl_(std::make_unique<Impl>(config, std::move(data_dir), storage, control, log,
                                   password_iterations)) {}

// Stopping here, before impl_ is destroyed, is essential: running handlers use the members of
// Impl, and destroying a std::thread that is still joinable ends the process.
AdminServer::~AdminServer() { Stop(); }

std::uint16_t AdminServer::Start(const Endpoint& listen, std::string* error) {
  return impl_->Start(listen, error);
}

void AdminServer::Stop() { impl_->Stop(); }

bool AdminServer::tls() const { return impl_->tls(); }

}  // namespace portlyn::server
