// Throughput of one visitor through the relay node alone (visitor -> public
// port -> node -> visitor link -> a counting sink standing in for the client),
// next to a direct loopback TCP connection, measured in the same run.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "common/net/tcp_agent.h"
#include "common/net/zlib_codec.h"
#include "server/data_dir.h"
#include "server/service.h"
#include "tests/server/temp_dir.h"
#include "tests/server/test_peer.h"

namespace {

using namespace portlyn;
using namespace portlyn::server;
using namespace portlyn::server::testing;

// The client's visitor link: counts the plain bytes that arrive and keeps nothing.
class SinkLink {
 public:
  // An empty key and compressed false mean the packs arrive plain. The agent is started last, in
  // the constructor body, because its handlers write to the members through this and all of those
  // must be initialised by then.
  explicit SinkLink(std::string key = {}, bool compressed = false)
      : key_(std::move(key)), compressed_(compressed) {
    net::Options options;
    options.threads = 1;
    net::Handlers handlers;
    handlers.on_connected = [this](net::ConnId) { connected_ = true; };
    handlers.on_receive = [this](net::ConnId, const std::uint8_t* data, std::size_t len) {
      ++packs_;
      // With no transforms the length is all that matters, so nothing is copied or allocated and
      // the sink costs the measured path little.
      if (key_.empty() && !compressed_) {
        received_ += len;
        return;
      }
      std::string wire(reinterpret_cast<const char*>(data), len);
      // Decrypting comes before uncompressing, the reverse of compress then encrypt. Only
      // afterwards is the size added, so received_ is in plain bytes and can be compared with the
      // total the visitor sends.
      if (!key_.empty()) wire = common::TwoLayerCipher::Decrypt(wire, key_);
      std::string plain;
      if (compressed_ && net::Uncompress(wire, &plain)) wire.swap(plain);
      received_ += wire.size();
    };
    handlers.on_close = [this](net::ConnId, net::Op, int) { closed_ = true; };
    agent_ = std::make_unique<net::TcpAgent>(true, options, std::move(handlers));
    agent_->Start();
  }
  // Stopped before any member goes: the atomics are declared after agent_ and so are destroyed
  // before it, while the handlers still point at them.
  ~SinkLink() { agent_->Stop(); }
  // The wait ends on either outcome, so a link that closes early does not use up the whole wait.
  // Only a connected link sends the sealed id, which must be the first thing on it.
  bool Open(std::uint16_t port, const std::string& sealed_wid) {
    id_ = agent_->Connect("127.0.0.1", port);
    return WaitUntil([&] { return connected_.load() || closed_.load(); }) && connected_ &&
           agent_->Send(id_, sealed_wid);
  }
  std::uint64_t received() const { return received_; }
  std::uint64_t packs() const { return packs_; }

 private:
  const std::string key_;
  const bool compressed_;
  std::unique_ptr<net::TcpAgent> agent_;
  net::ConnId id_ = 0;
  // The four atomics are written in the agent's handlers and polled from the benchmark's thread.
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> packs_{0};
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Datagrams per second arriving when the sender keeps at most kWindow datagrams
// ahead of what arrived; a window that stops moving counts the rest as lost.
constexpr std::uint64_t kWindow = 512;
// The arrived callback gives a running count that need not begin at zero. Everything here is
// measured from its value on entry, so datagrams that came earlier are left out of the rate.
double DatagramRate(int fd, std::size_t size, std::uint64_t count,
                    const std::function<std::uint64_t()>& arrived) {
  const std::string datagram(size, 'u');
  const std::uint64_t base = arrived();
  std::uint64_t sent = 0;
  auto start = Clock::now();
  // Moved forward whenever the arrival count changes, so the 200 ms limit below measures silence
  // and not the length of the run.
  auto last_progress = start;
  std::uint64_t last = base;
  while (sent < count) {
    const std::uint64_t now_arrived = arrived();
    if (now_arrived != last) {
      last = now_arrived;
      last_progress = Clock::now();
    }
    // With a base of 1, 600 sent and a count of 89, 600 - 88 = 512 are outstanding and nothing is
    // sent; one more arrival makes it 511 and lets one datagram go. A failed send is not counted
    // and is tried again on the next pass.
    if (sent - (now_arrived - base) < kWindow) {
      if (::send(fd, datagram.data(), size, 0) > 0) ++sent;
    } else if (Clock::now() - last_progress > std::chrono::milliseconds(200)) {
      break;  // lost datagrams: the window no longer moves
    } else {
      std::this_thread::yield();
    }
  }
  // Gives the last window time to arrive, returning as soon as all of it has. The clock is read
  // after this, so the rate covers delivery and not just sending.
  WaitUntil([&] { return arrived() - base >= sent; }, std::chrono::milliseconds(500));
  const double seconds = Seconds(Clock::now() - start);
  return static_cast<double>(arrived() - base) / seconds;
}

// The baseline for the node's UDP figure: the same DatagramRate loop, with a plain socket and a
// reader thread in place of the node. The port is left zero for the system to choose and is read
// back with getsockname.
double DirectUdp(std::size_t size, std::uint64_t count) {
  int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
  // A receive timeout of 200 ms lets the reader return from recv and look at done. Without it the
  // reader would block once the datagrams stop, and the join below would not return.
  timeval tv{0, 200000};
  ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buffer[65536];
    while (!done) {
      if (::recv(sink, buffer, sizeof buffer, 0) > 0) ++received;
    }
  });
  int fd = UdpSocketTo(ntohs(a.sin_port));
  double rate = DatagramRate(fd, size, count, [&] { return received.load(); });
  // Set before the join, and the sockets are closed only after it, so the reader never receives on
  // a closed descriptor.
  done = true;
  reader.join();
  ::close(fd);
  ::close(sink);
  return rate;
}

// A xorshift generator with a fixed seed, so each run sends the same bytes. The seed must not be
// zero, since shifts and xors of zero stay zero. Each character lies between 32 and 95: a
// remainder of 1 gives 33, and 63 gives 95.
std::string Payload(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x % 64 + 32);  // text-like: compressible, not trivially
  }
  return s;
}

// Sends total bytes on fd from a thread; the seconds until done() holds.
double Pump(int fd, std::uint64_t total, const std::function<bool()>& done) {
  const std::string chunk = Payload(256 * 1024);
  auto start = Clock::now();
  std::thread sender([&] {
    std::uint64_t sent = 0;
    while (sent < total) {
      // Trims the last piece so that exactly total bytes leave. After a short send the next one
      // starts at the head of the chunk again, which does no harm because the receivers count
      // bytes and do not check them.
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
      ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<std::uint64_t>(w);
    }
  });
  // Sending needs its own thread because this one polls the receiving side. The time ends when
  // done() holds at the receiver, not when the last send returns, which may only have filled a
  // socket buffer.
  bool ok = WaitUntil(done, std::chrono::seconds(300));
  // Taken before the join so that the sender's wind-down is not part of the figure.
  auto elapsed = Clock::now() - start;
  sender.join();
  // Minus one marks a run that did not finish in time; Report prints any value that is not
  // positive as failed.
  return ok ? Seconds(elapsed) : -1;
}

double DirectLoopback(std::uint64_t total) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  TcpVisitor client;
  // Connecting before accept works on one thread because the kernel completes the connection from
  // the listen backlog.
  client.Connect(ntohs(a.sin_port));
  int server = ::accept(listener, nullptr, nullptr);
  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    std::string buffer(256 * 1024, '\0');
    // The reader leaves by itself at total, the same condition Pump waits for, so a finished run
    // needs no stop flag.
    while (received < total) {
      ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
  });
  double s = Pump(client.fd(), total, [&] { return received.load() >= total; });
  reader.join();
  ::close(server);
  ::close(listener);
  return s;
}

// A service with one logged-in account, able to start mappings on its node.
class Bench {
 public:
  // The order matters: the data directory must exist before the account, the plan and the key
  // files in it can be used, and the service is started on it last. The control channel then stays
  // logged in for every later mapping.
  bool Start() {
    std::string error;
    if (!InitDataDir(dir_.path(), 2048, &error) ||
        !AddUser(dir_.path(), "bench", "secret1", "", "default", 1000, &error) ||
        !SetPlan(dir_.path(), "default", {"maxnat=100"}, &error) ||
        !ReadTextFile(DataPath(dir_.path(), kControlPublicKeyFile), &control_pem_) ||
        !ReadTextFile(DataPath(dir_.path(), kNodePublicKeyFile), &node_pem_)) {
      std::fprintf(stderr, "set-up failed: %s\n", error.c_str());
      return false;
    }
    ServiceOptions options;
    options.data_dir = dir_.path();
    // The ports are known only from what Start returns, hence ports_.
    options.ephemeral_ports = true;
    options.log_sink = [](std::string_view) {};
    service_ = std::make_unique<Service>(options);
    auto ports = service_->Start(&error);
    if (!ports) return false;
    ports_ = *ports;
    if (!control_.Open(ports_.control, control_pem_) || !control_.WaitFor("back auth"))
      return false;
    control_.Send(MakeDoc({{"type", "login"}, {"name", "bench"}, {"password", "secret1"}}));
    Doc login = control_.WaitFor("back login");
    if (!login || login->GetText("msg") != "登录成功") return false;
    // The token and name are kept on the peer for the requests that follow the login.
    control_.token = login->GetText("token");
    control_.name = "bench";
    return true;
  }

  // Adds and starts a mapping as the client does; the node link and the node's
  // answer are left in link and start.
  bool StartMapping(const std::string& protocol, std::uint16_t w_port, const std::string& setting,
                    ChannelPeer* link, Doc* start) {
    // The public port is also part of the mapping's name, so mappings on different ports get
    // different names. The local address is only filled in: SinkLink takes the place of the
    // client, and nothing here listens on it.
    control_.Send(MakeDoc({{"type", "add_nat"},
                           {"nat_name", "bench" + std::to_string(w_port)},
                           {"protocol", protocol},
                           {"n_ip", "127.0.0.1"},
                           {"n_port", "1"},
                           {"w_port", std::to_string(w_port)},
                           {"server", "本地线路"},
                           {"domain", ""},
                           {"setting", setting}}));
    // Each request waits for its answer before the next goes out; the nnid in this one is what the
    // node is asked to start.
    Doc added = control_.WaitFor("back add_nat");
    if (!added || added->GetText("msg") != "添加映射成功") return false;
    control_.Send(MakeDoc(
        {{"type", "get_server_ip"}, {"cid", "0"}, {"protocol", protocol}, {"server", "本地线路"}}));
    if (!control_.WaitFor("back get_server_ip")) return false;
    if (!link->Open(ports_.node_link, node_pem_, false) || !link->WaitFor("back auth")) {
      return false;
    }
    link->Send(MakeDoc({{"type", "start_nat"},
                        {"name", "bench"},
                        {"nnid", added->GetText("nnid")},
                        {"nat_name", "bench"}}),
               false);
    *start = link->WaitFor("back start_nat");
    // The token and nat_name in this answer are sent back to the control server in the report
    // below, which ties the two together.
    if (!*start || (*start)->GetText("msg") != "ok") return false;
    // The start report confirms the node's provisional start, as the client's does.
    control_.Send(MakeDoc({{"type", "start_nat"},
                           {"nat_token", (*start)->GetText("token")},
                           {"nat_name", (*start)->GetText("nat_name")},
                           {"result", "ok"},
                           {"cid", "0"}}));
    Doc report = control_.WaitFor("back start_nat");
    return report && report->GetText("msg") == "ok";
  }

  // Seconds for total bytes from a visitor to reach the sink; -1 on failure.
  double ThroughRelay(const std::string& setting, std::uint64_t total) {
    // The visitor has to connect first, because its arrival makes the node announce a join on the
    // link. The wid in that message, sealed with the node's public key, is what the sink sends to
    // the data port to be paired with the visitor.
    const std::uint16_t w_port = FreePort();
    ChannelPeer link;
    Doc start;
    if (!StartMapping("TCP", w_port, setting, &link, &start)) return -1;
    TcpVisitor visitor;
    if (!visitor.Connect(w_port)) return -1;
    Doc join = link.WaitFor("WSjoin_TCP");
    if (!join) return -1;
    // The key and the compress flag come from the node's start answer, so the sink undoes just
    // what the node applies for this setting.
    SinkLink sink(start->GetText("encrypt"), start->GetText("compress") == "1");
    if (!sink.Open(ports_.data, common::SealWithPublicKey(join->GetText("wid"), node_pem_))) {
      return -1;
    }
    return Pump(visitor.fd(), total, [&] { return sink.received() >= total; });
  }

  // Datagrams per second from one UDP visitor to the sink; -1 on failure.
  double UdpThroughRelay(std::size_t size, std::uint64_t count) {
    const std::uint16_t w_port = FreePort(SOCK_DGRAM);
    Doc start;
    ChannelPeer link;
    if (!StartMapping("UDP", w_port, "", &link, &start)) return -1;
    // UDP has no connection to announce, so a first datagram is sent to bring about the join
    // message.
    int fd = UdpSocketTo(w_port);
    ::send(fd, "hello", 5, 0);
    Doc join = link.WaitFor("WSjoin_UDP");
    if (!join) return -1;
    // The mapping was started with an empty setting, so the sink needs no key and no
    // uncompressing.
    SinkLink sink;
    if (!sink.Open(ports_.data, common::SealWithPublicKey(join->GetText("wid"), node_pem_))) {
      return -1;
    }
    // The first datagram must be through before the measurement, so that it falls into the base
    // count and not into the rate.
    if (!WaitUntil([&] { return sink.packs() >= 1; })) return -1;
    // Counts packs and not bytes, which relies on each datagram reaching the sink as one pack.
    double rate = DatagramRate(fd, size, count, [&] { return sink.packs(); });
    ::close(fd);
    return rate;
  }

  void Stop() { service_->Stop(); }

 private:
  // Members are destroyed in reverse order, so the control channel goes first and the directory
  // outlives the service that runs on it.
  TempDir dir_;
  std::string control_pem_;
  std::string node_pem_;
  std::unique_ptr<Service> service_;
  ServicePorts ports_;
  ChannelPeer control_;
};

void Report(const char* what, std::uint64_t bytes, double seconds, double reference) {
  if (seconds <= 0) {
    std::printf("%-44s failed\n", what);
    return;
  }
  double mib_s = static_cast<double>(bytes) / (1 << 20) / seconds;
  std::printf("%-44s %8.1f MiB/s", what, mib_s);
  if (reference > 0) std::printf("   ratio to direct %.2f", reference / seconds);
  std::printf("\n");
}

}  // namespace

// "udp" as the argument measures only the datagrams.
int main(int argc, char** argv) {
  const bool udp_only = argc > 1 && std::string(argv[1]) == "udp";
  Bench bench;
  if (!bench.Start()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  constexpr std::uint64_t kPlain = 1ull << 30;
  constexpr std::uint64_t kTransformed = 64ull << 20;
  double direct = udp_only ? 0 : DirectLoopback(kPlain);
  double relay = udp_only ? 0 : bench.ThroughRelay("", kPlain);
  // The direct run is repeated at the smaller size, since Report's ratio holds only when both runs
  // moved the same bytes.
  double direct_small = udp_only ? 0 : DirectLoopback(kTransformed);
  double transformed = udp_only ? 0 : bench.ThroughRelay("compress_encrypt_", kTransformed);
  constexpr std::uint64_t kDatagrams = 200000;
  const std::size_t kSizes[] = {64, 1200};
  double udp_direct[2], udp_relay[2];
  // Direct and relayed runs alternate by size, so the two figures of one ratio are taken close
  // together.
  for (int i = 0; i < 2; ++i) {
    udp_direct[i] = DirectUdp(kSizes[i], kDatagrams);
    udp_relay[i] = bench.UdpThroughRelay(kSizes[i], kDatagrams);
  }
  // All figures are already in local variables, so the service can stop before anything is
  // printed.
  bench.Stop();
  if (!udp_only) {
    std::printf("one visitor, %llu MiB (transforms: %llu MiB)\n",
                static_cast<unsigned long long>(kPlain >> 20),
                static_cast<unsigned long long>(kTransformed >> 20));
    Report("direct loopback TCP", kPlain, direct, 0);
    Report("through the relay node", kPlain, relay, direct);
    Report("through the node, compress + encrypt", kTransformed, transformed, direct_small);
  }
  std::printf("UDP, one visitor, window of %llu datagrams\n",
              static_cast<unsigned long long>(kWindow));
  for (int i = 0; i < 2; ++i) {
    std::printf("  %4zu B: direct %9.0f datagrams/s   through the node %9.0f   ratio %.2f\n",
                kSizes[i], udp_direct[i], udp_relay[i],
                udp_direct[i] > 0 ? udp_relay[i] / udp_direct[i] : 0.0);
  }
  return 0;
}
