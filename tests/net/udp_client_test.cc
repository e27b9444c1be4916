// UdpClient on an IoPool against raw datagram sockets on loopback.
#include "common/net/udp_client.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/io_pool.h"
#include "common/net/socket_types.h"
#include "net/net_test_util.h"

namespace portlyn::net {
namespace {

using test::RawSocket;
using test::ThreadCount;
using test::WaitUntil;

struct Inbox {
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<int> errors;
  UdpClient::ReceiveHandler Receiver() {
    return [this](const std::uint8_t* d, std::size_t n) {
      std::lock_guard lk(mu);
      got.emplace_back(reinterpret_cast<const char*>(d), n);
    };
  }
  UdpClient::ErrorHandler Errors() {
    return [this](int e) {
      std::lock_guard lk(mu);
      errors.push_back(e);
    };
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
  std::vector<int> errs() {
    std::lock_guard lk(mu);
    return errors;
  }
};

// Answers every datagram on `raw` with the same bytes.
bool EchoOne(const RawSocket& raw, std::string* seen = nullptr) {
  pollfd p{raw.fd(), POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return false;
  static char buf[65536];
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(raw.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return false;
  if (seen != nullptr) seen->assign(buf, static_cast<std::size_t>(n));
  return ::sendto(raw.fd(), buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                  len) == n;
}

// Waits for one datagram on `raw`; its length (-1 on failure or the deadline) and
// where it came from.
ssize_t ReceiveFrom(const RawSocket& raw, sockaddr_in* from) {
  pollfd p{raw.fd(), POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return -1;
  char buf[64];
  socklen_t len = sizeof *from;
  return ::recvfrom(raw.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &len);
}

// A datagram socket on the loopback address of the family, with room for bursts.
RawSocket LoopbackUdp(int family, std::uint16_t* port) {
  return RawSocket(test::BindLoopbackUdp(family, port));
}

struct Family {
  int family;
  const char* address;
};
constexpr Family kFamilies[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};

// Every datagram size up to the largest UDP payload goes out and comes back whole,
// over IPv4 and IPv6 alike (a tunnelled VPN sends ~1450-byte datagrams).
TEST(UdpClientTest, DatagramsOfEverySizeBothWaysOverBothFamilies) {
  IoPool pool(2);
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.address);
    std::uint16_t port = 0;
    RawSocket echo = LoopbackUdp(f.family, &port);
    ASSERT_TRUE(echo.valid());
    Inbox inbox;
    UdpClient client(pool, inbox.Receiver(), inbox.Errors());
    EXPECT_FALSE(client.Send("x", 1));  // not started
    ASSERT_TRUE(client.Start(f.address, port));
    EXPECT_FALSE(client.Start(f.address, port));
    const std::size_t sizes[] = {1, 1432, 1433, 1450, 9000, 65507};
    for (std::size_t size : sizes) {
      const std::string d(size, static_cast<char>('a' + size % 26));
      ASSERT_TRUE(client.Send(d.data(), d.size())) << size;
      std::string seen;
      ASSERT_TRUE(EchoOne(echo, &seen)) << size;
      EXPECT_EQ(seen, d) << size;
    }
    ASSERT_TRUE(WaitUntil([&] { return inbox.count() == std::size(sizes); }));
    {
      std::lock_guard lk(inbox.mu);
      for (std::size_t i = 0; i < std::size(sizes); ++i) EXPECT_EQ(inbox.got[i].size(), sizes[i]);
    }
    const std::string over(kMaxDatagram + 1, 'o');
    EXPECT_FALSE(client.Send(over.data(), over.size()));
    EXPECT_FALSE(client.Send("", 0));
    client.Stop();
    EXPECT_FALSE(client.Send("late", 4));
    EXPECT_TRUE(inbox.errs().empty());
  }
}

// A batch leaves in as few system calls as the kernel allows (runs of equal
// datagrams as one segmented send), yet the peer reads every datagram whole, on
// its own and in order, whatever the mix of sizes; an empty datagram ends the batch.
TEST(UdpClientTest, BatchArrivesDatagramByDatagramInOrder) {
  IoPool pool(1);
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.address);
    std::uint16_t port = 0;
    RawSocket peer = LoopbackUdp(f.family, &port);
    ASSERT_TRUE(peer.valid());
    UdpClient client(pool, [](const std::uint8_t*, std::size_t) {});
    ASSERT_TRUE(client.Start(f.address, port));
    // Runs longer than one segmented send may carry, by count and by bytes, and
    // sizes that change every datagram or two.
    const std::pair<std::size_t, std::size_t> runs[] = {{100, 64}, {70, 1200}, {1, 9000},
                                                        {2, 10},   {1, 11},    {3, 1},
                                                        {1, 65507}, {40, 1472}};
    std::vector<std::string> sent;
    for (const auto& [count, size] : runs) {
      for (std::size_t i = 0; i < count; ++i) {
        std::string d = std::to_string(sent.size()) + ":";
        d.resize(size, static_cast<char>('a' + sent.size() % 26));
        sent.push_back(d.substr(0, size));
      }
    }
    std::vector<std::string_view> views(sent.begin(), sent.end());
    views.push_back("");  // ends the batch: nothing after it goes
    views.push_back("never");
    ASSERT_EQ(client.SendBatch(views.data(), views.size()), sent.size());
    static char buf[65536];
    for (std::size_t i = 0; i < sent.size(); ++i) {
      pollfd p{peer.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1) << i;
      const ssize_t n = ::recv(peer.fd(), buf, sizeof buf, 0);
      ASSERT_EQ(std::string_view(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), sent[i])
          << i;
    }
    EXPECT_EQ(::recv(peer.fd(), buf, sizeof buf, MSG_DONTWAIT), -1);
    client.Stop();
  }
}

TEST(UdpClientTest, DatagramOverTheChosenMaximumIsDroppedWhole) {
  IoPool pool(2);
  std::uint16_t port = 0;
  RawSocket echo = RawSocket::Bound(SOCK_DGRAM, false, &port);
  Inbox inbox;
  UdpClient client(pool, inbox.Receiver(), inbox.Errors(), 1432);
  ASSERT_TRUE(client.Start("127.0.0.1", port));
  std::string largest(1432, 'q');
  EXPECT_FALSE(client.Send(largest.data(), 1433));
  ASSERT_TRUE(client.Send(largest.data(), largest.size()));
  ASSERT_TRUE(EchoOne(echo));
  ASSERT_TRUE(WaitUntil([&] { return inbox.count() == 1; }));
  // A datagram over the maximum is dropped whole, the next one still arrives.
  sockaddr_in to{};
  ASSERT_TRUE(client.Send("who", 3));
  ASSERT_EQ(ReceiveFrom(echo, &to), 3);
  std::string big(2000, 'b');
  ::sendto(echo.fd(), big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::sendto(echo.fd(), "after", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(WaitUntil([&] { return inbox.count() == 2; }));
  {
    std::lock_guard lk(inbox.mu);
    EXPECT_EQ(inbox.got[0], largest);
    EXPECT_EQ(inbox.got[1], "after");
  }
  EXPECT_TRUE(inbox.errs().empty());
}

// A datagram socket on 127.0.0.1:port that shares the port with others.
RawSocket SharedUdp(std::uint16_t* port) {
  RawSocket s(::socket(AF_INET, SOCK_DGRAM, 0));
  int one = 1;
  setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(*port);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return RawSocket(-1);
  socklen_t len = sizeof a;
  getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

TEST(UdpClientTest, RefusalIsReportedOnceAndTheSocketGoesOn) {
  IoPool pool(2);
  // A socket connected elsewhere does not take our datagrams: the system answers
  // with port unreachable. A second socket on the same port then takes them.
  std::uint16_t port = 0;
  RawSocket busy = SharedUdp(&port);
  ASSERT_TRUE(busy.valid());
  sockaddr_in elsewhere{};
  elsewhere.sin_family = AF_INET;
  elsewhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  elsewhere.sin_port = htons(9);
  ASSERT_EQ(::connect(busy.fd(), reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere), 0);

  Inbox inbox;
  UdpClient client(pool, inbox.Receiver(), inbox.Errors());
  ASSERT_TRUE(client.Start("localhost", port));
  ASSERT_TRUE(client.Send("one", 3));
  ASSERT_TRUE(WaitUntil([&] { return !inbox.errs().empty(); }));
  // Further refusals are not reported again.
  for (int i = 0; i < 5; ++i) client.Send("again", 5);
  EXPECT_EQ(inbox.errs(), std::vector<int>{kErrConnRefused});

  RawSocket target = SharedUdp(&port);
  ASSERT_TRUE(target.valid());
  // Some datagram gets through and is echoed back (earlier sends may still meet a
  // late refusal, so keep sending until one lands).
  bool echoed = false;
  for (int i = 0; i < 100 && !echoed; ++i) {
    client.Send("two", 3);
    pollfd p{target.fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) == 1) echoed = EchoOne(target);
  }
  ASSERT_TRUE(echoed);
  ASSERT_TRUE(WaitUntil([&] { return inbox.count() >= 1; }));
  EXPECT_EQ(inbox.errs(), std::vector<int>{kErrConnRefused});
}

TEST(UdpClientTest, StopFromTheHandlerAndStartAgain) {
  IoPool pool(2);
  std::uint16_t port = 0;
  RawSocket echo = RawSocket::Bound(SOCK_DGRAM, false, &port);
  std::atomic<int> received{0};
  UdpClient* self = nullptr;
  UdpClient client(pool,
                   [&](const std::uint8_t*, std::size_t) {
                     ++received;
                     self->Stop();  // closes at once; joined from outside later
                   },
                   {});
  self = &client;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(client.Start("127.0.0.1", port));
    ASSERT_TRUE(client.Send("hi", 2));
    ASSERT_TRUE(EchoOne(echo));
    ASSERT_TRUE(WaitUntil([&] { return received == round + 1; }));
    ASSERT_TRUE(WaitUntil([&] { return !client.Send("x", 1); }));
  }
  EXPECT_FALSE(client.Start("", port));
}

// Answers every datagram with the same bytes until stopped, on a thread of its own.
class EchoService {
 public:
  EchoService() : sock_(test::BindLoopbackUdp(AF_INET, &port_)) {
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_) {
        pollfd p{sock_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(sock_.fd(), buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        ::sendto(sock_.fd(), buf.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~EchoService() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  RawSocket sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The datagram number seq of a client: its numbers first, then a filler whose
// length and bytes depend on both.
std::string Numbered(int client, int seq) {
  std::string d = std::to_string(client) + ":" + std::to_string(seq) + ":";
  const std::size_t fill = static_cast<std::size_t>((client * 131 + seq * 17) % 1400);
  for (std::size_t i = 0; i < fill; ++i) d.push_back(static_cast<char>('a' + (client + i) % 26));
  return d;
}

// Many clients share two pool threads: each one's handlers never overlap, see its
// own datagrams whole and in the order they came back, and the process gains no
// thread however many clients there are.
TEST(UdpClientPoolTest, ManyClientsOnOnePoolKeepTheirOrder) {
  constexpr int kClients = 300;
  constexpr int kRounds = 6;
  constexpr int kBurst = 8;  // datagrams of one client in flight at once
  EchoService echo;
  IoPool pool(2);
  struct Seen {
    std::atomic<bool> busy{false};
    std::atomic<int> overlaps{0};
    std::mutex mu;
    std::vector<std::string> got;
  };
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<std::unique_ptr<UdpClient>> clients;
  const int threads_before = ThreadCount();
  for (int c = 0; c < kClients; ++c) {
    seen.push_back(std::make_unique<Seen>());
    Seen* mine = seen.back().get();
    clients.push_back(
        std::make_unique<UdpClient>(pool, [mine](const std::uint8_t* d, std::size_t n) {
          if (mine->busy.exchange(true)) ++mine->overlaps;
          {
            std::lock_guard lk(mine->mu);
            mine->got.emplace_back(reinterpret_cast<const char*>(d), n);
          }
          mine->busy.store(false);
        }));
    ASSERT_TRUE(clients.back()->Start("127.0.0.1", echo.port()));
  }
  EXPECT_EQ(ThreadCount(), threads_before);
  auto count = [&](int c) {
    std::lock_guard lk(seen[c]->mu);
    return static_cast<int>(seen[c]->got.size());
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int c = 0; c < kClients; ++c) {
      std::vector<std::string> burst;
      for (int i = 0; i < kBurst; ++i) burst.push_back(Numbered(c, round * kBurst + i));
      if (round % 2 == 0) {
        for (const std::string& d : burst) ASSERT_TRUE(clients[c]->Send(d.data(), d.size()));
      } else {
        std::vector<std::string_view> views(burst.begin(), burst.end());
        ASSERT_EQ(clients[c]->SendBatch(views.data(), views.size()), views.size());
      }
    }
    for (int c = 0; c < kClients; ++c) {
      ASSERT_TRUE(WaitUntil([&] { return count(c) >= (round + 1) * kBurst; }))
          << "client " << c << " round " << round << " got " << count(c);
    }
  }
  EXPECT_EQ(ThreadCount(), threads_before);
  for (int c = 0; c < kClients; ++c) {
    clients[c]->Stop();
    std::lock_guard lk(seen[c]->mu);
    ASSERT_EQ(seen[c]->got.size(), static_cast<std::size_t>(kRounds * kBurst)) << c;
    for (int i = 0; i < kRounds * kBurst; ++i) ASSERT_EQ(seen[c]->got[i], Numbered(c, i)) << c;
    EXPECT_EQ(seen[c]->overlaps.load(), 0) << c;
  }
}

// A Stop inside the handler holds for the rest of the batch the handler was taken
// from: once an outside Stop has returned, the handler has run exactly once.
TEST(UdpClientPoolTest, StopInsideTheHandlerEndsTheBatch) {
  IoPool pool(1);
  std::uint16_t port = 0;
  RawSocket peer = RawSocket::Bound(SOCK_DGRAM, false, &port);
  std::atomic<int> calls{0};
  UdpClient* self = nullptr;
  UdpClient client(pool, [&](const std::uint8_t*, std::size_t) {
    ++calls;
    self->Stop();
  });
  self = &client;
  // The pool's one thread waits, so the whole burst is queued before any handler.
  std::promise<void> go;
  asio::post(pool.context(), [f = go.get_future().share()] { f.wait(); });
  ASSERT_TRUE(client.Start("127.0.0.1", port));
  ASSERT_TRUE(client.Send("hello", 5));
  sockaddr_in from{};
  ASSERT_EQ(ReceiveFrom(peer, &from), 5);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::sendto(peer.fd(), "burst", 5, 0, reinterpret_cast<sockaddr*>(&from), sizeof from),
              5);
  }
  go.set_value();
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 1; }));
  client.Stop();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(client.Send("x", 1));
}

// Clients destroyed while a peer floods them: once the destructor has returned, no
// handler of the client runs, whatever was still queued on the pool.
TEST(UdpClientPoolTest, DestroyedWhileDatagramsArrive) {
  IoPool pool(2);
  std::uint16_t port = 0;
  RawSocket peer = RawSocket::Bound(SOCK_DGRAM, false, &port);
  std::atomic<int> late{0};
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto received = std::make_shared<std::atomic<int>>(0);
    auto client = std::make_unique<UdpClient>(
        pool, [alive, received, &late](const std::uint8_t*, std::size_t) {
          if (!alive->load()) ++late;
          ++*received;
        });
    ASSERT_TRUE(client->Start("127.0.0.1", port));
    ASSERT_TRUE(client->Send("here", 4));
    sockaddr_in from{};
    ASSERT_EQ(ReceiveFrom(peer, &from), 4);
    std::atomic<bool> flood{true};
    std::thread flooder([&] {
      while (flood) {
        ::sendto(peer.fd(), "datagram", 8, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                 sizeof from);
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return received->load() > 10; }));
    client.reset();
    alive->store(false);
    flood = false;
    flooder.join();
  }
  // Anything the pool still held for the clients has run or been dropped by now.
  for (int lane = 0; lane < pool.size(); ++lane) {
    std::promise<void> drained;
    asio::post(pool.lane(lane), [&] { drained.set_value(); });
    drained.get_future().wait();
  }
  EXPECT_EQ(late.load(), 0);
}

// A refusal is reported once per Start: a second Start against the closed port
// reports it again, and only once.
TEST(UdpClientPoolTest, RefusalReportedOncePerStart) {
  IoPool pool(2);
  std::uint16_t closed_port = 0;
  { RawSocket gone = RawSocket::Bound(SOCK_DGRAM, false, &closed_port); }
  Inbox inbox;
  UdpClient client(pool, inbox.Receiver(), inbox.Errors());
  for (std::size_t start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(client.Start("127.0.0.1", closed_port));
    for (int i = 0; i < 10; ++i) {
      client.Send("knock", 5);
      const std::string_view two[] = {"a", "b"};
      client.SendBatch(two, 2);
    }
    ASSERT_TRUE(WaitUntil([&] { return inbox.errs().size() >= start; }));
    // Further sends keep meeting refusals; none of them is reported again.
    for (int i = 0; i < 10; ++i) client.Send("knock", 5);
    client.Stop();
    EXPECT_EQ(inbox.errs(), std::vector<int>(start, kErrConnRefused));
  }
  EXPECT_EQ(inbox.count(), 0u);
}

// A name is looked up on the calling thread, so a pool thread may start a client
// only with an address.
TEST(UdpClientPoolTest, PoolThreadStartsWithAnAddressOnly) {
  IoPool pool(1);
  std::uint16_t port = 0;
  RawSocket peer = RawSocket::Bound(SOCK_DGRAM, false, &port);
  struct Case {
    const char* host;
    bool on_pool;
    bool started;
  };
  for (const Case& c : {Case{"127.0.0.1", true, true}, Case{"localhost", true, false},
                        Case{"localhost", false, true}, Case{"127.0.0.1", false, true}}) {
    SCOPED_TRACE(std::string(c.host) + (c.on_pool ? " on the pool" : " outside"));
    UdpClient client(pool, [](const std::uint8_t*, std::size_t) {});
    bool started = false;
    if (c.on_pool) {
      std::promise<bool> result;
      asio::post(pool.context(), [&] { result.set_value(client.Start(c.host, port)); });
      started = result.get_future().get();
    } else {
      started = client.Start(c.host, port);
    }
    EXPECT_EQ(started, c.started);
  }
}

}  // namespace
}  // namespace portlyn::net
