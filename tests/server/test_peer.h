// Client-side peers for driving a portlyn-server over real loopback sockets:
// a pack connection, the control channel, a node link, a visitor link and a
// plain TCP visitor, built from the socket kit, JSON document and cipher the
// client uses. Header-only so the benchmark can use it too. Test thread only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/json_doc.h"
#include "common/net/tcp_agent.h"
#include "tests/support/wait.h"

namespace portlyn::server::testing {

using support::Clock;
using support::kDeadline;
using support::WaitUntil;

// Collects the service's log lines.
class LogCollector {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  // How many lines so far contain every part.
  int Count(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      if (all) ++count;
    }
    return count;
  }
  // The position of the first line containing every part; -1 when there is none.
  int IndexOf(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      bool all = true;
      for (auto p : parts) all = all && lines_[i].find(p) != std::string::npos;
      if (all) return static_cast<int>(i);
    }
    return -1;
  }
  // The first line containing every part, waiting for it.
  std::optional<std::string> WaitFor(std::initializer_list<std::string_view> parts) {
    std::optional<std::string> found;
    WaitUntil([&] {
      std::lock_guard lock(mutex_);
      for (const auto& line : lines_) {
        bool all = true;
        for (auto p : parts) all = all && line.find(p) != std::string::npos;
        if (all) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One outgoing pack connection with its received packs queued.
class PackPeer {
 public:
  PackPeer() {
    net::Options options;
    options.threads = 1;
    net::Handlers handlers;
    handlers.on_connected = [this](net::ConnId) {
      std::lock_guard lock(mutex_);
      connected_ = true;
      cv_.notify_all();
    };
    handlers.on_receive = [this](net::ConnId, const std::uint8_t* data, std::size_t len) {
      std::lock_guard lock(mutex_);
      packs_.emplace_back(reinterpret_cast<const char*>(data), len);
      cv_.notify_all();
    };
    handlers.on_close = [this](net::ConnId, net::Op, int) {
      std::lock_guard lock(mutex_);
      closed_ = true;
      cv_.notify_all();
    };
    agent_ = std::make_unique<net::TcpAgent>(true, options, std::move(handlers));
    agent_->Start();
  }
  ~PackPeer() { agent_->Stop(); }

  // from: a loopback address to connect from (127.0.0.2, ...); empty = any.
  bool Connect(std::uint16_t port, std::string_view from = {}) {
    id_ = agent_->Connect("127.0.0.1", port, 0, from);
    if (id_ == 0) return false;
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [this] { return connected_ || closed_; }) && connected_;
  }
  bool Send(std::string_view bytes) { return agent_->Send(id_, bytes); }
  std::optional<std::string> Next(Clock::duration limit = kDeadline) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [this] { return !packs_.empty() || closed_; }) ||
        packs_.empty()) {
      return std::nullopt;
    }
    std::string pack = std::move(packs_.front());
    packs_.pop_front();
    return pack;
  }
  // True once the service has closed the connection (queued packs aside).
  bool WaitClosed(Clock::duration limit = kDeadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return closed_; });
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  void Close() { agent_->Disconnect(id_, true); }
  net::TcpAgent& agent() { return *agent_; }
  net::ConnId id() const { return id_; }

 private:
  std::unique_ptr<net::TcpAgent> agent_;
  net::ConnId id_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> packs_;
  bool connected_ = false;
  bool closed_ = false;
};

using Doc = std::shared_ptr<common::JsonDoc>;

inline Doc MakeDoc(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  auto doc = std::make_shared<common::JsonDoc>();
  for (const auto& [k, v] : members) doc->SetText(k, v);
  return doc;
}

// An encrypted JSON channel: the control channel or a node link.
class ChannelPeer {
 public:
  // Connects and sends the plain "auth" with the key sealed by public_pem.
  bool Open(std::uint16_t port, const std::string& public_pem, bool control = true,
            std::string_view from = {}) {
    if (!pack_.Connect(port, from)) return false;
    auto auth = MakeDoc({{"type", "auth"}});
    if (control) auth->SetText("ini_name", "");
    auth->SetText("ckey", common::SealWithPublicKey(key_, public_pem));
    if (control) auth->SetText("pid", "4242");
    return pack_.Send(auth->SerialiseWire());
  }
  // Sends with the client's envelope (token and name once logged in, version).
  bool Send(const Doc& doc, bool envelope = true) {
    if (envelope) {
      if (!token.empty()) {
        doc->SetText("token", token);
        doc->SetText("name", name);
      }
      doc->SetText("version", "1.2.3");
    }
    return pack_.Send(common::TwoLayerCipher::Encrypt(doc->SerialiseWire(), key_));
  }
  bool SendHeartbeat() { return pack_.Send(R"({"type":"heart"})"); }
  bool SendEncryptedHeartbeat() {
    return pack_.Send(common::TwoLayerCipher::Encrypt(R"({"type":"heart"})", key_));
  }
  // The next message (decrypted when it decrypts, else read as plain JSON).
  Doc Next(Clock::duration limit = kDeadline) {
    auto pack = pack_.Next(limit);
    if (!pack) return nullptr;
    std::string text = common::TwoLayerCipher::Decrypt(*pack, key_);
    auto doc = std::make_shared<common::JsonDoc>();
    last_text = text.empty() ? *pack : text;
    if (!doc->ParseWire(last_text)) return nullptr;
    return doc;
  }
  // The next message of this type, skipping others (kept in skipped).
  Doc WaitFor(std::string_view type, Clock::duration limit = kDeadline) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      Doc doc = Next(end - Clock::now());
      if (!doc) return nullptr;
      if (doc->GetText("type") == type) return doc;
      skipped.push_back(doc->GetText("type"));
    }
    return nullptr;
  }
  PackPeer& pack() { return pack_; }
  const std::string& key() const { return key_; }

  std::string token;
  std::string name;
  std::string last_text;  // wire text of the last message read
  std::vector<std::string> skipped;

 private:
  PackPeer pack_;
  std::string key_ = common::RandomText(32);
};

// A plain TCP connection standing in for a visitor (blocking, with time-outs).
class TcpVisitor {
 public:
  ~TcpVisitor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // host: the node's public address; from: the visitor's own loopback address
  // (empty: any).
  bool Connect(std::uint16_t port, const char* host = "127.0.0.1", const char* from = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (*from) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &own.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    // A send that the service never lets through fails at the deadline.
    const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads until n bytes arrived, the peer closed, or the deadline passed.
  std::string Read(std::size_t n, Clock::duration limit = kDeadline) {
    std::string out;
    auto end = Clock::now() + limit;
    char buffer[65536];
    while (out.size() < n && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) {
        eof_ = true;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the service closed the connection before the deadline.
  bool WaitClosed(Clock::duration limit = kDeadline) {
    auto end = Clock::now() + limit;
    char buffer[4096];
    while (!eof_ && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) eof_ = true;
    }
    return eof_;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
};

// A port within [10000, 60000] that was free a moment ago (bound and released).
// A datagram socket aimed at 127.0.0.1:port (the caller closes it).
inline int UdpSocketTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// A port that binds now, for a mapping's public side (which must be named before
// it is opened). Drawn below the system's range of ephemeral ports where there is
// room, so that an outgoing connection of a test running beside this one cannot take
// it before the node listens on it.
inline std::uint16_t FreePort(int type = SOCK_STREAM) {
  int ephemeral_low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int low = 0, high = 0;
    if (std::fscanf(f, "%d %d", &low, &high) == 2) ephemeral_low = low;
    std::fclose(f);
  }
  const int top = ephemeral_low > 12000 ? ephemeral_low : 60001;
  thread_local std::mt19937 draw(std::random_device{}());
  std::uniform_int_distribution<int> ports(10000, top - 1);
  while (true) {
    const auto port = static_cast<std::uint16_t>(ports(draw));
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
}

}  // namespace portlyn::server::testing
