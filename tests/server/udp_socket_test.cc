// The public side of a UDP mapping on the service's I/O pool: bursts of datagrams
// in both directions arrive whole and in order, and a closed socket no longer
// calls its handler.
#include "server/udp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/io_pool.h"
#include "server/test_peer.h"

namespace portlyn::server::testing {
namespace {

// A plain datagram socket on loopback, bound to a port of its own.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  void SendTo(std::uint16_t port, const std::string& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::string Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return "(nothing)";
    std::string buffer(65536, '\0');
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Datagram i of a sender: its own length and bytes (some well over one MTU).
std::string Datagram(int sender, int i) {
  const std::size_t size = i % 7 == 0 ? 8000 + i : static_cast<std::size_t>((i * 37) % 500 + 1);
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) {
    bytes[k] = static_cast<char>((sender * 131 + i * 7 + static_cast<int>(k)) & 0xff);
  }
  return bytes;
}

TEST(UdpSocketTest, BurstsFromManySendersArriveWholeAndInOrder) {
  net::IoPool pool(2);
  std::mutex mutex;
  std::map<std::uint16_t, std::vector<std::string>> received;  // by sender port
  UdpSocket socket(pool.context(), [&](const UdpDatagram* batch, std::size_t n) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(batch[i].from.address().to_string(), "127.0.0.1");
      received[batch[i].from.port()].emplace_back(reinterpret_cast<const char*>(batch[i].data),
                                                  batch[i].len);
    }
  });
  const std::uint16_t port = socket.Open("127.0.0.1", 0);
  ASSERT_NE(port, 0);

  constexpr int kSenders = 3, kRounds = 20, kBurst = 16;
  Peer senders[kSenders];
  auto count = [&] {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& [p, list] : received) n += list.size();
    return n;
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kBurst; ++i) {
      for (int s = 0; s < kSenders; ++s) senders[s].SendTo(port, Datagram(s, round * kBurst + i));
    }
    // Each burst fits the receive buffer: every datagram of it must arrive.
    ASSERT_TRUE(WaitUntil([&] { return count() == std::size_t(round + 1) * kBurst * kSenders; }))
        << "round " << round << ": " << count();
  }
  std::lock_guard lock(mutex);
  for (int s = 0; s < kSenders; ++s) {
    const auto& list = received[senders[s].port()];
    ASSERT_EQ(list.size(), std::size_t(kRounds * kBurst));
    for (int i = 0; i < kRounds * kBurst; ++i) {
      ASSERT_EQ(list[i], Datagram(s, i)) << "sender " << s << ", datagram " << i;
    }
  }
}

// Replies to two visitors: long runs of equal datagrams to one of them (which may
// leave as one segmented send), equal ones that alternate between the two, and
// sizes that change every datagram. Each visitor reads its own, whole and in order.
TEST(UdpSocketTest, RepliesInABurstArriveWholeAndInOrder) {
  net::IoPool pool(2);
  UdpSocket socket(pool.context(), [](const UdpDatagram*, std::size_t) {});
  ASSERT_NE(socket.Open("127.0.0.1", 0), 0);
  Peer visitors[2];
  struct Run {
    int count;
    std::size_t size;  // 0: Datagram's own sizes
    bool alternate;    // the visitors in turn, else the first one
  };
  const Run runs[] = {{100, 64, false}, {70, 1200, false}, {20, 64, true},
                      {32, 0, false},   {3, 1, false},     {32, 0, true}};
  std::vector<std::string> expected[2];
  int n = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Run& run : runs) {
      for (int i = 0; i < run.count; ++i, ++n) {
        const int to = run.alternate ? i % 2 : 0;
        std::string d = Datagram(to, n);
        if (run.size != 0) d.resize(run.size, 'r');
        ASSERT_TRUE(socket.SendTo("127.0.0.1", visitors[to].port(), d));
        expected[to].push_back(std::move(d));
      }
    }
    for (int v = 0; v < 2; ++v) {
      for (const std::string& d : expected[v]) {
        ASSERT_EQ(visitors[v].Receive(), d) << "round " << round << ", visitor " << v;
      }
      expected[v].clear();
    }
  }
}

TEST(UdpSocketTest, NoHandlerCallAfterCloseReturns) {
  net::IoPool pool(2);
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
  std::atomic<int> calls{0};
  auto socket = std::make_unique<UdpSocket>(
      pool.context(), [&](const UdpDatagram*, std::size_t) {
        if (closed) ++late;
        ++calls;
      });
  const std::uint16_t port = socket->Open("127.0.0.1", 0);
  ASSERT_NE(port, 0);
  Peer sender;
  std::atomic<bool> sending{true};
  std::thread flood([&] {
    while (sending) sender.SendTo(port, "x");
  });
  ASSERT_TRUE(WaitUntil([&] { return calls > 100; }));
  socket->Close();
  closed = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sending = false;
  flood.join();
  socket.reset();
  EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace portlyn::server::testing
