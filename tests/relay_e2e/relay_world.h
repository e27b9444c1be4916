// The whole system on loopback for relay tests: the reference service in-process
// on ephemeral ports and a whole client logged in to it (the fixture of the mapping
// end-to-end tests), local services, and visitors (TCP streams, HTTP requests and
// UDP sockets).
// Test thread only, except where a class says otherwise.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/log_writer.h"
#include "app/test_support.h"
#include "cli/commands.h"
#include "cli/control_commands.h"
#include "cli/editor_commands.h"
#include "cli/mapping_commands.h"
#include "cli/relay_commands.h"
#include "common/json_doc.h"
#include "common/keyed_store.h"
#include "e2e/e2e_fixture.h"
#include "engine/engine.h"
#include "engine/lifecycle.h"
#include "mapping/mapping_list.h"
#include "mapping/run_state.h"
#include "server/data_dir.h"
#include "server/test_peer.h"

namespace portlyn::relay_e2e {

using server::testing::Clock;
using server::testing::FreePort;
using server::testing::kDeadline;
using server::testing::WaitUntil;

// Half random, half runs of one letter: something for the compressor to work on.
inline std::string TestBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] =
        (i / 4096) % 2 == 0 ? static_cast<char>(gen()) : static_cast<char>('a' + (i / 8192) % 26);
  }
  return s;
}

// FNV-1a over the bytes: enough to compare megabytes in a failure message.
inline std::uint64_t Checksum(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A TCP visitor that sends on a thread of its own while the test thread reads, so
// megabytes can flow both ways without either side blocking the other.
class StreamVisitor {
 public:
  StreamVisitor() = default;
  ~StreamVisitor() {
    if (sender_.joinable()) sender_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connect(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Blocking send of everything; false when the connection failed.
  bool Send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Sends bytes on the sender thread (one at a time).
  void SendAsync(std::string bytes) {
    if (sender_.joinable()) sender_.join();
    sender_ = std::thread([this, b = std::move(bytes)] { send_ok_ = Send(b); });
  }
  bool JoinSender() {
    if (sender_.joinable()) sender_.join();
    return send_ok_;
  }
  // Reads until n bytes arrived, the peer closed, or the deadline passed.
  std::string Read(std::size_t n, Clock::duration limit = kDeadline) {
    std::string out;
    auto end = Clock::now() + limit;
    std::vector<char> buffer(256 * 1024);
    while (out.size() < n && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t got = ::recv(fd_, buffer.data(), std::min(buffer.size(), n - out.size()), 0);
      if (got <= 0) {
        eof_ = true;
        break;
      }
      out.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return out;
  }
  // True once the other end closed (bytes still arriving are read and dropped).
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
  void Close() {
    if (sender_.joinable()) sender_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::thread sender_;
  std::atomic<bool> send_ok_{false};
};

// A local TCP service on 127.0.0.1: one thread per connection, which echoes what
// it receives (or only keeps it) and records everything.
class LocalTcpService {
 public:
  explicit LocalTcpService(bool echo = true) : echo_(echo) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~LocalTcpService() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return conns_.size();
  }
  // What connection i (in accept order) has received so far.
  std::string Received(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < conns_.size() ? conns_[i]->received : std::string();
  }
  std::size_t ReceivedSize(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < conns_.size() ? conns_[i]->received.size() : 0;
  }
  bool Closed(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < conns_.size() && conns_[i]->closed;
  }
  // Sends on connection i (from the test thread).
  bool Send(std::size_t i, std::string_view bytes) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (i >= conns_.size()) return false;
      fd = conns_[i]->fd;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  struct Conn {
    int fd = -1;
    std::string received;
    bool closed = false;
  };
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      auto conn = std::make_shared<Conn>();
      conn->fd = c;
      std::lock_guard lock(mutex_);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn] { Serve(conn); });
    }
  }
  void Serve(const std::shared_ptr<Conn>& conn) {
    std::vector<char> buffer(256 * 1024);
    while (!stop_) {
      pollfd p{conn->fd, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      ssize_t n = ::recv(conn->fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        conn->received.append(buffer.data(), static_cast<std::size_t>(n));
      }
      if (echo_) {
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
          ssize_t m = ::send(conn->fd, buffer.data() + done, static_cast<std::size_t>(n) - done,
                             MSG_NOSIGNAL);
          if (m <= 0) break;
          done += static_cast<std::size_t>(m);
        }
      }
    }
    std::lock_guard lock(mutex_);
    conn->closed = true;
    ::close(conn->fd);
  }

  const bool echo_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A local UDP service on 127.0.0.1: records every datagram by sender port and
// answers each with the same bytes when echoing.
class LocalUdpService {
 public:
  explicit LocalUdpService(bool echo = true) : echo_(echo) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LocalUdpService() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::map<std::uint16_t, std::vector<std::string>> Datagrams() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& [p, v] : got_) n += v.size();
    return n;
  }

 private:
  void Run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        std::lock_guard lock(mutex_);
        got_[ntohs(from.sin_port)].emplace_back(buf.data(), static_cast<std::size_t>(n));
      }
      if (echo_) {
        ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  const bool echo_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::uint16_t, std::vector<std::string>> got_;
  std::thread thread_;
};

// A UDP visitor socket on 127.0.0.1 talking to one public port.
class UdpVisitor {
 public:
  explicit UdpVisitor(std::uint16_t port) : to_(Loopback(port)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpVisitor() { ::close(fd_); }
  bool Send(std::string_view bytes) {
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                    sizeof to_) == static_cast<ssize_t>(bytes.size());
  }
  // The next datagram; nullopt after the time limit.
  std::optional<std::string> Receive(Clock::duration limit = kDeadline) {
    auto end = Clock::now() + limit;
    std::vector<char> buf(65536);
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return std::string(buf.data(), static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  sockaddr_in to_;
  int fd_ = -1;
};

// What a test asks the client to run.
struct MappingParams {
  std::string protocol = "TCP";  // "TCP", "UDP" or "HTTP"
  std::uint16_t local_port = 0;
  bool compress = false;
  bool encrypt = false;
  std::string advanced;  // the advanced parameters: "-pp=1", "-pp=2"
  std::string domain;    // HTTP
  bool white = false;    // the white list in force (else the black list)
};

// A mapping the client has started and the node serves.
struct RunningMapping {
  int row = -1;
  std::string nnid;
  std::string name;
  std::string token;
  std::uint16_t public_port = 0;  // TCP/UDP: the mapping's port; HTTP: the node's HTTP port
  std::string domain;
  bool ok() const { return !token.empty(); }
};

// The fixture: the reference service on ephemeral loopback ports and a whole client
// (shell, control channel, mapping list, engine) logged in to it, as the end-to-end
// tests of the mapping list set them up, driven through the CLI's command table as a
// user of portlyn-cli would drive it.
class RelayWorld : public e2e::EndToEndTest {
 protected:
  void SetUp() override {
    e2e::EndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    // A plan far above what loopback tests move, so the limiter never slows them.
    std::string error;
    ASSERT_TRUE(server::SetPlan(data_dir_, "default",
                                {"speed=10000", "buffer=5", "buffer_num=10000", "jd_buffer=10000",
                                 "maxcon=2000", "maxnat=20"},
                                &error))
        << error;
    StartClient();
    if (HasFatalFailure()) return;
    // Mappings start when they are added. The automatic start pass after login is
    // off: it would start a mapping added while it runs a second time.
    client_->SetSwitch(app::SettingSwitch::kAutoMapAfterLogin, false);
    Login();
    if (HasFatalFailure()) return;
    table_.Add(cli::ShellCommands());
    table_.Add(cli::ControlCommands());
    table_.Add(cli::MappingCommands());
    table_.Add(cli::RelayCommands());
    table_.Add(cli::EditorCommands());
  }

  void TearDown() override {
    if (HasFailure() && client_) DumpLogs();
    e2e::EndToEndTest::TearDown();
  }

  // One command line as portlyn-cli runs it; the whole answer.
  std::string Command(const std::string& line) {
    cli::CommandContext context{*client_, table_, {}};
    return table_.Dispatch(context, line);
  }

  // Whether a one-button message with the text was shown.
  bool Informed(std::string_view text) const {
    for (const std::string& shown : front_end_.informed()) {
      if (shown == text) return true;
    }
    return false;
  }

  // Adds the mapping (it starts at once) and waits until the client runs it.
  RunningMapping Start(const MappingParams& params) {
    RunningMapping m;
    m.name = "relay" + std::to_string(++mapping_count_);
    m.domain = params.domain;
    std::string remote = params.domain;
    if (params.protocol != "HTTP") {
      m.public_port = FreePort(params.protocol == "UDP" ? SOCK_DGRAM : SOCK_STREAM);
      remote = std::to_string(m.public_port);
    } else {
      m.public_port = ports_.http;
    }
    std::string line = "add " + m.name + " " + params.protocol + " 127.0.0.1 " +
                       std::to_string(params.local_port) + " " + remote + " 本地线路";
    if (params.compress) line += " compress";
    if (params.encrypt) line += " encrypt";
    if (params.white) line += " white";
    if (!params.advanced.empty()) line += " " + params.advanced;
    const std::string answer = Command(line);
    EXPECT_EQ(answer, "ok sent") << line;
    if (answer != "ok sent") return m;
    const mapping::MappingTable& table = parts_.list->table();
    EXPECT_TRUE(WaitUntil([&] { return table.FirstRowNamed(m.name) >= 0; })) << m.name;
    m.row = table.FirstRowNamed(m.name);
    m.nnid = table.NnidAt(m.row);
    // Running: the card shows the connect address and the engine has the instance.
    const bool running = WaitUntil([&] {
      const std::string token = parts_.list->State(mapping::kNatToken, m.nnid);
      return parts_.list->State(mapping::kNatInfo, m.nnid).find(':') != std::string::npos &&
             !token.empty() && engine().HasInstance(token);
    });
    EXPECT_TRUE(running) << m.name << ": " << parts_.list->State(mapping::kNatInfo, m.nnid);
    if (running) m.token = parts_.list->State(mapping::kNatToken, m.nnid);
    return m;
  }

  // The mapping's log file lines so far (every day's file of the mapping).
  std::vector<std::string> LogLines(const RunningMapping& m) {
    std::vector<std::string> lines;
    const std::filesystem::path dir = client_->log().log_dir();
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().filename().string().rfind("【" + m.name + "】", 0) == 0)
        files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f);
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
      }
    }
    return lines;
  }
  // The first log line of the mapping that contains text, waiting for it.
  std::string WaitLogLine(const RunningMapping& m, std::string_view text) {
    std::string found;
    WaitUntil([&] {
      for (const std::string& line : LogLines(m)) {
        if (line.find(text) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // What the client wrote, for a failed test's output.
  void DumpLogs() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(client_->log().log_dir(), ec)) {
      std::fprintf(stderr, "---- %s (last 30 lines)\n", e.path().filename().c_str());
      std::ifstream in(e.path());
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) {
        std::fprintf(stderr, "%s\n", lines[i].c_str());
      }
    }
  }

  engine::Engine& engine() { return *parts_.engine->engine(); }
  common::KeyedStore& store() { return client_->store(); }
  server::Service& service() { return *service_; }
  std::int64_t MappingId(const RunningMapping& m) { return std::stoll(m.nnid); }

 private:
  cli::CommandTable table_;
  int mapping_count_ = 0;
};

}  // namespace portlyn::relay_e2e
