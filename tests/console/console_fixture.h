// A whole service with its operator's console on loopback: an operator account,
// the scrapers' token, an HTTP client of the console and the steps the console's
// tests share (log in, call the API, read a metric).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "common/json_doc.h"
#include "server/admin_store.h"
#include "server/config.h"
#include "server/password_hash.h"
#include "server/service_fixture.h"
#include "server/storage.h"
#include "server/text_util.h"

namespace portlyn::server::testing {

inline constexpr char kOperator[] = "ops";
inline constexpr char kOperatorPassword[] = "op-secret-1";

class ConsoleFixture : public ServiceFixture {
 protected:
  void Adjust(ServiceOptions* options) override {
    options->adjust_config = [](ServerConfig& config) {
      config.admin.traffic_flush_ms = 1000;
      config.admin.login_failures_per_address = 3;
    };
    options->command_poll_ms = 200;
  }

  void SetUp() override {
    ServiceFixture::SetUp();
    ASSERT_NE(ports_.admin, 0);
    AdminStore& admin = service_->storage()->admin();
    ASSERT_TRUE(admin.SetOperator(kOperator, HashPassword(kOperatorPassword, 1000)));
    metrics_token_ = SecureToken(40);
    ASSERT_TRUE(admin.SetMetricsTokenHash(Sha256Hex(metrics_token_)));
  }

  std::unique_ptr<httplib::Client> Http() {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", ports_.admin);
    client->set_connection_timeout(5);
    client->set_read_timeout(20);
    return client;
  }

  // Logs the operator in: the cookie and the CSRF token for the actions.
  bool ConsoleLogin(const std::string& password = kOperatorPassword, int* status = nullptr) {
    auto res = Http()->Post(
        "/api/login",
        R"({"name":")" + std::string(kOperator) + R"(","password":")" + password + R"("})",
        "application/json");
    if (status) *status = res ? res->status : 0;
    if (!res || res->status != 200) return false;
    const std::string set_cookie = res->get_header_value("Set-Cookie");
    cookie_header_ = set_cookie.substr(0, set_cookie.find(';'));
    common::JsonDoc doc;
    if (!doc.Parse(res->body)) return false;
    csrf_ = doc.GetText("csrf");
    return !csrf_.empty();
  }

  httplib::Headers SessionHeaders() const { return {{"Cookie", cookie_header_}}; }

  httplib::Result Get(const std::string& path) { return Http()->Get(path, SessionHeaders()); }

  // An action as the page sends it; extra headers are added (or replace).
  httplib::Result Action(const std::string& path, const std::string& body,
                         httplib::Headers extra = {}) {
    httplib::Headers headers = SessionHeaders();
    headers.emplace("X-CSRF-Token", csrf_);
    for (auto& [k, v] : extra) {
      headers.erase(k);
      headers.emplace(k, v);
    }
    return Http()->Post(path, headers, body, "application/json");
  }

  std::string Metrics() {
    auto res = Http()->Get("/metrics", {{"Authorization", "Bearer " + metrics_token_}});
    return res && res->status == 200 ? res->body : std::string();
  }

  // The value of one sample of the metrics text ("name{labels}"), or -1.
  static std::int64_t Sample(const std::string& text, const std::string& series) {
    const std::string head = series + " ";
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      if (at == 0 || text[at - 1] == '\n') return std::stoll(text.substr(at + head.size()));
    }
    return -1;
  }

  // Polls until the condition holds or the deadline passed.
  static bool WaitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  std::string metrics_token_;
  std::string cookie_header_;
  std::string csrf_;
};

}  // namespace portlyn::server::testing
