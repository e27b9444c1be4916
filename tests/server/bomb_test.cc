// Compressed packs from a client cannot make the node hold much memory: a pack
// inflates to at most what a client ever sends (with a margin), and what an
// account's visitors have queued stays within the account's budget however
// many visitors never read.
#include <gtest/gtest.h>

#include <fstream>

#include "server/payload_codec.h"
#include "server/relay_node.h"
#include "server/service_fixture.h"

namespace portlyn::server::testing {
namespace {

constexpr std::size_t kBudget = 4u << 20;

// Resident memory of this process in KiB (for the figures printed).
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A visitor that reads nothing, with a small receive buffer so the node's queue
// forms at once instead of in the system's buffers.
int StalledVisitor(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class BombTest : public ServiceFixture {
 protected:
  void Adjust(ServiceOptions* options) override { options->account_queue_budget = kBudget; }

  // A started compressed mapping; its w_port.
  std::uint16_t StartCompressed(ChannelPeer* peer, Started* started) {
    const std::uint16_t w_port = FreePort();
    Doc added = AddMapping(peer, "TCP", std::to_string(w_port), "compress_");
    EXPECT_TRUE(added);
    if (!added) return 0;
    *started = StartOnNode(peer, added->GetText("nnid"), "TCP");
    EXPECT_TRUE(started->report && started->report->GetText("msg") == "ok");
    EXPECT_EQ(started->reply->GetText("compress"), "1");
    return w_port;
  }
};

TEST_F(BombTest, QueuesOfAnAccountStayWithinItsBudget) {
  auto peer = LoggedIn("boris");
  Started started;
  const std::uint16_t w_port = StartCompressed(peer.get(), &started);
  ASSERT_NE(w_port, 0);
  PayloadCodec codec;
  codec.compress = true;
  const std::string bomb = codec.Encode(std::string(kMaxDecodedPack, '\0'));
  ASSERT_LT(bomb.size(), 2048u);

  constexpr int kVisitors = 12;
  constexpr int kPacksEach = 64;  // 16 MiB inflated per visitor
  const long rss_before = ResidentKib();
  std::vector<int> visitors;
  std::vector<std::unique_ptr<PackPeer>> links;
  for (int i = 0; i < kVisitors; ++i) {
    int fd = StalledVisitor(w_port);
    ASSERT_GE(fd, 0);
    visitors.push_back(fd);
    Doc join = started.link->WaitFor("WSjoin_TCP");
    ASSERT_TRUE(join);
    links.push_back(OpenVisitorLink(join->GetText("wid")));
    for (int p = 0; p < kPacksEach; ++p) ASSERT_TRUE(links.back()->Send(bomb));
  }
  // Every visitor link ends up waiting: its visitor or its account is backed up.
  EXPECT_TRUE(WaitUntil([&] { return service_->node()->PausedCount() == kVisitors; }));
  const std::size_t queued = service_->node()->QueuedTowardsVisitors();
  EXPECT_LE(queued, kBudget + 2 * kVisitors * kMaxDecodedPack);
  const long rss_peak = ResidentKib();

  for (int fd : visitors) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return service_->node()->QueuedTowardsVisitors() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return service_->node()->PausedCount() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a housekeeping round or two
  std::printf("figures: %d visitors x %zu KiB sent; queued %zu KiB; RSS %ld -> %ld -> %ld KiB\n",
              kVisitors, kPacksEach * bomb.size() / 1024, queued / 1024, rss_before, rss_peak,
              ResidentKib());
}

TEST_F(BombTest, APackThatInflatesPastTheCapClosesItsVisitor) {
  auto peer = LoggedIn("bella");
  Started started;
  const std::uint16_t w_port = StartCompressed(peer.get(), &started);
  ASSERT_NE(w_port, 0);
  PayloadCodec codec;
  codec.compress = true;
  struct Case {
    std::size_t inflated;
    bool delivered;
  };
  const Case cases[] = {
      {128u << 10, true}, {kMaxDecodedPack, true}, {kMaxDecodedPack + 1, false}, {8u << 20, false}};
  for (const auto& c : cases) {
    TcpVisitor visitor;
    ASSERT_TRUE(visitor.Connect(w_port));
    Doc join = started.link->WaitFor("WSjoin_TCP");
    ASSERT_TRUE(join);
    auto link = OpenVisitorLink(join->GetText("wid"));
    ASSERT_TRUE(link->Send(codec.Encode(std::string(c.inflated, 'z'))));
    if (c.delivered) {
      EXPECT_EQ(visitor.Read(c.inflated).size(), c.inflated) << c.inflated;
    } else {
      EXPECT_TRUE(link->WaitClosed()) << c.inflated;
      EXPECT_TRUE(visitor.WaitClosed()) << c.inflated;
    }
  }
}

}  // namespace
}  // namespace portlyn::server::testing
