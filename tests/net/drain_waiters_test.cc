// Back-pressure of the TCP agent: drain waiters of one connection and of the whole
// agent, and what a close does to them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/net/tcp_agent.h"
#include "net/net_test_util.h"

namespace portlyn::net {
namespace {

using test::Pattern;
using test::RawSocket;
using test::WaitUntil;

constexpr std::size_t kHeld = 2u << 20;    // what stays queued while the peer reads nothing
constexpr std::size_t kBurst = 24u << 20;  // far more than the kernel's buffers take
constexpr std::size_t kPiece = 64u << 10;

// A plain stream client connected to a raw peer that reads only when told.
class HeldLink {
 public:
  HeldLink() {
    listener_ = RawSocket::Bound(SOCK_STREAM, true, &port_);
    Options o;
    Handlers h;
    h.on_connected = [this](ConnId) { connected_ = true; };
    h.on_close = [this](ConnId, Op, int) { closed_ = true; };
    agent_ = std::make_unique<TcpAgent>(false, o, std::move(h));
    EXPECT_TRUE(agent_->Start());
    id_ = agent_->Connect("127.0.0.1", port_);
    peer_ = listener_.Accept();
    EXPECT_TRUE(WaitUntil([&] { return connected_.load(); }));
  }

  TcpAgent& agent() { return *agent_; }
  ConnId id() const { return id_; }
  RawSocket& peer() { return peer_; }
  bool closed() const { return closed_; }

  // Sends a burst the peer does not read yet; the bytes it should read.
  std::string Fill(unsigned seed) {
    std::string data = Pattern(kBurst, seed);
    for (std::size_t off = 0; off < data.size(); off += kPiece) {
      EXPECT_TRUE(agent_->Send(id_, std::string_view(data).substr(off, kPiece)));
    }
    return data;
  }

 private:
  std::uint16_t port_ = 0;
  RawSocket listener_;
  RawSocket peer_;
  std::unique_ptr<TcpAgent> agent_;
  ConnId id_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
};

TEST(DrainWaitersTest, DrainWaitersRunOnceTheQueueIsDownToTheirLevel) {
  HeldLink link;
  const std::string data = link.Fill(7);
  ASSERT_TRUE(WaitUntil([&] { return link.agent().PendingSendBytes(link.id()) > kHeld; }));
  std::atomic<int> empty{0}, now{0}, total{0}, total_now{0};
  ASSERT_TRUE(link.agent().WhenDrained(link.id(), 0, [&] { ++empty; }));
  ASSERT_TRUE(link.agent().WhenDrained(link.id(), kBurst, [&] { ++now; }));
  link.agent().WhenTotalDrained(0, [&] { ++total; });
  link.agent().WhenTotalDrained(kBurst, [&] { ++total_now; });
  // A level the queue is already at or below is met at once.
  EXPECT_TRUE(WaitUntil([&] { return now == 1 && total_now == 1; }));
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(total, 0);
  EXPECT_FALSE(link.agent().WhenDrained(987654, 0, [] {}));  // no such connection
  std::string got;
  ASSERT_TRUE(link.peer().ReadExactly(data.size(), &got));
  EXPECT_TRUE(WaitUntil([&] { return empty == 1 && total == 1; }));
  EXPECT_EQ(now, 1);
  EXPECT_EQ(total_now, 1);
}

// Every way a held connection can end lets its waiters go and leaves nothing queued.
enum class End { kForcedDisconnect, kGracefulDisconnect, kPeerGone, kStop };

class DrainWaitersEndTest : public ::testing::TestWithParam<End> {};

TEST_P(DrainWaitersEndTest, AnEndWhileHeldReleasesEverything) {
  HeldLink link;
  link.Fill(3);
  ASSERT_TRUE(WaitUntil([&] { return link.agent().PendingSendBytes(link.id()) > kHeld; }));
  std::atomic<int> released{0};
  ASSERT_TRUE(link.agent().WhenDrained(link.id(), 0, [&] { ++released; }));
  link.agent().WhenTotalDrained(0, [&] { ++released; });
  switch (GetParam()) {
    case End::kForcedDisconnect:
      EXPECT_TRUE(link.agent().Disconnect(link.id(), true));
      break;
    case End::kGracefulDisconnect:
      // The queue still goes out first: the peer reads it, then the close follows.
      EXPECT_TRUE(link.agent().Disconnect(link.id(), false));
      EXPECT_TRUE(link.peer().WaitForEnd());
      break;
    case End::kPeerGone:
      link.peer().Close();
      break;
    case End::kStop:
      link.agent().Stop();
      break;
  }
  EXPECT_TRUE(WaitUntil([&] { return released == 2 && link.closed(); }));
  EXPECT_EQ(link.agent().TotalPendingSendBytes(), 0u);
  EXPECT_EQ(link.agent().ConnectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, DrainWaitersEndTest,
                         ::testing::Values(End::kForcedDisconnect, End::kGracefulDisconnect,
                                           End::kPeerGone, End::kStop));

}  // namespace
}  // namespace portlyn::net
