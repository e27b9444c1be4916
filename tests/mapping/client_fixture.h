// A whole client whose control channel is aimed at a closed loopback port, with
// the mapping list as its one other component: replies of the service are handed
// to the list's hooks by the test itself. The front end records notices, message
// boxes and changes. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/test_support.h"
#include "common/net/tcp_agent.h"
#include "control/control_channel.h"
#include "mapping/mapping_list.h"

namespace portlyn::mapping::testing {

// Builds a client that has no service to talk to and records what it tells the user. ClosedPort
// gets an unused loopback port by listening on port 0 and stopping the agent again, so that
// nothing listens there. StartClient points the client at that port, attaches the Recorder, adds
// the control channel and the list, and starts the client; until it has run, the fixture's
// pointers are null.
inline std::uint16_t ClosedPort() {
  net::TcpAgent agent(false, net::Options{.threads = 1}, net::Handlers{});
  agent.Start();
  std::uint16_t port = agent.Listen("127.0.0.1", 0);
  agent.Stop();
  return port;
}

class Recorder : public app::NullFrontEnd {
 public:
  void Attach(app::Client* client) { client_ = client; }
  // Called on the changing thread for every change, before it is recorded.
  void OnChange(std::function<void(app::ViewId)> watch) {
    std::lock_guard lock(mutex_);
    watch_ = std::move(watch);
  }
  void Changed(app::ViewId what) override {
    // The watcher is copied under the lock and called without it, so it may itself use the
    // recorder; the mutex is not recursive and would deadlock.
    std::function<void(app::ViewId)> watch;
    {
      std::lock_guard lock(mutex_);
      watch = watch_;
    }
    if (watch) watch(what);
    std::lock_guard lock(mutex_);
    changes_.push_back(what);
  }
  void ShowNotice(std::uint32_t n, int) override {
    // Taken before the lock, so the client is not called with the mutex held. Without a client the
    // text is empty, but the notice is still recorded.
    std::string text = client_ != nullptr ? client_->TakeNotice(n).text : std::string();
    std::lock_guard lock(mutex_);
    notices_.push_back(std::move(text));
  }
  void Inform(std::string_view text) override {
    std::lock_guard lock(mutex_);
    informed_.emplace_back(text);
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<std::string> informed() const {
    std::lock_guard lock(mutex_);
    return informed_;
  }
  int ChangesOf(app::ViewId view) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(changes_.begin(), changes_.end(), view));
  }

 private:
  app::Client* client_ = nullptr;
  mutable std::mutex mutex_;
  std::function<void(app::ViewId)> watch_;
  std::vector<app::ViewId> changes_;
  std::vector<std::string> notices_;
  std::vector<std::string> informed_;
};

class ClientFixture : public ::testing::Test {
 protected:
  void StartClient(MappingListOptions list_options = {}) {
    app::ClientOptions options;
    options.run_dir = dir_.path() / "run";
    options.autostart_dir = dir_.path() / "autostart";
    options.desktop_dir = dir_.path() / "desktop";
    options.service.server = "127.0.0.1:" + std::to_string(ClosedPort());
    options.service.probe = "127.0.0.1:1";
    client_ = std::make_unique<app::Client>(std::move(options), front_end_);
    front_end_.Attach(client_.get());
    control::ControlOptions control;
    control.probe = [](const std::string&, std::uint16_t) { return std::string("1"); };
    // The client owns its components, so the raw pointers kept here are good only while client_
    // lives. The channel comes first because the list is built with a reference to it.
    channel_ = static_cast<control::ControlChannel*>(client_->AddComponent(
        std::make_unique<control::ControlChannel>(*client_, std::move(control))));
    list_ = static_cast<MappingList*>(client_->AddComponent(
        std::make_unique<MappingList>(*client_, *channel_, std::move(list_options))));
    // A failed ASSERT leaves only this function; the SetUp that called it runs on.
    ASSERT_EQ(client_->Start(), app::Client::StartResult::kRunning);
  }

  // Members are destroyed in reverse order, so the client goes while its front end and its
  // directories still exist.
  app::testing::TempDir dir_;
  Recorder front_end_;
  std::unique_ptr<app::Client> client_;
  control::ControlChannel* channel_ = nullptr;
  MappingList* list_ = nullptr;
};

}  // namespace portlyn::mapping::testing
