// UdpClient against raw datagram sockets on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/socket_kit.h"
#include "net/net_test_util.h"

namespace portlyn::net {
namespace {

using test::RawSocket;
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

// A datagram socket on the loopback address of the family, with room for bursts.
RawSocket LoopbackUdp(int family, std::uint16_t* port) {
  return RawSocket(test::BindLoopbackUdp(family, port));
}

// Every datagram size up to the largest UDP payload goes out and comes back whole,
// over IPv4 and IPv6 alike (a tunnelled VPN sends ~1450-byte datagrams).
TEST(UdpClientTest, DatagramsOfEverySizeBothWaysOverBothFamilies) {
  struct Family {
    int family;
    const char* address;
  };
  for (const Family& f : {Family{AF_INET, "127.0.0.1"}, Family{AF_INET6, "::1"}}) {
    SCOPED_TRACE(f.address);
    std::uint16_t port = 0;
    RawSocket echo = LoopbackUdp(f.family, &port);
    ASSERT_TRUE(echo.valid());
    Inbox inbox;
    UdpClient client(inbox.Receiver(), inbox.Errors());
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

TEST(UdpClientTest, DatagramOverTheChosenMaximumIsDroppedWhole) {
  std::uint16_t port = 0;
  RawSocket echo = RawSocket::Bound(SOCK_DGRAM, false, &port);
  Inbox inbox;
  UdpClient client(inbox.Receiver(), inbox.Errors(), 1432);
  ASSERT_TRUE(client.Start("127.0.0.1", port));
  std::string largest(1432, 'q');
  EXPECT_FALSE(client.Send(largest.data(), 1433));
  ASSERT_TRUE(client.Send(largest.data(), largest.size()));
  ASSERT_TRUE(EchoOne(echo));
  ASSERT_TRUE(WaitUntil([&] { return inbox.count() == 1; }));
  // A datagram over the maximum is dropped whole, the next one still arrives.
  sockaddr_in to{};
  ASSERT_TRUE(client.Send("who", 3));
  {
    pollfd p{echo.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char buf[64];
    socklen_t len = sizeof to;
    ASSERT_EQ(::recvfrom(echo.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), &len), 3);
  }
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
  UdpClient client(inbox.Receiver(), inbox.Errors());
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
  std::uint16_t port = 0;
  RawSocket echo = RawSocket::Bound(SOCK_DGRAM, false, &port);
  std::atomic<int> received{0};
  UdpClient* self = nullptr;
  UdpClient client(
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

}  // namespace
}  // namespace portlyn::net
