// What the crowd tests share: attackers on raw blocking sockets from addresses
// spread over 127.0.0.0/8 (their CPU measured per thread), the process's memory
// and CPU, and a legitimate client that, round after round, logs in, starts a
// mapping and relays a visitor beside the attack. Test threads only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/json_doc.h"
#include "server/config.h"
#include "server/service_fixture.h"

namespace portlyn::server::testing {

// The i-th of many loopback source addresses (127.1.0.1, 127.1.0.2, ...).
inline std::string CrowdAddress(int i) {
  return "127." + std::to_string(1 + i / 65000) + "." + std::to_string((i % 65000) / 250) + "." +
         std::to_string(1 + i % 250);
}

inline std::size_t ProcessRssBytes() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      in >> kib;
      return kib << 10;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

inline double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One pack connection on a blocking socket, framed as the socket kit frames.
class RawLink {
 public:
  RawLink() = default;
  RawLink(const RawLink&) = delete;
  RawLink& operator=(const RawLink&) = delete;
  ~RawLink() { Close(); }

  // receive_buffer > 0 keeps the kernel's buffer small (a peer that does not read).
  bool Connect(std::uint16_t port, const std::string& from, int receive_buffer = 0) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  bool SendPack(std::string_view body) {
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    frame.append(body);
    return SendRaw(frame);
  }
  bool SendRaw(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next pack within the time; nullopt on a close or time-out.
  std::optional<std::string> ReadPack(int timeout_ms = 20000) {
    std::string header;
    if (!ReadExactly(4, &header, timeout_ms)) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    std::string body;
    if (!ReadExactly(n & 0x3fffff, &body, timeout_ms)) return std::nullopt;
    return body;
  }
  // True once the service closed the connection (within the time).
  bool ClosedByPeer(int timeout_ms) {
    char buffer[4096];
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    return ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) == 0 ||
           (p.revents & (POLLHUP | POLLERR));
  }
  bool open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool ReadExactly(std::size_t n, std::string* out, int timeout_ms) {
    out->clear();
    char buffer[65536];
    while (out->size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out->size()), 0);
      if (got <= 0) return false;
      out->append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  int fd_ = -1;
};

// A sealed link on a RawLink: the plain "auth", then packs in the message cipher.
class RawChannel {
 public:
  bool Open(std::uint16_t port, const std::string& from, const std::string& sealed_key_or_pem,
            bool control, bool sealed_given = false, int receive_buffer = 0) {
    if (!link.Connect(port, from, receive_buffer)) return false;
    common::JsonDoc auth;
    auth.SetText("type", "auth");
    if (control) auth.SetText("ini_name", "");
    auth.SetText("ckey", sealed_given ? sealed_key_or_pem
                                      : common::SealWithPublicKey(key, sealed_key_or_pem));
    if (control) auth.SetText("pid", "4242");
    return link.SendPack(auth.SerialiseWire());
  }
  // Reads the handshake's answer; true when it was the welcome.
  bool Welcomed() {
    auto pack = link.ReadPack();
    if (!pack) return false;
    common::JsonDoc doc;
    return doc.ParseWire(common::TwoLayerCipher::Decrypt(*pack, key)) &&
           doc.GetText("type") == "back auth";
  }
  bool Send(const common::JsonDoc& doc) {
    return link.SendPack(common::TwoLayerCipher::Encrypt(doc.SerialiseWire(), key));
  }
  RawLink link;
  std::string key = common::RandomText(32);
};

// Runs fn on `threads` threads until stop is set; adds their CPU time to cpu_s.
class Crowd {
 public:
  template <typename Fn>
  void Start(int threads, Fn fn) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, t, fn] {
        const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        fn(t, stop_);
        const double used = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
        std::lock_guard lock(mutex_);
        cpu_s_ += used;
      });
    }
  }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  double cpu_s() {
    std::lock_guard lock(mutex_);
    return cpu_s_;
  }
  ~Crowd() {
    if (!threads_.empty()) Stop();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  double cpu_s_ = 0;
};

}  // namespace portlyn::server::testing

namespace portlyn::server::testing {

// A service under attack beside a legitimate client (account "alice", one TCP
// mapping) that runs rounds from its own address.
class CrowdFixture : public ServiceFixture {
 protected:
  // The limits of the test's service.
  virtual void Limits(ServerConfig&) {}
  virtual int PasswordIterations() { return 1000; }
  void Adjust(ServiceOptions* options) override {
    options->adjust_config = [this](ServerConfig& config) { Limits(config); };
    options->password_iterations = PasswordIterations();
  }

  // An account whose password hash takes the test's iterations.
  void AddHashedAccount(const std::string& name, const std::string& password) {
    std::string error;
    ASSERT_TRUE(AddUser(dir_.path(), name, password, "", "default", PasswordIterations(), &error))
        << error;
  }
  void PrepareClient() {
    AddHashedAccount("alice", "secret1");
    auto peer = Connect(kClientAddress);
    Doc in = Login(peer.get(), "alice", "secret1");
    ASSERT_TRUE(in && in->GetText("msg") == "登录成功");
    w_port_ = FreePort();
    Doc added = AddMapping(peer.get(), "TCP", std::to_string(w_port_), "");
    ASSERT_TRUE(added && added->GetText("msg") == "添加映射成功");
    nnid_ = added->GetText("nnid");
  }

  // One round of the legitimate client: empty when every step worked, else the
  // step that failed.
  std::string Round() {
    const std::string from = kClientAddress;
    ChannelPeer control;
    if (!control.Open(ports_.control, control_pem_, true, from)) return "control connect";
    if (!control.WaitFor("back auth")) return "control handshake";
    control.Send(MakeDoc({{"type", "login"}, {"name", "alice"}, {"password", "secret1"}}));
    Doc in = control.WaitFor("back login");
    if (!in || in->GetText("msg") != "登录成功") return "login: " + (in ? in->GetText("msg") : "");
    control.token = in->GetText("token");
    control.name = in->GetText("name");
    control.Send(MakeDoc(
        {{"type", "get_server_ip"}, {"cid", "0"}, {"protocol", "TCP"}, {"server", "本地线路"}}));
    Doc address = control.WaitFor("back get_server_ip");
    if (!address || address->GetText("msg") != "ok") return "get_server_ip";
    ChannelPeer link;
    if (!link.Open(ports_.node_link, node_pem_, false, from)) return "node connect";
    if (!link.WaitFor("back auth")) return "node handshake";
    link.Send(
        MakeDoc({{"type", "start_nat"}, {"name", "alice"}, {"nnid", nnid_}, {"nat_name", "m"}}),
        false);
    Doc started = link.WaitFor("back start_nat");
    if (!started || started->GetText("msg") != "ok") {
      return "start: " + (started ? started->GetText("msg") : "");
    }
    control.Send(MakeDoc({{"type", "start_nat"},
                          {"nat_token", started->GetText("token")},
                          {"nat_name", started->GetText("nat_name")},
                          {"result", "ok"},
                          {"cid", "0"}}));
    Doc report = control.WaitFor("back start_nat");
    if (!report || report->GetText("msg") != "ok") return "start report";
    TcpVisitor visitor;
    if (!visitor.Connect(w_port_)) return "visitor connect";
    Doc join = link.WaitFor("WSjoin_TCP");
    if (!join) return "visitor announced";
    PackPeer data;
    if (!data.Connect(ports_.data, from)) return "visitor link connect";
    data.Send(common::SealWithPublicKey(join->GetText("wid"), node_pem_));
    if (!data.Send("ping") || visitor.Read(4) != "ping") return "relay to the visitor";
    auto back = visitor.Send("pong") ? data.Next() : std::nullopt;
    if (!back || *back != "pong") return "relay to the client";
    return "";
  }

  // Rounds every half second on a thread of their own, until Finish.
  void StartRounds() {
    rounds_thread_ = std::thread([this] {
      std::unique_lock lock(rounds_mutex_);
      while (!rounds_stop_) {
        lock.unlock();
        std::string failed = Round();
        lock.lock();
        if (failed.empty()) {
          ++rounds_ok_;
        } else {
          rounds_failed_.push_back(failed);
        }
        rounds_cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return rounds_stop_; });
      }
    });
  }
  // Waits until at least n rounds have run, then stops them.
  void FinishRounds(int n) {
    WaitUntil([&] {
      std::lock_guard lock(rounds_mutex_);
      return rounds_ok_ + static_cast<int>(rounds_failed_.size()) >= n;
    });
    {
      std::lock_guard lock(rounds_mutex_);
      rounds_stop_ = true;
    }
    rounds_cv_.notify_all();
    rounds_thread_.join();
  }
  void ExpectEveryRoundSucceeded(int at_least) {
    std::lock_guard lock(rounds_mutex_);
    EXPECT_GE(rounds_ok_, at_least);
    for (const auto& f : rounds_failed_) ADD_FAILURE() << "a legitimate round failed at: " << f;
  }
  void TearDown() override {
    if (rounds_thread_.joinable()) FinishRounds(0);
    ServiceFixture::TearDown();
  }

  static constexpr const char* kClientAddress = "127.0.0.2";
  std::uint16_t w_port_ = 0;
  std::string nnid_;
  std::thread rounds_thread_;
  std::mutex rounds_mutex_;
  std::condition_variable rounds_cv_;
  bool rounds_stop_ = false;
  int rounds_ok_ = 0;
  std::vector<std::string> rounds_failed_;
};

}  // namespace portlyn::server::testing
