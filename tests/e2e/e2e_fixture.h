// A whole client (control channel, mapping list, engine) against the real
// reference service in-process, both on loopback in directories of the test's
// own: the service on ephemeral ports with an account, the client with a short
// reconnect interval and a front end that records every message it is given.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/test_support.h"
#include "control/control_channel.h"
#include "core/core_actions.h"
#include "engine/lifecycle.h"
#include "mapping/mapping_list.h"
#include "mapping/run_state.h"
#include "server/config.h"
#include "server/data_dir.h"
#include "server/service.h"
#include "server/storage.h"
#include "server/test_peer.h"

namespace portlyn::e2e {

using app::testing::TempDir;
using app::testing::WaitFor;

// Records what the user would see; notices are taken from the store at once.
class RecordingFrontEnd : public app::NullFrontEnd {
 public:
  void Attach(app::Client* client) { client_ = client; }
  void ShowNotice(std::uint32_t n, int) override {
    std::string text = client_ != nullptr ? client_->TakeNotice(n).text : std::string();
    std::lock_guard lock(mutex_);
    notices_.push_back(std::move(text));
  }
  void Inform(std::string_view text) override {
    std::lock_guard lock(mutex_);
    informed_.emplace_back(text);
  }
  bool Confirm(std::string_view) override { return true; }
  void SetClipboard(std::string_view text) override {
    std::lock_guard lock(mutex_);
    clipboard_ = text;
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  bool Noticed(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& n : notices_) {
      if (n == text) return true;
    }
    return false;
  }
  std::vector<std::string> informed() const {
    std::lock_guard lock(mutex_);
    return informed_;
  }
  std::string clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }

 private:
  app::Client* client_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
  std::vector<std::string> informed_;
  std::string clipboard_;
};

class EndToEndTest : public ::testing::Test {
 protected:
  static constexpr int kReconnectInterval = 2;

  void SetUp() override {
    data_dir_ = (dir_.path() / "service").string();
    std::string error;
    ASSERT_TRUE(server::InitDataDir(data_dir_, 2048, &error)) << error;
    ASSERT_TRUE(server::AddUser(data_dir_, "alice", "secret1", "", "default", 1000, &error))
        << error;
    if (!round_constant_.empty()) {
      // Another operator's service: the cipher's round constant of its own.
      const std::string path = server::DataPath(data_dir_, server::kConfigFileName);
      std::string text = app::testing::ReadFile(path);
      const std::string line = "round_constant = 0x7F4A7C15";
      ASSERT_NE(text.find(line), std::string::npos);
      text.replace(text.find(line), line.size(), "round_constant = " + round_constant_);
      app::testing::WriteFile(path, text);
    }
    AdjustService();
    StartService();
    account_id_ = service_->storage()->FindAccountByName("alice")->id;
  }

  // The service on the data directory, on new ephemeral ports.
  void StartService() {
    server::ServiceOptions options;
    options.data_dir = data_dir_;
    options.ephemeral_ports = true;
    options.log_sink = [this](std::string_view line) { service_log_.Add(line); };
    options.password_iterations = 1000;
    options.command_poll_ms = 100;
    service_ = std::make_unique<server::Service>(options);
    std::string error;
    auto ports = service_->Start(&error);
    ASSERT_TRUE(ports) << error;
    ports_ = *ports;
  }

  // Ends the client and the service in order and starts the service again.
  void RestartService() {
    actions_.reset();
    client_.reset();
    service_->Stop();
    service_.reset();
    StartService();
  }

  void TearDown() override {
    actions_.reset();
    client_.reset();  // before the service, so that its links close in order
    if (service_) service_->Stop();
  }

  // Hook for a test to change the service's data directory before it starts.
  virtual void AdjustService() {}

  // A client's options for a run directory of the test's own (created), pointed
  // at the in-process service.
  app::ClientOptions ClientOptionsAt(const std::string& folder) {
    app::ClientOptions options;
    options.run_dir = dir_.path() / folder;
    options.autostart_dir = dir_.path() / "autostart";
    options.desktop_dir = dir_.path() / "desktop";
    options.service.server = "127.0.0.1:" + std::to_string(ports_.control);
    options.service.control_key_file = server::DataPath(data_dir_, server::kControlPublicKeyFile);
    options.service.node_key_file = server::DataPath(data_dir_, server::kNodePublicKeyFile);
    options.service.probe = "127.0.0.1:1";
    options.service.round_constant = round_constant_;
    std::filesystem::create_directories(options.run_dir);
    return options;
  }

  // The client, not yet logged in.
  void StartClient(mapping::MappingListOptions list_options = {},
                   engine::LifecycleOptions lifecycle_options = {}) {
    app::ClientOptions options = ClientOptionsAt("client");
    client_ = std::make_unique<app::Client>(std::move(options), front_end_);
    front_end_.Attach(client_.get());
    client_->settings().StoreNumber(app::kKeyReconnectInterval, reconnect_interval_);
    control::ControlOptions control;
    control.probe = [](const std::string&, std::uint16_t) { return std::string("1"); };
    parts_ = engine::AddMappingParts(*client_, std::move(control), std::move(list_options),
                                     lifecycle_options);
    actions_ = std::make_unique<core::CoreActions>(*client_, parts_);
    ASSERT_EQ(client_->Start(), app::Client::StartResult::kRunning);
  }

  void Login() {
    ASSERT_TRUE(WaitFor([&] { return parts_.channel->channel_ready(); }));
    client_->SetLoginFields("alice", "secret1");
    ASSERT_EQ(parts_.channel->Login(), control::ControlChannel::ActionResult::kSent);
    ASSERT_TRUE(WaitFor([&] { return Page() == app::Page::kMain; }));
  }

  void StartAndLogin() {
    StartClient();
    Login();
  }

  // A mapping stored at the service; its id.
  std::string AddServerMapping(const std::string& name, const std::string& protocol,
                               const std::string& setting, int local_port = 9) {
    server::Mapping m;
    m.account_id = account_id_;
    m.nat_name = name;
    m.protocol = protocol;
    m.n_ip = "127.0.0.1";
    m.n_port = local_port;
    m.w_port = server::testing::FreePort(protocol == "UDP" ? SOCK_DGRAM : SOCK_STREAM);
    m.server = "本地线路";
    m.setting = setting;
    EXPECT_TRUE(service_->storage()->AddMapping(&m));
    return std::to_string(m.id);
  }

  void Command(const std::string& nnid, const std::string& command) {
    std::int64_t id = 0;
    ASSERT_TRUE(service_->storage()->AddOperatorCommand(common::TextToInt(nnid), command,
                                                        std::time(nullptr), &id));
  }

  void SetMaxNat(int maxnat) {
    std::string error;
    ASSERT_TRUE(server::SetPlan(data_dir_, "default", {"maxnat=" + std::to_string(maxnat)}, &error))
        << error;
  }

  app::Page Page() {
    return client_->model().Read([](const app::Views& v) { return v.main.page; });
  }
  std::string State(std::string_view family, std::string_view nnid) {
    return client_->store().Get(mapping::StateKey(family, nnid));
  }
  std::string Info(std::string_view nnid) { return State(mapping::kNatInfo, nnid); }
  std::string Status(std::string_view nnid) { return State(mapping::kNatStatus, nnid); }
  int Row(std::string_view nnid) { return parts_.list->table().FindRow(nnid); }
  std::string Address(std::string_view nnid) {
    auto row = parts_.list->table().Row(Row(nnid));
    return row ? "127.0.0.1:" + row->w_port : std::string();
  }
  bool Running(std::string_view nnid) {
    return Status(nnid) == "已启动" && Info(nnid) == Address(nnid);
  }
  bool Idle(std::string_view nnid) { return Status(nnid) == "待启动" && Info(nnid) == "待启动"; }

  // Polls every few milliseconds, keeping each distinct info the mapping shows,
  // until done holds; false after the deadline.
  bool Watch(std::string_view nnid, const std::function<bool()>& done,
             std::vector<std::string>* seen) {
    return WaitFor([&] {
      const std::string info = Info(nnid);
      if (seen->empty() || seen->back() != info) seen->push_back(info);
      return done();
    });
  }

  TempDir dir_;
  // The cipher's round constant of service and client; empty: the default.
  std::string round_constant_;
  std::string data_dir_;
  server::testing::LogCollector service_log_;
  std::unique_ptr<server::Service> service_;
  server::ServicePorts ports_;
  std::int64_t account_id_ = 0;
  RecordingFrontEnd front_end_;
  std::unique_ptr<app::Client> client_;
  int reconnect_interval_ = kReconnectInterval;  // read when the client starts
  engine::MappingParts parts_;
  // What a front end calls: the client's actions.
  std::unique_ptr<core::CoreActions> actions_;
};

}  // namespace portlyn::e2e
