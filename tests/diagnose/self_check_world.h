// The client with the network check and the version check against the real
// reference service on loopback: the service of the end-to-end tests, a front end
// that records notices, questions and message boxes and answers the questions as
// the test says, and a client started with the test's check options.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "engine/lifecycle.h"
#include "mapping/client_fixture.h"
#include "tests/support/local_tcp_service.h"

namespace portlyn::diagnose {

using app::testing::WaitFor;
using support::LocalTcpService;

using mapping::testing::ClosedPort;

class RecordingFrontEnd : public app::NullFrontEnd {
 public:
  struct Shown {
    std::string text;
    int style = 0;
    std::string version_info;
  };
  void Attach(app::Client* client) { client_ = client; }
  // The button a notice with two buttons is closed with; notices stay open unless set.
  void CloseNoticesWith(bool first_button) {
    std::lock_guard lock(mutex_);
    close_with_ = first_button ? 1 : 0;
  }
  void AnswerQuestions(bool ok) {
    std::lock_guard lock(mutex_);
    answer_ = ok;
  }
  void ShowNotice(std::uint32_t n, int style) override {
    app::Client::Notice notice = client_->TakeNotice(n);
    int close_with = -1;
    {
      std::lock_guard lock(mutex_);
      shown_.push_back({notice.text, style, notice.version_info});
      close_with = close_with_;
    }
    if (close_with >= 0) client_->CloseNotice(style, notice.version_info, close_with == 1);
  }
  void Inform(std::string_view text) override {
    std::lock_guard lock(mutex_);
    informed_.emplace_back(text);
  }
  bool Confirm(std::string_view text) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(text);
    return answer_;
  }
  void SetClipboard(std::string_view text) override {
    std::lock_guard lock(mutex_);
    clipboard_ = text;
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const Shown& s : shown_) texts.push_back(s.text);
    return texts;
  }
  std::vector<std::string> informed() const {
    std::lock_guard lock(mutex_);
    return informed_;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::string clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }

 private:
  app::Client* client_ = nullptr;
  mutable std::mutex mutex_;
  int close_with_ = -1;
  bool answer_ = true;
  std::vector<Shown> shown_;
  std::vector<std::string> informed_;
  std::vector<std::string> asked_;
  std::string clipboard_;
};

class SelfCheckWorld : public e2e::EndToEndTest {
 protected:
  void StartChecked(engine::SelfCheckOptions options = {}) {
    app::ClientOptions o = ClientOptionsAt("client");
    client_ = std::make_unique<app::Client>(std::move(o), recorder_);
    recorder_.Attach(client_.get());
    client_->settings().StoreNumber(app::kKeyReconnectInterval, kReconnectInterval);
    // The public site of the check is this machine: the service's control port.
    client_->settings().file().Write(app::kSectionService, app::kKeyDiagnoseSite,
                                     "127.0.0.1:" + std::to_string(ports_.control));
    control::ControlOptions control;
    control.probe = [](const std::string&, std::uint16_t) { return std::string("1"); };
    parts_ = engine::AddMappingParts(*client_, std::move(control), {}, {}, std::move(options));
    ASSERT_EQ(client_->Start(), app::Client::StartResult::kRunning);
  }
  void StartAndLogin(engine::SelfCheckOptions options = {}) {
    StartChecked(std::move(options));
    Login();
  }
  void SetVersion(const server::VersionInfo& info) {
    ASSERT_TRUE(service_->storage()->SetVersionInfo(info));
  }

  RecordingFrontEnd recorder_;
};

}  // namespace portlyn::diagnose
