// A relay node whose every answer the test writes: it takes the client's node links
// (the plain "auth" opened with the node's private key, every later pack sealed
// with the link's key and the service's round constant) and its visitor links (the
// sealed "wid" first, then payload packs), on loopback with the real framing and
// cipher. A fixture runs the real control server and a whole client against it:
// the service hands out this node's address for its line.
// Test thread, except where a method says otherwise.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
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

#include "app/log_writer.h"
#include "common/crypto.h"
#include "common/json_doc.h"
#include "common/net/tcp_agent.h"
#include "common/text_codec.h"
#include "e2e/e2e_fixture.h"
#include "engine/engine.h"
#include "engine/lifecycle.h"
#include "engine/transforms.h"
#include "tests/support/wait.h"

namespace portlyn::hostile {

using app::testing::WaitFor;
using net::ConnId;

using portlyn::support::kDeadline;

// Entries of a /proc/self folder: open descriptors ("fd") or threads ("task").
inline int CountEntries(const char* folder) {
  DIR* d = ::opendir(folder);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // the one opendir holds
}
inline int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
inline int Threads() { return CountEntries("/proc/self/task"); }

// A local TCP service that echoes every byte; counts the connections it took.
class EchoService {
 public:
  EchoService() : agent_(false, net::Options{.threads = 1}, Handlers()) {
    agent_.Start();
    port_ = agent_.Listen("127.0.0.1", 0);
  }
  ~EchoService() { agent_.Stop(); }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  net::Handlers Handlers() {
    net::Handlers h;
    h.on_connected = [this](ConnId) { ++accepted_; };
    h.on_receive = [this](ConnId id, const std::uint8_t* d, std::size_t n) {
      agent_.Send(id, d, n);
    };
    return h;
  }
  std::atomic<int> accepted_{0};
  net::TcpAgent agent_;
  std::uint16_t port_ = 0;
};

// Lines of the log files of a source (a mapping's name) in a log folder that
// contain text, each with the repeats its summary line counts.
inline int LogLinesIn(const std::filesystem::path& log_dir, const std::string& name,
                      std::string_view text) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(log_dir, ec)) {
    if (e.path().filename().string().rfind("【" + name + "】", 0) != 0) continue;
    std::ifstream in(e.path());
    bool matched = false;  // the line before matched
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find(app::kRepeatPrefix);
      if (matched && at != std::string::npos) {
        n += std::atoi(line.c_str() + at + app::kRepeatPrefix.size());
        continue;
      }
      matched = line.find(text) != std::string::npos;
      if (matched) ++n;
    }
  }
  return n;
}

inline std::size_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class ScriptedNode {
 public:
  explicit ScriptedNode(std::string private_pem)
      : private_pem_(std::move(private_pem)),
        links_(true, net::Options{.threads = 2}, LinkHandlers()),
        data_(true, net::Options{.threads = 2}, DataHandlers()) {
    links_.Start();
    data_.Start();
    link_port_ = links_.Listen("127.0.0.1", 0);
    data_port_ = data_.Listen("127.0.0.1", 0);
  }
  ~ScriptedNode() {
    links_.Stop();
    data_.Stop();
  }

  std::uint16_t link_port() const { return link_port_; }
  std::uint16_t data_port() const { return data_port_; }
  net::TcpAgent& data_agent() { return data_; }

  // The next node link whose "auth" opened; 0 after the deadline.
  ConnId AcceptLink() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kDeadline, [&] { return !new_links_.empty(); })) return 0;
    ConnId id = new_links_.front();
    new_links_.pop_front();
    return id;
  }
  // The next message of the type the client sent on a link (heartbeats and others
  // skipped), as UTF-8 JSON; empty after the deadline.
  std::string NextOfType(ConnId link, std::string_view type) {
    std::unique_lock lock(mutex_);
    std::string found;
    cv_.wait_for(lock, kDeadline, [&] {
      auto& q = messages_[link];
      while (!q.empty()) {
        std::string text = std::move(q.front());
        q.pop_front();
        common::JsonDoc doc;
        if (doc.Parse(text) && doc.GetText("type") == type) {
          found = std::move(text);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Sends one message (UTF-8 JSON) sealed with the link's key.
  bool Send(ConnId link, std::string_view json) {
    std::string key;
    {
      std::lock_guard lock(mutex_);
      key = keys_[link];
    }
    return !key.empty() &&
           links_.Send(link, common::TwoLayerCipher::Encrypt(common::Utf8ToGbk(json), key));
  }
  bool LinkClosed(ConnId link) {
    std::lock_guard lock(mutex_);
    return closed_links_.count(link) != 0;
  }
  void DropLink(ConnId link) { links_.Disconnect(link); }

  // Visitor links: by the "wid" they presented.
  ConnId VisitorOf(const std::string& wid) {
    std::lock_guard lock(mutex_);
    auto it = visitors_.find(wid);
    return it == visitors_.end() ? 0 : it->second;
  }
  std::size_t IdentifiedVisitors() {
    std::lock_guard lock(mutex_);
    return visitors_.size();
  }
  std::size_t OpenVisitors() { return data_.ConnectionCount(); }
  std::string Received(ConnId visitor) {
    std::lock_guard lock(mutex_);
    return received_[visitor];
  }
  std::size_t ReceivedSize(ConnId visitor) {
    std::lock_guard lock(mutex_);
    return received_[visitor].size();
  }
  bool VisitorClosed(ConnId visitor) {
    std::lock_guard lock(mutex_);
    return closed_visitors_.count(visitor) != 0;
  }
  void DropAllVisitors() {
    for (ConnId id : data_.AllConnectionIds()) data_.Disconnect(id);
  }

 private:
  net::Handlers LinkHandlers() {
    net::Handlers h;
    h.on_receive = [this](ConnId id, const std::uint8_t* d, std::size_t n) {
      std::string pack(reinterpret_cast<const char*>(d), n);
      std::lock_guard lock(mutex_);
      std::string& key = keys_[id];
      if (key.empty()) {
        common::JsonDoc auth;
        if (auth.ParseWire(pack) && auth.GetText("type") == "auth") {
          key = common::OpenWithPrivateKey(auth.GetText("ckey"), private_pem_);
          if (!key.empty()) new_links_.push_back(id);
        }
      } else {
        std::string plain = common::TwoLayerCipher::Decrypt(pack, key);
        if (!plain.empty()) messages_[id].push_back(common::GbkToUtf8(plain));
      }
      cv_.notify_all();
    };
    h.on_close = [this](ConnId id, net::Op, int) {
      std::lock_guard lock(mutex_);
      closed_links_.insert(id);
      cv_.notify_all();
    };
    return h;
  }
  net::Handlers DataHandlers() {
    net::Handlers h;
    h.on_receive = [this](ConnId id, const std::uint8_t* d, std::size_t n) {
      std::string pack(reinterpret_cast<const char*>(d), n);
      std::lock_guard lock(mutex_);
      if (identified_.insert(id).second) {
        std::string wid = common::OpenWithPrivateKey(pack, private_pem_);
        if (!wid.empty()) visitors_[wid] = id;
      } else {
        received_[id] += pack;
      }
    };
    h.on_close = [this](ConnId id, net::Op, int) {
      std::lock_guard lock(mutex_);
      closed_visitors_.insert(id);
    };
    return h;
  }

  const std::string private_pem_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<ConnId, std::string> keys_;
  std::deque<ConnId> new_links_;
  std::map<ConnId, std::deque<std::string>> messages_;
  std::set<ConnId> closed_links_;
  std::set<ConnId> identified_;
  std::map<std::string, ConnId> visitors_;
  std::map<ConnId, std::string> received_;
  std::set<ConnId> closed_visitors_;
  net::TcpAgent links_;
  net::TcpAgent data_;
  std::uint16_t link_port_ = 0;
  std::uint16_t data_port_ = 0;
};

// What the scripted node answers to a start request.
struct StartReply {
  std::string token;
  std::string protocol = "TCP";
  std::string name;
  std::string nnid;
  std::uint16_t local_port = 9;
  std::string compress = "0";
  std::string encrypt;
  std::string fm = "1";
  std::string speed = "100", buffer = "0", buffer_num = "0", jd_buffer = "0";
  std::string jd_con = "0";
  std::string thread = "2";
};

// The real control server and a whole client, with the scripted node as the one
// node of the service's lines.
class HostileNodeTest : public e2e::EndToEndTest {
 protected:
  void AdjustService() override {
    std::string pem =
        app::testing::ReadFile(server::DataPath(data_dir_, server::kNodePrivateKeyFile));
    node_ = std::make_unique<ScriptedNode>(std::move(pem));
    const std::string path = server::DataPath(data_dir_, server::kConfigFileName);
    std::string text = app::testing::ReadFile(path);
    const std::string section = "[node.local]\n";
    ASSERT_NE(text.find(section), std::string::npos);
    text.insert(text.find(section) + section.size(),
                "link_public_port = " + std::to_string(node_->link_port()) + "\n");
    app::testing::WriteFile(path, text);
  }

  void TearDown() override {
    e2e::EndToEndTest::TearDown();
    node_.reset();
  }

  // The client with engine options of the test's own, logged in.
  void StartWith(engine::LifecycleOptions lifecycle) {
    StartClient({}, lifecycle);
    if (HasFatalFailure()) return;
    client_->SetSwitch(app::SettingSwitch::kAutoMapAfterLogin, false);
    // Repeats are summarised soon, so that counting tests need not wait long.
    client_->log().SetRepeatInterval(std::chrono::milliseconds(500));
    Login();
  }

  // Starts the mapping by hand and plays the node up to the client's start
  // request; the node link.
  ConnId LinkUp(const std::string& nnid) {
    parts_.engine->StartMapping(nnid, "", false, false);
    const ConnId link = node_->AcceptLink();
    EXPECT_NE(link, 0u);
    if (link == 0) return 0;
    node_->Send(link, R"({"type":"back auth"})");
    EXPECT_FALSE(node_->NextOfType(link, "start_nat").empty());
    return link;
  }

  // The start reply; the service learns the token first, so that the client's
  // start report is answered "ok".
  std::string ReplyText(StartReply r, const std::string& nnid) {
    server::InstanceRow row;
    row.token = r.token;
    row.mapping_id = common::TextToInt(nnid);
    row.account_id = account_id_;
    row.node_id = "local";
    row.line = "本地线路";
    row.protocol = r.protocol;
    row.started = std::time(nullptr);
    EXPECT_TRUE(service_->storage()->AddInstance(row));
    common::JsonDoc d;
    d.SetText("type", "back start_nat");
    d.SetText("msg", "ok");
    d.SetText("protocol", r.protocol);
    d.SetText("token", r.token);
    d.SetText("nat_name", r.name);
    d.SetText("ip", "127.0.0.1");
    d.SetText("port", std::to_string(node_->data_port()));
    d.SetText("wport", "1");
    d.SetText("jd_port", "1");
    d.SetText("jd_con", r.jd_con);
    d.SetText("thread", r.thread);
    d.SetText("compress", r.compress);
    d.SetText("encrypt", r.encrypt);
    d.SetText("n_ip", "127.0.0.1");
    d.SetText("n_port", std::to_string(r.local_port));
    d.SetText("speed", r.speed);
    d.SetText("buffer", r.buffer);
    d.SetText("buffer_num", r.buffer_num);
    d.SetText("jd_buffer", r.jd_buffer);
    d.SetText("maxcon", "10 / 10 / 10");
    d.SetText("nnid", nnid);
    d.SetText("fm", r.fm);
    return d.Serialise();
  }

  // Sends the start reply and waits until the client runs the instance.
  bool StartInstance(ConnId link, const StartReply& r, const std::string& nnid) {
    node_->Send(link, ReplyText(r, nnid));
    return WaitFor([&] { return Engine().HasInstance(r.token); });
  }

  // Starts the mapping by hand and answers its start request with a reply of the
  // token and name relaying to local_port; the node link, 0 when it did not start.
  ConnId RunMapping(const std::string& nnid, const std::string& token, const std::string& name,
                    std::uint16_t local_port) {
    const ConnId link = LinkUp(nnid);
    if (link == 0) return 0;
    StartReply r;
    r.token = token;
    r.name = name;
    r.local_port = local_port;
    return StartInstance(link, r, nnid) ? link : 0;
  }

  // A visitor announcement of the token on a link.
  void Announce(ConnId link, const std::string& token, const std::string& wid,
                const std::string& type = "WSjoin_TCP", const std::string& status = "") {
    common::JsonDoc d;
    d.SetText("type", type);
    d.SetText("token", token);
    d.SetText("ip", "203.0.113.9");
    d.SetText("port", "40000");
    d.SetText("location", "测试");
    d.SetText("time", "2026-01-01 00:00:00");
    d.SetText("wsocket", "1");
    d.SetText("wid", wid);
    d.SetText("status", status);
    d.SetText("jd_buffer", "0");
    node_->Send(link, d.Serialise());
  }

  // A visitor of the token announced on the link reaches the local service through
  // the client and has its bytes echoed back.
  void ExpectServed(ConnId link, const std::string& token, const std::string& wid) {
    Announce(link, token, wid);
    ASSERT_TRUE(WaitFor([&] { return node_->VisitorOf(wid) != 0; })) << wid;
    const ConnId visitor = node_->VisitorOf(wid);
    ASSERT_TRUE(node_->data_agent().Send(visitor, std::string_view("ping")));
    EXPECT_TRUE(WaitFor([&] { return node_->Received(visitor) == "ping"; })) << wid;
  }

  // Lines of the mapping's log files that contain text.
  int LogLinesWith(const std::string& name, std::string_view text) {
    return LogLinesIn(client_->log().log_dir(), name, text);
  }

  engine::Engine& Engine() { return *parts_.engine->engine(); }

  std::unique_ptr<ScriptedNode> node_;
};

}  // namespace portlyn::hostile
