// A local TCP service on 127.0.0.1 for the relay tests: echoes what it receives (or
// only keeps it), may greet each new connection, and records every connection in
// accept order. Runs on a socket component of its own (no thread per connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/net/tcp_agent.h"

namespace portlyn::support {

class LocalTcpService {
 public:
  enum class Mode { kEcho, kSink };
  explicit LocalTcpService(Mode mode = Mode::kEcho, std::string greeting = {})
      : mode_(mode), greeting_(std::move(greeting)), agent_(false, net::Options{}, Handlers()) {
    agent_.Start();
    port_ = agent_.Listen("127.0.0.1", 0);
  }
  ~LocalTcpService() { agent_.Stop(); }
  LocalTcpService(const LocalTcpService&) = delete;
  LocalTcpService& operator=(const LocalTcpService&) = delete;

  std::uint16_t port() const { return port_; }
  net::TcpAgent& agent() { return agent_; }

  // Connections accepted so far; i below counts them in accept order.
  std::size_t Count() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  // The component's id of connection i; 0 when there is none yet.
  net::ConnId Id(std::size_t i) {
    std::lock_guard lk(mu_);
    return i < conns_.size() ? conns_[i].id : 0;
  }
  std::string Received(std::size_t i) {
    std::lock_guard lk(mu_);
    return i < conns_.size() ? conns_[i].received : std::string();
  }
  std::size_t ReceivedSize(std::size_t i) {
    std::lock_guard lk(mu_);
    return i < conns_.size() ? conns_[i].received.size() : 0;
  }
  bool Closed(std::size_t i) {
    std::lock_guard lk(mu_);
    return i < conns_.size() && conns_[i].closed;
  }
  bool Send(std::size_t i, std::string_view bytes) {
    net::ConnId id = Id(i);
    return id != 0 && agent_.Send(id, bytes);
  }

 private:
  struct Conn {
    net::ConnId id = 0;
    std::string received;
    bool closed = false;
  };
  Conn* Find(net::ConnId id) {  // mu_ held
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &conns_[it->second];
  }
  net::Handlers Handlers() {
    net::Handlers h;
    h.on_connected = [this](net::ConnId id) {
      {
        std::lock_guard lk(mu_);
        index_[id] = conns_.size();
        conns_.push_back(Conn{id, {}, false});
      }
      if (!greeting_.empty()) agent_.Send(id, greeting_);
    };
    h.on_receive = [this](net::ConnId id, const std::uint8_t* d, std::size_t n) {
      {
        std::lock_guard lk(mu_);
        if (Conn* c = Find(id)) c->received.append(reinterpret_cast<const char*>(d), n);
      }
      if (mode_ == Mode::kEcho) agent_.Send(id, d, n);
    };
    h.on_close = [this](net::ConnId id, net::Op, int) {
      std::lock_guard lk(mu_);
      if (Conn* c = Find(id)) c->closed = true;
    };
    return h;
  }

  const Mode mode_;
  const std::string greeting_;
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::unordered_map<net::ConnId, std::size_t> index_;
  net::TcpAgent agent_;
  std::uint16_t port_ = 0;
};

}  // namespace portlyn::support
