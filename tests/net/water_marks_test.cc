// Back-pressure events of the TCP agent: high water and drained once per crossing,
// drain waiters of one connection and of the whole agent, and what a close does to
// them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/net/tcp_agent.h"
#include "net/net_test_util.h"

namespace portlyn::net {
namespace {

using test::Pattern;
using test::RawSocket;
using test::WaitUntil;

constexpr std::size_t kHigh = 2u << 20;
constexpr std::size_t kLow = 512u << 10;
constexpr std::size_t kBurst = 24u << 20;  // far more than the kernel's buffers take
constexpr std::size_t kPiece = 64u << 10;

// A plain stream client with water marks, connected to a raw peer that reads only
// when told; the events it raised as a string ("H" high water, "D" drained).
class MarkedLink {
 public:
  MarkedLink() {
    listener_ = RawSocket::Bound(SOCK_STREAM, true, &port_);
    Options o;
    o.high_water_mark = kHigh;
    o.low_water_mark = kLow;
    Handlers h;
    h.on_connected = [this](ConnId) { connected_ = true; };
    h.on_close = [this](ConnId, Op, int) { closed_ = true; };
    h.on_high_water = [this](ConnId c, std::size_t queued) {
      EXPECT_EQ(c, id_);
      EXPECT_GT(queued, kHigh);
      Note('H');
    };
    h.on_drained = [this](ConnId c) {
      EXPECT_EQ(c, id_);
      Note('D');
    };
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
  std::string events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  // Sends a burst the peer does not read yet; the bytes it should read.
  std::string Fill(unsigned seed) {
    std::string data = Pattern(kBurst, seed);
    for (std::size_t off = 0; off < data.size(); off += kPiece) {
      EXPECT_TRUE(agent_->Send(id_, std::string_view(data).substr(off, kPiece)));
    }
    return data;
  }

 private:
  void Note(char e) {
    std::lock_guard lk(mu_);
    events_ += e;
  }

  std::uint16_t port_ = 0;
  RawSocket listener_;
  RawSocket peer_;
  std::unique_ptr<TcpAgent> agent_;
  ConnId id_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::string events_;
};

TEST(WaterMarksTest, ASlowReaderRaisesHighWaterAndDrainedOncePerCrossing) {
  MarkedLink link;
  std::string expected;
  for (unsigned round = 0; round < 2; ++round) {
    const std::string data = link.Fill(round + 1);
    expected += "H";
    // Nothing is read: the queue stays above the low mark, so no drained event yet.
    ASSERT_TRUE(WaitUntil([&] { return link.events() == expected; })) << link.events();
    EXPECT_GT(link.agent().PendingSendBytes(link.id()), kLow);
    std::string got;
    ASSERT_TRUE(link.peer().ReadExactly(data.size(), &got));
    EXPECT_TRUE(got == data);
    expected += "D";
    ASSERT_TRUE(WaitUntil([&] { return link.events() == expected; })) << link.events();
    EXPECT_EQ(link.agent().PendingSendBytes(link.id()), 0u);
  }
}

TEST(WaterMarksTest, DrainWaitersRunOnceTheQueueIsDownToTheirLevel) {
  MarkedLink link;
  const std::string data = link.Fill(7);
  ASSERT_GT(link.agent().PendingSendBytes(link.id()), kHigh);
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

// Every way a held connection can end lets its waiters go, without a drained
// event, and leaves nothing queued.
enum class End { kForcedDisconnect, kGracefulDisconnect, kPeerGone, kStop };

class WaterMarksEndTest : public ::testing::TestWithParam<End> {};

TEST_P(WaterMarksEndTest, AnEndWhileHeldReleasesEverything) {
  MarkedLink link;
  link.Fill(3);
  ASSERT_TRUE(WaitUntil([&] { return link.events() == "H"; }));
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
  const std::string events = link.events();
  // A graceful end writes the queue out, which drains it; the others only close.
  EXPECT_EQ(events, GetParam() == End::kGracefulDisconnect ? "HD" : "H");
}

INSTANTIATE_TEST_SUITE_P(Ends, WaterMarksEndTest,
                         ::testing::Values(End::kForcedDisconnect, End::kGracefulDisconnect,
                                           End::kPeerGone, End::kStop));

}  // namespace
}  // namespace portlyn::net
