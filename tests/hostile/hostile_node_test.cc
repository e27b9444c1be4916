// The client against a node that misbehaves: start replies repeated on one link,
// compression bombs, floods of visitor announcements, absurd limits and payload
// keys the cipher refuses. Each test plays the node with the real framing and
// cipher; the control server is the real one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/net/tcp_agent.h"
#include "common/net/zlib_codec.h"
#include "hostile/scripted_node.h"

namespace portlyn::hostile {
namespace {

// A local service that takes connections (in the kernel's backlog) and never reads.
class DeafService {
 public:
  DeafService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~DeafService() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One zlib stream of n bytes of a repeating pattern: a few KB on the wire.
std::string Bomb(std::size_t n) {
  std::string plain(n, '\0');
  for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>('a' + i % 7);
  std::string z;
  EXPECT_TRUE(net::Compress(plain, &z));
  return z;
}

// A node that answers "back start_nat" again and again on one link, each time with a
// new token, leaves the client with one instance; once the link closes, threads and
// descriptors are back where they were before the mapping started.
TEST_F(HostileNodeTest, RepeatedStartRepliesOnOneLinkLeaveOneInstance) {
  const std::string nnid = AddServerMapping("again", "TCP", "black_");
  StartWith({});
  ASSERT_FALSE(HasFatalFailure());
  const int threads_before = Threads();
  const int fds_before = OpenDescriptors();
  const ConnId link = LinkUp(nnid);
  ASSERT_NE(link, 0u);
  constexpr int kReplies = 30;
  StartReply r;
  r.name = "again";
  for (int i = 0; i < kReplies; ++i) {
    r.token = "again-" + std::to_string(i);
    node_->Send(link, ReplyText(r, nnid));
  }
  ASSERT_TRUE(WaitFor([&] { return Engine().HasInstance(r.token); }));
  ASSERT_TRUE(WaitFor([&] { return Engine().EngineList().size() == kReplies; }));
  const std::vector<std::string> tokens = Engine().EngineList();
  const auto running = std::count_if(tokens.begin(), tokens.end(),
                                     [&](const std::string& t) { return Engine().HasInstance(t); });
  std::printf(
      "after %d start replies: %ld instance(s), %d threads (%d before), %d fds (%d before), "
      "RSS %zu KB\n",
      kReplies, static_cast<long>(running), Threads(), threads_before, OpenDescriptors(),
      fds_before, ResidentBytes() / 1024);
  EXPECT_EQ(running, 1);
  EXPECT_EQ(State(mapping::kNatToken, nnid), r.token);
  EXPECT_TRUE(WaitFor([&] {
    client_->log().Flush(std::chrono::seconds(1));
    return LogLinesWith("again", "原映射实例已关闭") == kReplies - 1;
  })) << LogLinesWith("again", "原映射实例已关闭");

  parts_.engine->StopMapping(nnid, "测试停止");
  ASSERT_TRUE(WaitFor([&] { return node_->LinkClosed(link); }));
  ASSERT_TRUE(WaitFor([&] { return !Engine().HasInstance(r.token); }));
  // A few threads of their own come and go (the store's helpers, task threads).
  EXPECT_TRUE(WaitFor([&] { return Threads() <= threads_before + 2; }))
      << Threads() << " threads, " << threads_before << " before";
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= fds_before + 2; }))
      << OpenDescriptors() << " descriptors, " << fds_before << " before";
}

// A pack that inflates past the cap closes its visitor with a log line instead of
// reaching the local service; packs under the cap towards a local service that does
// not read stay within the instance's budget of queued bytes.
TEST_F(HostileNodeTest, CompressedPacksStayWithinTheCapAndTheInstancesBudget) {
  DeafService deaf;
  const std::string nnid = AddServerMapping("bomb", "TCP", "black_compress_", deaf.port());
  engine::LifecycleOptions options;
  options.queued_budget = 8u << 20;
  StartWith(options);
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t rss_before = ResidentBytes();
  const ConnId link = LinkUp(nnid);
  StartReply r;
  r.token = "bomb-1";
  r.name = "bomb";
  r.local_port = deaf.port();
  r.compress = "1";
  ASSERT_TRUE(StartInstance(link, r, nnid));

  // One pack of 64 MiB inflated.
  Announce(link, r.token, "wid-bomb");
  ASSERT_TRUE(WaitFor([&] { return node_->VisitorOf("wid-bomb") != 0; }));
  const ConnId bomb = node_->VisitorOf("wid-bomb");
  const std::string big = Bomb(64u << 20);
  ASSERT_LT(big.size(), 256u * 1024);
  ASSERT_TRUE(node_->data_agent().Send(bomb, big));
  EXPECT_TRUE(WaitFor([&] { return node_->VisitorClosed(bomb); }));
  ASSERT_TRUE(client_->log().Flush(std::chrono::seconds(20)));
  EXPECT_EQ(LogLinesWith("bomb", "解压后超过 1 MB，已断开该访客连接"), 1);

  // Eight visitors, each with 24 packs of about 1 MB inflated.
  constexpr int kVisitors = 8;
  constexpr int kPacks = 24;
  const std::string pack = Bomb(1000000);
  std::vector<ConnId> visitors;
  for (int v = 0; v < kVisitors; ++v) Announce(link, r.token, "wid-" + std::to_string(v));
  for (int v = 0; v < kVisitors; ++v) {
    const std::string wid = "wid-" + std::to_string(v);
    ASSERT_TRUE(WaitFor([&] { return node_->VisitorOf(wid) != 0; }));
    visitors.push_back(node_->VisitorOf(wid));
  }
  for (int i = 0; i < kPacks; ++i) {
    for (ConnId v : visitors) ASSERT_TRUE(node_->data_agent().Send(v, pack));
  }
  // Until the client stops taking packs: the node's queues no longer move.
  std::size_t most = 0;
  std::size_t last_pending = static_cast<std::size_t>(-1);
  int still = 0;
  WaitFor([&] {
    std::size_t queued = 0;
    for (const engine::VisitorRow& row : Engine().Visitors(r.token)) {
      queued += Engine().QueuedBytes(r.token, row.id).second;
    }
    most = std::max(most, queued);
    const std::size_t pending = node_->data_agent().TotalPendingSendBytes();
    still = pending == last_pending ? still + 1 : 0;
    last_pending = pending;
    return still >= 100;
  });
  std::printf("most queued towards the local service: %zu KB; RSS %zu KB (%zu KB before)\n",
              most / 1024, ResidentBytes() / 1024, rss_before / 1024);
  EXPECT_GT(most, 4u << 20);  // the budget was reached
  // The budget, plus at most one pack per visitor that was on its way.
  EXPECT_LE(most, (8u << 20) + kVisitors * engine::kMaxInflatedPack);
}

// A flood of announcements on one mapping is capped at the client's own limit,
// whatever the node allows; every announcement gets its log line, another mapping
// still serves its visitor, and nothing stays open once the node lets go.
TEST_F(HostileNodeTest, AnnouncementFloodIsCappedAndLeavesTheOtherMappingWorking) {
  EchoService echo;
  const std::string flood_id = AddServerMapping("flood", "TCP", "black_", echo.port());
  const std::string other_id = AddServerMapping("other", "TCP", "black_", echo.port());
  engine::LifecycleOptions options;
  options.max_visitors = 40;
  StartWith(options);
  ASSERT_FALSE(HasFatalFailure());
  // Each announcement's line counts here: none is summed up with the next.
  client_->log().SetRepeatInterval(std::chrono::milliseconds(0));
  const int fds_before = OpenDescriptors();
  const ConnId flood_link = LinkUp(flood_id);
  StartReply flood;
  flood.token = "flood-1";
  flood.name = "flood";
  flood.local_port = echo.port();
  flood.jd_con = "0";  // the node sets no limit
  ASSERT_TRUE(StartInstance(flood_link, flood, flood_id));
  const ConnId other_link = LinkUp(other_id);
  StartReply other = flood;
  other.token = "other-1";
  other.name = "other";
  ASSERT_TRUE(StartInstance(other_link, other, other_id));
  const int fds_running = OpenDescriptors();

  constexpr int kAnnouncements = 300;
  for (int i = 0; i < kAnnouncements; ++i) {
    Announce(flood_link, flood.token, "flood-" + std::to_string(i));
  }
  // Every announcement has its line in the mapping's log: joined or turned away.
  ASSERT_TRUE(WaitFor([&] {
    client_->log().Flush(std::chrono::seconds(1));
    return LogLinesWith("flood", "连接IP：203.0.113.9") == kAnnouncements;
  })) << LogLinesWith("flood", "连接IP：203.0.113.9");
  EXPECT_EQ(LogLinesWith("flood", "连接数已达上限（40），已拒绝访客"), kAnnouncements - 40);
  EXPECT_LE(Engine().Stats(flood.token).online, 40);
  std::printf("flood of %d: %d fds (%d running, %d before), %d threads, RSS %zu KB\n",
              kAnnouncements, OpenDescriptors(), fds_running, fds_before, Threads(),
              ResidentBytes() / 1024);

  // The other mapping's visitor is served meanwhile.
  Announce(other_link, other.token, "other-visitor");
  ASSERT_TRUE(WaitFor([&] { return node_->VisitorOf("other-visitor") != 0; }));
  const ConnId visitor = node_->VisitorOf("other-visitor");
  ASSERT_TRUE(node_->data_agent().Send(visitor, std::string_view("ping")));
  EXPECT_TRUE(WaitFor([&] { return node_->Received(visitor) == "ping"; }));

  // The node lets every visitor go: nothing of them stays open in the client.
  node_->DropAllVisitors();
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= fds_running + 2; }))
      << OpenDescriptors() << " descriptors, " << fds_running << " before the flood";
}

// With the process out of descriptors, connects that fail leave nothing open, and
// every log line waits for the disk instead of being lost.
TEST_F(HostileNodeTest, ConnectsFailingForLackOfDescriptorsLeakNothingAndLoseNoLine) {
  EchoService echo;
  const std::string nnid = AddServerMapping("scarce", "TCP", "black_", echo.port());
  engine::LifecycleOptions options;
  options.max_visitors = 1000;
  options.visitor_descriptors = 100000;  // the engine does not refuse: the system does
  StartWith(options);
  ASSERT_FALSE(HasFatalFailure());
  const ConnId link = LinkUp(nnid);
  StartReply r;
  r.token = "scarce-1";
  r.name = "scarce";
  r.local_port = echo.port();
  ASSERT_TRUE(StartInstance(link, r, nnid));
  ASSERT_TRUE(client_->log().Flush(std::chrono::seconds(20)));
  const int fds_running = OpenDescriptors();

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit scarce = saved;
  scarce.rlim_cur = static_cast<rlim_t>(fds_running + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
  constexpr int kAnnouncements = 150;
  for (int i = 0; i < kAnnouncements; ++i) {
    Announce(link, r.token, "scarce-" + std::to_string(i));
  }
  // Every announcement was handled (joined or failed), and the visitors the client
  // holds no longer change.
  const bool handled = WaitFor(
      [&] { return client_->store().Get("request=" + r.token) == std::to_string(kAnnouncements); });
  std::int64_t last = -1;
  int still = 0;
  WaitFor([&] {
    const std::int64_t online = Engine().Stats(r.token).online;
    still = online == last ? still + 1 : 0;
    last = online;
    return still >= 200;
  });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(handled);
  std::printf("with %d descriptors: %zu of %d visitors reached the node\n", fds_running + 40,
              node_->IdentifiedVisitors(), kAnnouncements);
  EXPECT_LT(node_->IdentifiedVisitors(), static_cast<std::size_t>(kAnnouncements));

  // Connections the node could not take while it was short itself come in late.
  EXPECT_TRUE(WaitFor([&] {
    node_->DropAllVisitors();
    return OpenDescriptors() <= fds_running + 2;
  })) << OpenDescriptors()
      << " descriptors, " << fds_running << " before";
  // One more line after the disk is reachable again brings every waiting one out.
  parts_.engine->StopMapping(nnid, "测试停止");
  EXPECT_TRUE(WaitFor([&] {
    client_->log().Flush(std::chrono::seconds(1));
    return LogLinesWith("scarce", "远程客户已加入") == kAnnouncements &&
           LogLinesWith("scarce", "测试停止") == 1;
  })) << LogLinesWith("scarce", "远程客户已加入");
  EXPECT_EQ(client_->log().lost_lines(), 0u);
}

// Limits from the node that are negative, zero or beyond any number neither stall
// the local service's direction nor overflow; the same for a later limit update.
TEST_F(HostileNodeTest, AbsurdLimitsNeitherStallNorOverflow) {
  EchoService echo;
  const std::string nnid = AddServerMapping("limits", "TCP", "black_", echo.port());
  StartWith({});
  ASSERT_FALSE(HasFatalFailure());
  const ConnId link = LinkUp(nnid);
  struct Case {
    std::string speed, buffer, buffer_num, jd_buffer;
  };
  const Case cases[] = {
      {"-5", "1", "1", "1"},
      {"0", "0", "0", "0"},
      {"99999999999999999999", "99999999999999999999", "-3", "99999999999999999999"},
      {"1", "-99999999999999999999", "99999999999999999999", "-7"},
  };
  const std::string payload(300 * 1024, 'x');
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed + " " + c.buffer + " " + c.buffer_num + " " + c.jd_buffer);
    StartReply r;
    r.token = "limits-" + std::to_string(++n);
    r.name = "limits";
    r.local_port = echo.port();
    r.fm = "0";
    r.speed = c.speed;
    r.buffer = c.buffer;
    r.buffer_num = c.buffer_num;
    r.jd_buffer = c.jd_buffer;
    ASSERT_TRUE(StartInstance(link, r, nnid));
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        common::JsonDoc change;
        change.SetText("type", "back change_nat_info");
        change.SetText("nat_token", r.token);
        change.SetText("speed", c.speed);
        change.SetText("maxcon", "10 / 10 / 10");
        change.SetText("buffer", c.buffer);
        change.SetText("buffer_num", c.buffer_num);
        change.SetText("jd_buffer", c.jd_buffer);
        node_->Send(link, change.Serialise());
      }
      const std::string wid = r.token + "-" + std::to_string(round);
      Announce(link, r.token, wid);
      ASSERT_TRUE(WaitFor([&] { return node_->VisitorOf(wid) != 0; }));
      const ConnId v = node_->VisitorOf(wid);
      for (std::size_t off = 0; off < payload.size(); off += 64 * 1024) {
        node_->data_agent().Send(v, std::string_view(payload).substr(off, 64 * 1024));
      }
      EXPECT_TRUE(WaitFor([&] { return node_->ReceivedSize(v) == payload.size(); }))
          << node_->ReceivedSize(v);
    }
  }
}

// A payload key the cipher refuses (under 16 bytes) starts nothing: the mapping's log
// says why, and the control server hears it in the start report.
TEST_F(HostileNodeTest, ShortPayloadKeyIsRefusedWithALogLine) {
  const std::string nnid = AddServerMapping("shortkey", "TCP", "black_encrypt_");
  StartWith({});
  ASSERT_FALSE(HasFatalFailure());
  const ConnId link = LinkUp(nnid);
  StartReply r;
  r.token = "short-1";
  r.name = "shortkey";
  r.encrypt = "abc123456";
  node_->Send(link, ReplyText(r, nnid));
  const std::string why = "节点下发的加密密钥只有 9 字节（至少 16 字节），映射未启动";
  EXPECT_TRUE(WaitFor([&] { return service_log_.Count({"reports a refused start: ", why}) == 1; }));
  EXPECT_TRUE(WaitFor([&] {
    client_->log().Flush(std::chrono::seconds(1));
    return LogLinesWith("shortkey", why) == 1;
  }));
  EXPECT_FALSE(Engine().HasInstance(r.token));
  EXPECT_TRUE(WaitFor([&] { return node_->LinkClosed(link); }));
}

}  // namespace
}  // namespace portlyn::hostile
