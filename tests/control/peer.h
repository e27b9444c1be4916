// Test support of the control channel: a scripted service end on loopback (a real
// pack listener, the real cipher and a key pair of the test's own), a front end that
// keeps every notice and panel text in one timeline with the channel's events, and a
// harness that runs a whole client against them in a temporary run directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/client.h"
#include "app/test_support.h"
#include "common/crypto.h"
#include "common/json_doc.h"
#include "common/net/tcp_agent.h"
#include "common/text_codec.h"
#include "control/control_channel.h"
#include "engine/lifecycle.h"
#include "mapping/mapping_list.h"
#include "tests/support/wait.h"

namespace portlyn::control::testing {

using app::testing::TempDir;
using app::testing::WaitFor;
using net::ConnId;

using portlyn::support::kDeadline;

// The service end: accepts the client's connections and keeps what each sends.
class Peer {
 public:
  Peer()
      : agent_(true, net::Options{.threads = 1},
               net::Handlers{[this](ConnId id) {
                               std::lock_guard lock(mutex_);
                               accepted_.push_back(id);
                               packs_[id];
                               cv_.notify_all();
                             },
                             [this](ConnId id, const std::uint8_t* data, std::size_t len) {
                               std::lock_guard lock(mutex_);
                               packs_[id].emplace_back(reinterpret_cast<const char*>(data), len);
                               cv_.notify_all();
                             },
                             [this](ConnId id, net::Op, int) {
                               std::lock_guard lock(mutex_);
                               closed_.insert(id);
                               cv_.notify_all();
                             }}) {
    agent_.Start();
    port_ = agent_.Listen("127.0.0.1", 0);
  }

  // The close events of the last connections still find the peer whole.
  ~Peer() { agent_.Stop(); }

  std::uint16_t port() const { return port_; }

  // The next connection the client made; 0 after the deadline.
  ConnId Accept() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kDeadline, [&] { return !accepted_.empty(); })) return 0;
    ConnId id = accepted_.front();
    accepted_.pop_front();
    return id;
  }

  // The next pack of a connection, as sent.
  std::optional<std::string> NextPack(ConnId id) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kDeadline, [&] { return !packs_[id].empty(); })) return std::nullopt;
    std::string pack = std::move(packs_[id].front());
    packs_[id].pop_front();
    return pack;
  }

  // The first pack of a connection; none when it closed before sending one.
  std::optional<std::string> FirstPack(ConnId id) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kDeadline, [&] { return !packs_[id].empty() || closed_.count(id) != 0; });
    if (packs_[id].empty()) return std::nullopt;
    std::string pack = std::move(packs_[id].front());
    packs_[id].pop_front();
    return pack;
  }

  bool Send(ConnId id, std::string_view bytes) { return agent_.Send(id, bytes); }
  void Drop(ConnId id) { agent_.Disconnect(id); }

 private:
  net::TcpAgent agent_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ConnId> accepted_;
  std::map<ConnId, std::deque<std::string>> packs_;
  std::set<ConnId> closed_;
};

// One connection seen from the service: its "auth" and the key it carried.
struct Session {
  Peer* peer = nullptr;
  ConnId id = 0;
  std::string auth_raw;  // the first pack exactly as sent
  std::string key;       // the ChannelKey opened from "ckey"
  std::string ckey;
  int heartbeats = 0;

  // The next pack that is not a heartbeat, decrypted and as UTF-8; empty when none
  // came or it did not decrypt.
  std::string NextRequest() {
    for (;;) {
      std::optional<std::string> pack = peer->NextPack(id);
      if (!pack) return std::string();
      if (*pack == kHeartbeatText) {
        ++heartbeats;
        continue;
      }
      std::string plain = common::TwoLayerCipher::Decrypt(*pack, key);
      return plain.empty() ? std::string() : common::GbkToUtf8(plain);
    }
  }
  // The next request of the type, skipping others (periodic syncs).
  std::string NextOfType(std::string_view type) {
    for (;;) {
      std::string text = NextRequest();
      if (text.empty()) return text;
      common::JsonDoc doc;
      if (doc.Parse(text) && doc.GetText("type") == type) return text;
    }
  }
  // A reply sealed with the ChannelKey, in GBK as the service sends it.
  void Reply(std::string_view json_utf8) {
    peer->Send(id, common::TwoLayerCipher::Encrypt(common::Utf8ToGbk(json_utf8), key));
  }
  void Plain(std::string_view json_utf8) { peer->Send(id, common::Utf8ToGbk(json_utf8)); }
};

// What the user would see, in order, together with the channel's events.
class TimelineFrontEnd : public app::FrontEnd {
 public:
  struct Notice {
    std::string text;
    int style = 0;
    std::string version_info;
  };
  struct Entry {
    enum class Kind { kPanel, kEvent } kind;
    std::string panel;  // the tip
    ChannelEvent event = ChannelEvent::kClosed;
  };

  void Attach(app::Client* client) { client_ = client; }

  void Changed(app::ViewId what) override {
    {
      std::lock_guard lock(mutex_);
      ++changes_[what];
    }
    if (what != app::ViewId::kStatusPanel || client_ == nullptr) return;
    std::string tip = client_->model().Get(&app::Views::panel).tip;
    std::lock_guard lock(mutex_);
    timeline_.push_back({Entry::Kind::kPanel, std::move(tip)});
  }
  void ShowNotice(std::uint32_t n, int style) override {
    app::Client::Notice notice = client_->TakeNotice(n);
    std::lock_guard lock(mutex_);
    notices_.push_back({notice.text, style, notice.version_info});
  }
  void Event(ChannelEvent event) {
    std::lock_guard lock(mutex_);
    timeline_.push_back({Entry::Kind::kEvent, std::string(), event});
  }
  void Inform(std::string_view) override {}
  // Every question is kept; the answer is the one set (no by default).
  bool Confirm(std::string_view question) override {
    std::lock_guard lock(mutex_);
    questions_.emplace_back(question);
    return confirm_answer_;
  }
  void AnswerQuestions(bool yes) {
    std::lock_guard lock(mutex_);
    confirm_answer_ = yes;
  }
  // How often a view was announced so far.
  int ChangesOf(app::ViewId what) const {
    std::lock_guard lock(mutex_);
    auto it = changes_.find(what);
    return it == changes_.end() ? 0 : it->second;
  }
  std::vector<std::string> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  void SetClipboard(std::string_view) override {}
  void OpenPath(std::string_view) override {}
  void BringToFront() override {}

  std::vector<Notice> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  bool HasNotice(std::string_view text) const {
    for (const Notice& n : notices()) {
      if (n.text == text) return true;
    }
    return false;
  }
  std::vector<Entry> timeline() const {
    std::lock_guard lock(mutex_);
    return timeline_;
  }

 private:
  app::Client* client_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
  std::vector<Entry> timeline_;
  std::vector<std::string> questions_;
  bool confirm_answer_ = false;
  std::map<app::ViewId, int> changes_;
};

// One mapping as the service lists it and echoes it in add and amend replies.
inline std::string MappingRecordText(const std::string& nnid, const std::string& name,
                                     const std::string& ip = "127.0.0.1",
                                     const std::string& port = "80") {
  common::JsonDoc d;
  d.SetText("nnid", nnid);
  d.SetText("nat_name", name);
  d.SetText("protocol", "TCP");
  d.SetText("n_ip", ip);
  d.SetText("n_port", port);
  d.SetText("w_port", "30000");
  d.SetText("server", "本地线路");
  d.SetText("domain", "");
  d.SetText("setting", "black_");
  return d.Serialise();
}

struct HarnessOptions {
  std::chrono::milliseconds loop_tick{50};
  std::chrono::milliseconds supervisor_tick{20};
  std::string server = {};                                                   // empty: the peer
  std::function<std::string(const std::string&, std::uint16_t)> probe = {};  // empty: ProbeLatency
  std::function<void(app::Settings&)> prepare_settings = {};
  // With the mapping list and the engine as well (AddMappingParts), with these options.
  std::optional<mapping::MappingListOptions> mapping_parts = std::nullopt;
  // The control key file the client is given; empty: a generated key in the run dir.
  std::string control_key_file = {};
};

// A whole client with its channel, aimed at a Peer; the probe reaches a listener of
// its own unless the options say otherwise.
class Harness {
 public:
  explicit Harness(HarnessOptions options = {}) {
    EXPECT_TRUE(common::GenerateRsaKeyPair(2048, &public_pem_, &private_pem_));
    const std::filesystem::path run_dir = dir_.path() / "run";
    std::filesystem::create_directories(run_dir);
    std::ofstream(run_dir / "control_test.pem", std::ios::binary) << public_pem_;
    if (options.prepare_settings) {
      app::Settings settings(run_dir, std::string(app::kDefaultSavedTextKey));
      options.prepare_settings(settings);
    }
    probe_target_.Start();
    const std::uint16_t probe_port = probe_target_.Listen("127.0.0.1", 0);

    app::ClientOptions client_options;
    client_options.run_dir = run_dir;
    client_options.autostart_dir = dir_.path() / "autostart";
    client_options.desktop_dir = dir_.path() / "desktop";
    client_options.executable = "/opt/portlyn/bin/portlyn-cli";
    client_options.service.server =
        options.server.empty() ? "127.0.0.1:" + std::to_string(peer_.port()) : options.server;
    client_options.service.control_key_file = options.control_key_file.empty()
                                                  ? (run_dir / "control_test.pem").string()
                                                  : options.control_key_file;
    client_options.service.probe = "127.0.0.1:" + std::to_string(probe_port);
    client_ = std::make_unique<app::Client>(std::move(client_options), front_end_);
    front_end_.Attach(client_.get());

    ControlOptions control;
    control.loop_tick = options.loop_tick;
    control.supervisor_tick = options.supervisor_tick;
    control.probe = options.probe;
    control.observer = [this](ChannelEvent e) { front_end_.Event(e); };
    if (options.mapping_parts) {
      parts_ = engine::AddMappingParts(*client_, control, *options.mapping_parts);
      channel_ = parts_.channel;
    } else {
      channel_ = static_cast<ControlChannel*>(
          client_->AddComponent(std::make_unique<ControlChannel>(*client_, control)));
    }
    EXPECT_EQ(client_->Start(), app::Client::StartResult::kRunning);
  }

  app::Client& client() { return *client_; }
  ControlChannel& channel() { return *channel_; }
  // Only with HarnessOptions::mapping_parts.
  const engine::MappingParts& parts() const { return parts_; }
  Peer& peer() { return peer_; }
  TimelineFrontEnd& front_end() { return front_end_; }
  const std::string& private_pem() const { return private_pem_; }
  const std::string& public_pem() const { return public_pem_; }

  // The next connection up to its "auth", whose "ckey" is opened with the private key.
  // A connection the client gave up before its handshake (the supervisor restarts one
  // that is slow to connect) is passed over.
  Session Accept() {
    Session s;
    s.peer = &peer_;
    for (;;) {
      s.id = peer_.Accept();
      if (s.id == 0) return s;
      std::optional<std::string> auth = peer_.FirstPack(s.id);
      if (!auth) continue;
      s.auth_raw = std::move(*auth);
      break;
    }
    common::JsonDoc auth;
    if (auth.ParseWire(s.auth_raw)) {
      s.ckey = auth.GetText("ckey");
      s.key = common::OpenWithPrivateKey(s.ckey, private_pem_);
    }
    return s;
  }

  // Accept, accept the handshake, answer the client information: the channel is ready.
  // The client information request lands in *client_info.
  Session Connect(std::string* client_info = nullptr) {
    Session s = Accept();
    s.Reply(R"({"type":"back auth","msg":"ok"})");
    std::string info = s.NextOfType("client_info");
    if (client_info != nullptr) *client_info = info;
    s.Reply(R"({"type":"back client_info"})");
    EXPECT_TRUE(WaitFor([&] { return channel_->channel_ready(); }));
    return s;
  }

  // A login through the login page, answered with success; returns the first sync.
  std::string LogIn(Session& s, std::string_view token = "T0K3N") {
    client_->SetLoginFields("acc", "pw");
    EXPECT_EQ(channel_->Login(), ControlChannel::ActionResult::kSent);
    EXPECT_FALSE(s.NextOfType("login").empty());
    s.Reply(R"({"type":"back login","msg":"登录成功","token":")" + std::string(token) +
            R"(","name":"用户甲","login_time":"1700000000","speed":"5","buffer":"10",)"
            R"("maxcon":"100","maxspeed":"20","maxnat":"8"})");
    std::string sync = s.NextOfType("get_all_info");
    EXPECT_TRUE(channel_->LoggedIn());
    return sync;
  }

 private:
  TempDir dir_;
  std::string public_pem_;
  std::string private_pem_;
  TimelineFrontEnd front_end_;  // outlives the client
  Peer peer_;
  net::TcpAgent probe_target_{false, net::Options{.threads = 1}, net::Handlers{}};
  std::unique_ptr<app::Client> client_;
  ControlChannel* channel_ = nullptr;
  engine::MappingParts parts_;
};

}  // namespace portlyn::control::testing
