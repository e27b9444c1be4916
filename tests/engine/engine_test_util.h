// Test parts for the engine: a fake node data endpoint that checks each visitor's
// sealed identification, local TCP and UDP services, a log capture and a harness
// that starts engine instances against them. Loopback only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/json_doc.h"
#include "common/keyed_store.h"
#include "common/net/tcp_agent.h"
#include "engine/engine.h"
#include "engine/engine_texts.h"
#include "engine/transforms.h"
#include "tests/net/net_test_util.h"
#include "tests/support/local_tcp_service.h"
#include "tests/support/local_udp_service.h"
#include "tests/support/test_bytes.h"
#include "tests/support/wait.h"

namespace portlyn::engine::test {

using support::Checksum;
using support::kDeadline;
using support::LocalTcpService;
using support::LocalUdpService;
using support::TestBytes;
using support::WaitUntil;

// Runs an engine on loopback and lets a test look at both of its ends. A Harness hands the engine
// its store, log sink and public key; Start feeds it a reply naming the fake node's port, and Join
// announces a visitor and waits until a link opens with that visitor's sealed wid. Callbacks fill
// the link table and the log list under a mutex each, while tests poll copies of them. An instance
// has to be started before its visitors are announced, and the node needs the same transforms as
// the instance.
struct KeyPair {
  std::string public_pem, private_pem;
  // The function-local static makes the pair once per process, and the language guards that
  // against concurrent first calls. The engine seals with the public half and the node opens with
  // the private one, so both must come from here.
  static const KeyPair& Get() {
    static const KeyPair pair = [] {
      KeyPair p;
      common::GenerateRsaKeyPair(2048, &p.public_pem, &p.private_pem);
      return p;
    }();
    return pair;
  }
};

// The node's data endpoint: accepts VisitorLinks; the first pack of each must be
// the sealed "wid"; later packs are the visitor's payload (decoded with the
// instance's transforms into `data`).
class FakeNode {
 public:
  // Both flags are false until the first pack, which sets exactly one of them. Whatever follows
  // counts as payload, even after a bad identification.
  struct Link {
    bool identified = false;
    bool bad_identification = false;
    std::string wid;
    std::vector<std::string> packs;  // raw payload packs
    std::string data;                // decoded payload
    // Arrival time with the total decoded size so far, not the pack's own: packs of 100 and then
    // 50 bytes give 100 and 150. A rate is the difference of sizes over the difference of times.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> arrivals;
    bool closed = false;
  };

  // With keep_packs false the raw packs are dropped, which spares memory when megabytes are
  // relayed; data still fills, but PackCount stays 0 and DecodedPacks empty.
  explicit FakeNode(TransformSettings transforms = {}, bool keep_packs = true)
      : transforms_(std::move(transforms)),
        keep_packs_(keep_packs),
        agent_(true, net::Options{}, Handlers()) {
    agent_.Start();
    // Port 0 lets the system pick a free port, which Harness then puts into the start reply.
    port_ = agent_.Listen("127.0.0.1", 0);
  }
  ~FakeNode() { agent_.Stop(); }

  std::uint16_t port() const { return port_; }
  net::TcpAgent& agent() { return agent_; }
  void set_record_arrivals(bool on) { record_arrivals_ = on; }

  // The link that identified itself with wid; 0 after the deadline.
  net::ConnId WaitFor(const std::string& wid) {
    net::ConnId found = 0;
    WaitUntil([&] {
      // Locked anew for each poll: holding it across the wait would block the receive callback
      // that sets identified.
      std::lock_guard lk(mu_);
      for (auto& [id, l] : links_) {
        // The loop goes on after a match, so of two links with the same wid the one with the
        // higher id is returned.
        if (l.identified && l.wid == wid) found = id;
      }
      return found != 0;
    });
    return found;
  }
  // The first link that connected; 0 when none has.
  net::ConnId AnyLink() {
    std::lock_guard lk(mu_);
    return links_.empty() ? 0 : links_.begin()->first;
  }
  // Links that never sent an identification.
  std::vector<net::ConnId> Unidentified() {
    std::lock_guard lk(mu_);
    std::vector<net::ConnId> ids;
    for (auto& [id, l] : links_) {
      // A link whose first pack did not open is left out too. Closed links stay in the table and
      // can still be listed.
      if (!l.identified && !l.bad_identification) ids.push_back(id);
    }
    return ids;
  }
  // Sends plain payload, transformed as the node would.
  bool SendPayload(net::ConnId id, std::string_view plain) {
    if (!transforms_.any()) return agent_.Send(id, plain);
    return agent_.Send(id, ToNode(plain, transforms_, nullptr));
  }
  // Several payloads, one pack each, in one write (a batch the client reads at once).
  bool SendPayloads(net::ConnId id, const std::vector<std::string>& plains) {
    std::vector<std::string> wire;
    std::vector<std::string_view> views;
    for (const auto& p : plains)
      wire.push_back(transforms_.any() ? ToNode(p, transforms_, nullptr) : p);
    // Views are taken only once wire is complete: a push_back may move the strings, and a short
    // string's bytes move with it.
    for (const auto& w : wire) views.push_back(w);
    return agent_.SendPacks(id, views.data(), views.size());
  }
  // n is the total of decoded bytes since the link opened, not a number of further ones.
  bool WaitData(net::ConnId id, std::size_t n) {
    return WaitUntil([&] { return Get(id).data.size() >= n; });
  }
  bool WaitClosed(net::ConnId id) {
    return WaitUntil([&] { return Get(id).closed; });
  }
  // Returns a copy, so a test can inspect it while callbacks go on. The lookup adds an empty entry
  // for an unknown id, so pass ids the node handed out.
  Link Get(net::ConnId id) {
    std::lock_guard lk(mu_);
    return links_[id];
  }
  std::size_t PackCount(net::ConnId id) {
    std::lock_guard lk(mu_);
    return links_[id].packs.size();
  }
  // Every payload pack as the visitor would get it (transforms undone).
  std::vector<std::string> DecodedPacks(net::ConnId id) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    // Each pack is decoded on its own, which keeps the pack boundaries that data loses.
    for (const auto& p : links_[id].packs) {
      out.push_back(transforms_.any() ? FromNode(p, transforms_, nullptr) : p);
    }
    return out;
  }
  std::size_t DataSize(net::ConnId id) {
    std::lock_guard lk(mu_);
    return links_[id].data.size();
  }

 private:
  net::Handlers Handlers() {
    net::Handlers h;
    h.on_connected = [this](net::ConnId id) {
      std::lock_guard lk(mu_);
      // The bare lookup inserts an empty Link, so AnyLink sees a connection before it has sent
      // anything.
      links_[id];
    };
    h.on_receive = [this](net::ConnId id, const std::uint8_t* d, std::size_t n) {
      std::string_view pack(reinterpret_cast<const char*>(d), n);
      std::lock_guard lk(mu_);
      Link& l = links_[id];
      if (!l.identified && !l.bad_identification) {
        std::string wid = common::OpenWithPrivateKey(pack, KeyPair::Get().private_pem);
        // Empty means the pack did not open, so a sealed empty wid would count as bad as well.
        if (wid.empty()) {
          l.bad_identification = true;
        } else {
          l.identified = true;
          l.wid = wid;
        }
        // The identification stays out of packs, data and arrivals, whose sizes are payload alone.
        return;
      }
      if (keep_packs_) l.packs.emplace_back(pack);
      if (transforms_.any()) {
        l.data += FromNode(pack, transforms_, nullptr);
      } else {
        l.data.append(pack);
      }
      if (record_arrivals_)
        l.arrivals.emplace_back(std::chrono::steady_clock::now(), l.data.size());
    };
    h.on_close = [this](net::ConnId id, net::Op, int) {
      std::lock_guard lk(mu_);
      // Only marked, not erased, so a test can still read what a finished visitor sent.
      links_[id].closed = true;
    };
    return h;
  }

  // FromNode undoes what the client's ToNode did: the stages are symmetric.
  TransformSettings transforms_;
  bool keep_packs_;
  std::atomic<bool> record_arrivals_{false};
  std::mutex mu_;
  std::map<net::ConnId, Link> links_;
  // Declared after the mutex and the table, so it is destroyed before them; its callbacks use
  // both.
  net::TcpAgent agent_;
  std::uint16_t port_ = 0;
};

// Connection-log lines as the engine hands them out.
class LogCapture {
 public:
  struct Line {
    std::string kind, source, text;
  };
  // The sink captures this, so the capture must outlive the engine. The views own nothing and are
  // copied before the call returns.
  ConnectionLogSink Sink() {
    return [this](std::string_view kind, std::string_view source, std::string_view text) {
      std::lock_guard lk(mu_);
      lines_.push_back({std::string(kind), std::string(source), std::string(text)});
    };
  }
  std::vector<Line> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (auto& l : Lines()) out.push_back(l.text);
    return out;
  }
  bool Has(const std::string& text) {
    for (auto& l : Lines()) {
      if (l.text == text) return true;
    }
    return false;
  }
  bool WaitFor(const std::string& text) {
    return WaitUntil([&] { return Has(text); });
  }
  // The first line that starts with prefix, waiting for it.
  std::string WaitForPrefix(const std::string& prefix) {
    std::string found;
    WaitUntil([&] {
      for (auto& l : Lines()) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (l.text.rfind(prefix, 0) == 0) {
          found = l.text;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

// What a test's engine instance starts with.
struct StartParams {
  std::string protocol = "TCP";
  std::string token = "tok-1";
  std::string name = "demo";
  std::string local_ip = "127.0.0.1";
  std::uint16_t local_port = 0;
  bool compress = false;
  std::string key;  // encryption key, empty = off
  std::string options;
  // The relay tests use 0 for an instance held to speed and 1 for an unlimited one.
  std::string fm = "1";
  int speed = 1, buffer = 0, buffer_num = 0, jd_buffer = 0;
  // The relay tests see the first figure as the limit on a TCP card (0 / 10) and the third on an
  // HTTP card (2 / 3).
  std::string maxcon = "10 / 5 / 3";
};

class Harness {
 public:
  explicit Harness(TransformSettings node_transforms = {}, bool keep_packs = true)
      : node(std::move(node_transforms), keep_packs) {
    store.Open();
    EngineOptions o;
    o.io_threads = 2;  // however many cores the machine has
    o.store = &store;
    o.node_public_key = KeyPair::Get().public_pem;
    o.connection_log = logs.Sink();
    o.node_send = [this](std::uint64_t link, std::string_view text) {
      std::lock_guard lk(sent_mu);
      sent.emplace_back(link, std::string(text));
      // Reports success without sending, so the engine carries on and the test reads the text from
      // sent.
      return true;
    };
    engine = std::make_unique<Engine>(std::move(o));
  }
  // The engine goes first, while the store, logs and sent list that its options refer to still
  // exist.
  ~Harness() { engine.reset(); }

  static std::string Reply(const StartParams& s, std::uint16_t node_port) {
    common::JsonDoc d;
    d.SetText("type", "back start_nat");
    d.SetText("msg", "ok");
    d.SetText("protocol", s.protocol);
    d.SetText("token", s.token);
    d.SetText("nat_name", s.name);
    d.SetText("ip", "127.0.0.1");
    d.SetText("port", std::to_string(node_port));
    d.SetText("wport", "1");
    d.SetText("jd_port", "1");
    d.SetText("jd_con", "100");
    d.SetText("thread", "2");
    d.SetText("compress", s.compress ? "1" : "0");
    d.SetText("encrypt", s.key);
    d.SetText("n_ip", s.local_ip);
    d.SetText("n_port", std::to_string(s.local_port));
    d.SetText("speed", std::to_string(s.speed));
    d.SetText("buffer", std::to_string(s.buffer));
    d.SetText("buffer_num", std::to_string(s.buffer_num));
    d.SetText("jd_buffer", std::to_string(s.jd_buffer));
    d.SetText("maxcon", s.maxcon);
    // Ends up in the name of a store key: the relay tests look for list_nattoken42.
    d.SetText("nnid", "42");
    d.SetText("fm", s.fm);
    d.SetText("sid", "7");
    return d.Serialise();
  }

  // Gives back the token when the instance started and an empty string when the reply was refused.
  // Only the option text travels in the row.
  std::string Start(const StartParams& s) {
    MappingRow row;
    row.option_text = s.options;
    return engine->StartEngine(Reply(s, node.port()), row);
  }

  static VisitorAnnouncement Visitor(const StartParams& s, const std::string& wid,
                                     const std::string& ip = "203.0.113.7",
                                     const std::string& port = "51000") {
    VisitorAnnouncement a;
    a.type = "WSjoin_" + s.protocol;
    a.token = s.token;
    a.ip = ip;
    a.port = port;
    a.location = "测试地区";
    // Joined just now. Online time is at least 1 s, so a short visit is logged as 0d 0h 0m 1s.
    a.time = LocalDateTimeText(std::time(nullptr));
    a.wsocket = "99";
    a.wid = wid;
    a.jd_buffer = std::to_string(s.jd_buffer);
    return a;
  }

  // Announces a visitor and waits for its identified link at the node.
  net::ConnId Join(const StartParams& s, const std::string& wid) {
    // Use a fresh wid each time: closed links stay in the table, so a repeated one could match an
    // old link at once.
    engine->OnVisitorAnnounced(7, Visitor(s, wid));
    return node.WaitFor(wid);
  }

  std::vector<std::string> KeysWith(std::string_view prefix) {
    return store.KeysWithPrefix(prefix);
  }

  common::KeyedStore store;
  LogCapture logs;
  FakeNode node;
  std::mutex sent_mu;
  std::vector<std::pair<std::uint64_t, std::string>> sent;
  std::unique_ptr<Engine> engine;
};

}  // namespace portlyn::engine::test
