// The operator's console's gate: nothing of the API or the metrics answers
// without an operator's session, an action from another site is refused, wrong
// passwords are limited, and the scrapers' token opens /metrics alone.
#include "console/console_fixture.h"

namespace portlyn::server::testing {
namespace {

// ConsoleFixture::SetUp() has already started a service, made the operator account and stored the
// metrics token's hash before each test here. Http() builds a new client without cookies on each
// call, so a request counts as logged in only through the headers passed with it.
class ConsoleApiTest : public ConsoleFixture {};

// Shared by the tests for no session, a full session and the metrics token. A path added here must
// answer 200 to a logged-in GET without a query, and 401 without a session.
const char* const kGets[] = {"/api/session", "/api/overview", "/api/clients", "/api/mappings",
                             "/api/nodes",   "/api/accounts", "/api/traffic", "/metrics"};
// These change state, so the list is used only where each request must be refused.
const char* const kPosts[] = {"/api/logout",           "/api/clients/kick",  "/api/mappings/stop",
                              "/api/mappings/disable", "/api/accounts/plan", "/api/accounts/lock",
                              "/api/offline/clear"};

TEST_F(ConsoleApiTest, EveryEndpointRefusesWithoutASession) {
  const httplib::Headers none;
  // The cookie has the right name but a value that no login issued, so the name alone must not
  // pass.
  const httplib::Headers forged{{"Cookie", "portlyn_console=forged-cookie-value"}};
  for (const auto* headers : {&none, &forged}) {
    for (const char* path : kGets) {
      auto res = Http()->Get(path, *headers);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 401) << path;
      // Metric names start with this prefix, so a refused /metrics must not carry samples in its
      // 401 body.
      EXPECT_EQ(res->body.find("portlyn_"), std::string::npos) << path;
    }
    for (const char* path : kPosts) {
      // One well-formed body serves every path, since it carries both id members.
      auto res = Http()->Post(path, *headers, R"({"id":"1","account_id":"1"})", "application/json");
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 401) << path;
    }
  }
  // The page itself carries no data; a path that does not exist is not found.
  auto page = Http()->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
  // Asked without a session, an unknown path is still 404 and not 401.
  EXPECT_EQ(Http()->Get("/api/unknown")->status, 404);
  // With a session every view answers.
  ASSERT_TRUE(ConsoleLogin());
  // Get() sends the cookie that ConsoleLogin() stored.
  for (const char* path : kGets) EXPECT_EQ(Get(path)->status, 200) << path;
}

TEST_F(ConsoleApiTest, SessionCookieIsHttpOnlyAndStrict) {
  // Posted directly because ConsoleLogin() keeps only the part of Set-Cookie before the first ';'
  // and so loses the attributes checked below.
  auto res = Http()->Post(
      "/api/login", R"({"name":"ops","password":")" + std::string(kOperatorPassword) + R"("})",
      "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);  // plain HTTP here
}

TEST_F(ConsoleApiTest, CrossSitePostIsRefused) {
  auto peer = LoggedIn("olga");
  Doc added = AddMapping(peer.get(), "TCP", std::to_string(FreePort()), "");
  ASSERT_TRUE(added);
  const std::string id = added->GetText("nnid");
  ASSERT_TRUE(ConsoleLogin());
  const std::string body = R"({"id":")" + id + R"(","disabled":"1"})";
  struct Case {
    const char* what;
    httplib::Headers headers;
    const char* content_type;
  };
  // Each case spoils one thing in a request that is otherwise complete, so a 403 can be traced to
  // that one thing.
  const Case cases[] = {
      {"no CSRF token", {{"X-CSRF-Token", ""}}, "application/json"},
      {"a wrong CSRF token",
       {{"X-CSRF-Token", "0123456789abcdef0123456789abcdef"}},
       "application/json"},
      {"another site's Origin", {{"Origin", "http://evil.example"}}, "application/json"},
      {"a cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, "application/json"},
      {"a form's body", {}, "application/x-www-form-urlencoded"},
  };
  for (const Case& c : cases) {
    httplib::Headers headers = SessionHeaders();
    headers.emplace("X-CSRF-Token", csrf_);
    for (const auto& [k, v] : c.headers) {
      // The header container allows several values for one key. Without the erase, the valid CSRF
      // token would be sent beside the spoiled one.
      headers.erase(k);
      headers.emplace(k, v);
    }
    auto res = Http()->Post("/api/mappings/disable", headers, body, c.content_type);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
  }
  // The stored state is read as well, because a 403 alone would not show that the mapping was left
  // untouched.
  EXPECT_FALSE(service_->storage()->admin().IsMappingDisabled(std::stoll(id)));
  // The page's own request goes through.
  auto res = Action("/api/mappings/disable", body,
                    {{"Origin", "http://127.0.0.1:" + std::to_string(ports_.admin)}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(service_->storage()->admin().IsMappingDisabled(std::stoll(id)));
}

TEST_F(ConsoleApiTest, WrongPasswordsAreRateLimited) {
  int status = 0;
  // The fixture sets login_failures_per_address to 3: attempts one to three get 403, and the
  // fourth gets 429 although its password is right.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(ConsoleLogin("wrong-password", &status));
    EXPECT_EQ(status, 403);
  }
  // Past the limit even the right password waits.
  EXPECT_FALSE(ConsoleLogin(kOperatorPassword, &status));
  EXPECT_EQ(status, 429);
  EXPECT_EQ(log_.Count({"too many wrong passwords"}), 1);
}

TEST_F(ConsoleApiTest, MetricsTokenReadsMetricsAndNothingElse) {
  // The request carries the token itself, while the fixture gave the storage only its SHA-256
  // hash.
  const httplib::Headers bearer{{"Authorization", "Bearer " + metrics_token_}};
  auto metrics = Http()->Get("/metrics", bearer);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("# TYPE portlyn_node_up gauge"), std::string::npos);
  for (const char* path : kGets) {
    // The string_view compares the text. Comparing two char pointers would compare addresses.
    if (std::string_view(path) == "/metrics") continue;
    EXPECT_EQ(Http()->Get(path, bearer)->status, 401) << path;
  }
  for (const char* path : kPosts) {
    EXPECT_EQ(Http()->Post(path, bearer, "{}", "application/json")->status, 401) << path;
  }
  EXPECT_EQ(Http()->Get("/metrics", {{"Authorization", "Bearer not-the-token"}})->status, 401);
}

TEST(ConsoleConfigTest, ListenAndCertificateSettings) {
  std::string error;
  auto config = ParseConfig("[admin]\nlisten =\n", &error);
  ASSERT_TRUE(config) << error;
  // An empty listen value parses without error and switches the console off.
  EXPECT_FALSE(config->admin.enabled);
  config = ParseConfig("[admin]\nlisten = 127.0.0.1:7600\ntraffic_flush = 5\n", &error);
  ASSERT_TRUE(config) << error;
  EXPECT_TRUE(config->admin.enabled);
  EXPECT_EQ(config->admin.listen.port, 7600);
  // The setting is in seconds and the field in milliseconds, so 5 becomes 5000.
  EXPECT_EQ(config->admin.traffic_flush_ms, 5000);
  // A certificate given on its own makes the whole parse fail and is not skipped.
  EXPECT_FALSE(ParseConfig("[admin]\ncertificate = cert.pem\n", &error));
  EXPECT_FALSE(ParseConfig("[admin]\nlisten = nowhere\n", &error));
  // The file "init" writes serves the console on loopback.
  config = ParseConfig(DefaultConfigText(), &error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->admin.listen.host, "127.0.0.1");
  EXPECT_EQ(config->admin.listen.port, 7500);
}

}  // namespace
}  // namespace portlyn::server::testing
