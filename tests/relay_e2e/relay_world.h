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
#include "tests/support/local_tcp_service.h"
#include "tests/support/local_udp_service.h"
#include "tests/support/test_bytes.h"

namespace portlyn::relay_e2e {

using server::testing::Clock;
using server::testing::FreePort;
using server::testing::kDeadline;
using server::testing::WaitUntil;

using support::Checksum;
using support::LocalTcpService;
using support::LocalUdpService;
using support::TestBytes;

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
  // The port this end of the connection was given.
  std::uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
    return ntohs(a.sin_port);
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
    cli::CommandContext context{*actions_, table_};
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
