// The service under a hostile crowd: each attack runs for a bounded time from
// addresses spread over 127.0.0.0/8 beside a legitimate client whose every round
// (log in, start a mapping, relay a visitor) must succeed, with the process's
// memory growth under a stated bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "server/control_server.h"
#include "server/crowd_peers.h"
#include "server/relay_node.h"

namespace portlyn::server::testing {
namespace {

// Each crowd test prepares alice's account and mapping first, because every legitimate round logs
// in as alice and uses that mapping. Load then comes from Crowd threads or from raw links driven
// by the test thread, while rounds run on a thread of their own; the job-queue test starts its
// rounds only after the load. The tests end by comparing counters kept by the service with what
// the load attempted. Service, crowd and client share one process, so memory and CPU readings
// cover all three. The deadline test is the exception: it needs neither a crowd nor rounds, only
// one idle link for each port.
constexpr std::size_t kMiB = std::size_t{1} << 20;
// Failed rounds count towards this number too, so a broken client ends the wait and is reported
// afterwards instead of hanging the test. Rounds are half a second apart, so eight of them keep
// the load on for at least 3.5 seconds.
constexpr int kRounds = 8;

// Idle encrypted links (handshake done, heartbeats, never a login or a start)
// from 40 addresses on both pack ports, against a table of 160 connections.
class IdleCrowdTest : public CrowdFixture {
 protected:
  // Forty addresses with 4 idle links each could hold 160 connections, the whole table, so the
  // limit per address is not enough here. The total of 48 is what leaves 112 places for others.
  void Limits(ServerConfig& c) override {
    c.limits.idle_links_per_address = 4;
    c.limits.idle_links_total = 48;
    c.limits.max_connections = 160;
  }
};

// Eight threads want 60 links each, 480 in all and three times the table. Each thread walks its
// slots over and over, sending a heartbeat on links that are still up and reopening those the
// service closed.
TEST_F(IdleCrowdTest, IdleEncryptedLinksNeverTakeEverySlot) {
  PrepareClient();
  const std::size_t rss_before = ProcessRssBytes();
  std::atomic<int> opened{0};
  Crowd crowd;
  crowd.Start(8, [&](int t, std::atomic<bool>& stop) {
    constexpr int kSlots = 5 * 12;  // 5 addresses, 6 links on each port
    std::vector<std::unique_ptr<RawChannel>> slots(kSlots);
    while (!stop) {
      for (int i = 0; i < kSlots && !stop; ++i) {
        const bool control = i % 2 == 0;
        auto& slot = slots[i];
        // A zero timeout only looks and does not wait. The look also reads and drops up to 4096
        // pending bytes, which keeps answers from piling up on a link that is otherwise never
        // read.
        if (slot && !slot->link.ClosedByPeer(0)) {
          common::JsonDoc heart;
          heart.SetText("type", "heart");
          // The control port's heartbeat is a fixed text sent outside the message cipher, so it
          // goes straight to the link; the node link's heartbeat is an encrypted JSON message.
          if (control) {
            slot->link.SendPack(kHeartbeatText);
          } else {
            slot->Send(heart);
          }
          continue;
        }
        // Replacing the slot destroys the old channel, whose link closes its descriptor, and the
        // new channel draws a fresh key.
        slot = std::make_unique<RawChannel>();
        if (slot->Open(control ? ports_.control : ports_.node_link, CrowdAddress(t * 5 + i / 12),
                       control ? control_pem_ : node_pem_, control) &&
            slot->Welcomed()) {
          // Counts welcomed handshakes, reopened slots included, so the figure can pass the 480
          // slots.
          ++opened;
        }
      }
    }
  });
  StartRounds();
  std::size_t held_peak = 0;
  // Waits for the same condition as FinishRounds, but samples the connection count at each check.
  // The lock is needed because the rounds thread updates both counters.
  WaitUntil([&] {
    held_peak = std::max(held_peak, service_->ConnectionsHeld());
    std::lock_guard lock(rounds_mutex_);
    return rounds_ok_ + static_cast<int>(rounds_failed_.size()) >= kRounds;
  });
  // Still needed after the wait above: it sets the stop flag and joins the rounds thread. The
  // crowd is stopped only afterwards, so that each round runs under load.
  FinishRounds(kRounds);
  crowd.Stop();
  // The subtraction is unsigned, so the smaller reading is taken off: with 80 MiB before and 70
  // MiB now the result is 0 and not a huge wrapped number.
  const std::size_t grown = ProcessRssBytes() - std::min(rss_before, ProcessRssBytes());
  ExpectEveryRoundSucceeded(kRounds);
  // A few more than the table while evicted links close.
  EXPECT_LE(held_peak, service_->ConnectionLimit() + 16);
  EXPECT_LT(grown, 64 * kMiB);
  const int refusals = log_.Count({"refused"}) + log_.Count({"for a newcomer"});
  std::printf(
      "figures: %d idle links opened by the crowd, %zu connections held at most of %zu, %d "
      "refusal lines logged, memory grew %.1f MiB (bound 64)\n",
      opened.load(), held_peak, service_->ConnectionLimit(), refusals,
      static_cast<double>(grown) / kMiB);
  // More welcomes than the idle total of 48 show that the limit was really reached; otherwise a
  // crowd that barely connected would pass.
  EXPECT_GT(opened.load(), 48);
  EXPECT_LT(refusals, opened.load());
}

class IdleDeadlineTest : public CrowdFixture {
 protected:
  void Limits(ServerConfig& c) override {
    c.limits.login_deadline_ms = 1500;
    c.limits.start_deadline_ms = 1500;
  }
};

// Each idle link keeps sending heartbeats until the service closes it, so traffic alone must not
// extend its deadline. Bob's session is opened before both links, and so has outlived the same
// period when it is checked at the end.
TEST_F(IdleDeadlineTest, LinksThatNeverLogInGoAtTheirDeadlineHeartbeatsOrNot) {
  auto logged_in = LoggedIn("bob");
  for (bool control : {true, false}) {
    RawChannel idle;
    ASSERT_TRUE(idle.Open(control ? ports_.control : ports_.node_link, "127.0.0.9",
                          control ? control_pem_ : node_pem_, control));
    ASSERT_TRUE(idle.Welcomed());
    common::JsonDoc heart;
    heart.SetText("type", "heart");
    EXPECT_TRUE(WaitUntil([&] {
      if (control) {
        idle.link.SendPack(kHeartbeatText);
      } else {
        idle.Send(heart);
      }
      // Waiting up to 100 ms here also paces the heartbeats. Failed sends are ignored, because
      // this check is what detects the close.
      return idle.link.ClosedByPeer(100);
    })) << control;
  }
  // The logged-in session is still served.
  logged_in->SendHeartbeat();
  logged_in->Send(MakeDoc({{"type", "get_template_info"}}));
  EXPECT_TRUE(logged_in->WaitFor("back get_template_info"));
}

// One captured sealed key replayed by 4 addresses x 32 connections on the control
// port, one captured sealed visitor id by 300 visitor links of one address, and
// fresh sealed-looking garbage from one more address.
class ReplayCrowdTest : public CrowdFixture {};

// Threads 0 to 3 replay one sealed key on 32 control connections each, thread 4 replays one
// visitor id on 300 data connections, and thread 5 seals a new value for every attempt.
TEST_F(ReplayCrowdTest, ReplayedSealedKeysAreRefusedUnopened) {
  PrepareClient();
  const std::string captured_key = common::SealWithPublicKey(common::RandomText(32), control_pem_);
  const std::string captured_wid = common::SealWithPublicKey(common::RandomText(32), node_pem_);
  // Preparing the client has already opened sealed keys, so the count so far is taken off later.
  const std::uint64_t opened_before =
      service_->control()->SealedKeysOpened() + service_->node()->SealedKeysOpened();
  std::atomic<int> attempts{0};
  const double process_before = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const std::size_t rss_before = ProcessRssBytes();
  Crowd crowd;
  crowd.Start(6, [&](int t, std::atomic<bool>& stop) {
    const bool wid = t == 4;
    const bool garbage = t == 5;
    const int width = wid ? 300 : 32;
    std::vector<std::unique_ptr<RawLink>> links(width);
    const std::string from = CrowdAddress(100 + t);
    std::string sealed = wid ? captured_wid : captured_key;
    while (!stop) {
      for (auto& link : links) {
        if (stop) break;
        // The open() test matters because poll ignores a negative descriptor and reports nothing,
        // so a link whose socket could not be created would look alive and never be retried.
        if (link && link->open() && !link->ClosedByPeer(0)) continue;
        link = std::make_unique<RawLink>();
        const std::uint16_t port = wid ? ports_.data : ports_.control;
        if (!link->Connect(port, from)) continue;
        if (garbage) sealed = common::SealWithPublicKey(common::RandomText(32), node_pem_);
        common::JsonDoc auth;
        auth.SetText("type", "auth");
        auth.SetText("ckey", sealed);
        // A visitor link starts with the bare sealed value, while the control port expects it
        // inside an auth message. No answer is read; the next pass over the links notices a close.
        link->SendPack(wid ? sealed : auth.SerialiseWire());
        ++attempts;
      }
    }
  });
  StartRounds();
  FinishRounds(kRounds);
  // Each crowd thread adds its CPU time only as it ends, so cpu_s() is complete only after this
  // join.
  crowd.Stop();
  const double process_s = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_before;
  // Process time minus the crowd's share: 10 s in total with 6 s in the crowd leaves 4 s. The
  // floor of a millisecond keeps the ratio printed below from dividing by zero.
  const double service_s = std::max(1e-3, process_s - crowd.cpu_s());
  const std::uint64_t openings = service_->control()->SealedKeysOpened() +
                                 service_->node()->SealedKeysOpened() - opened_before;
  const std::size_t grown = ProcessRssBytes() - std::min(rss_before, ProcessRssBytes());
  ExpectEveryRoundSucceeded(kRounds);
  EXPECT_LT(grown, 64 * kMiB);
  std::printf(
      "figures: %d replayed or fresh handshakes, %llu private-key openings; attacker CPU %.2f s, "
      "service CPU %.2f s (the legitimate client's included): %.2f attacker seconds per service "
      "second; memory grew %.1f MiB (bound 64)\n",
      attempts.load(), static_cast<unsigned long long>(openings), crowd.cpu_s(), service_s,
      crowd.cpu_s() / service_s, static_cast<double>(grown) / kMiB);
  // The replays cost nothing; only the rounds' keys and the garbage address's
  // rate-limited values were opened.
  EXPECT_LT(openings, static_cast<std::uint64_t>(attempts.load()) / 4);
}

// 20 addresses guessing passwords (the real hash strength) against one account
// and unknown names.
class GuessCrowdTest : public CrowdFixture {
 protected:
  // The same value is used to hash the test's accounts and to set up the service, so both change
  // together. The other tests keep the cheap 1000 iterations.
  int PasswordIterations() override { return kDefaultPasswordIterations; }
};

TEST_F(GuessCrowdTest, PasswordGuessesNeitherStallTheJobThreadNorEachCostAHash) {
  PrepareClient();
  AddHashedAccount("victim", "correcthorse");
  std::atomic<int> guesses{0};
  const double process_before = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  Crowd crowd;
  crowd.Start(20, [&](int t, std::atomic<bool>& stop) {
    const std::string from = CrowdAddress(200 + t);
    while (!stop) {
      RawChannel channel;
      // The channel lives for one pass of the outer loop, so a failed handshake, a broken link or
      // 20 guesses all lead to a new connection from the same address.
      if (!channel.Open(ports_.control, from, control_pem_, true) || !channel.Welcomed()) continue;
      for (int i = 0; i < 20 && !stop; ++i) {
        common::JsonDoc login;
        login.SetText("type", "login");
        // Five of every 20 guesses (i = 3, 7, 11, 15, 19) use unknown names and the other 15 aim
        // at the victim. Thread 2 at i = 3 tries "guess203" for "nobody3".
        login.SetText("name", i % 4 == 3 ? "nobody" + std::to_string(i) : "victim");
        login.SetText("password", "guess" + std::to_string(t * 100 + i));
        if (!channel.Send(login)) break;
        ++guesses;
        // Waiting for a pack after each guess keeps the connection from flooding ahead of the
        // service; what the pack says does not matter.
        if (!channel.link.ReadPack()) break;
      }
    }
  });
  StartRounds();
  FinishRounds(kRounds);
  crowd.Stop();
  const double service_s =
      std::max(1e-3, CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_before - crowd.cpu_s());
  ExpectEveryRoundSucceeded(kRounds);
  const std::uint64_t checks = service_->control()->PasswordChecks();
  std::printf(
      "figures: %d guesses, %llu password hashes; attacker CPU %.2f s, service CPU %.2f s: %.2f "
      "attacker seconds per service second\n",
      guesses.load(), static_cast<unsigned long long>(checks), crowd.cpu_s(), service_s,
      crowd.cpu_s() / service_s);
  // No earlier count is taken off, so the legitimate logins are included. With 400 guesses at most
  // 99 hashes pass.
  EXPECT_LT(checks, static_cast<std::uint64_t>(guesses.load()) / 4);
}

// An ordinary user with a running mapping asks for its 60 KiB access list (node
// link) and its account sections (control) over and over and never reads.
class BacklogCrowdTest : public CrowdFixture {};

TEST_F(BacklogCrowdTest, UnreadAnswersStopTheLinkBeingReadAndStayBounded) {
  PrepareClient();
  auto mallory = LoggedIn("mallory");
  Doc added = AddMapping(mallory.get(), "TCP", std::to_string(FreePort()), "black_");
  ASSERT_TRUE(added);
  const std::size_t rss_before = ProcessRssBytes();
  // The node link, on a raw socket with a small receive buffer.
  mallory->Send(MakeDoc(
      {{"type", "get_server_ip"}, {"cid", "0"}, {"protocol", "TCP"}, {"server", "本地线路"}}));
  ASSERT_TRUE(mallory->WaitFor("back get_server_ip"));
  RawChannel link;
  // The small receive buffer is set before connecting, so unread answers soon fill the kernel's
  // buffers and back up into the service.
  ASSERT_TRUE(link.Open(ports_.node_link, "127.0.0.1", node_pem_, false, false, 4096));
  ASSERT_TRUE(link.Welcomed());
  common::JsonDoc start;
  start.SetText("type", "start_nat");
  start.SetText("name", "mallory");
  start.SetText("nnid", added->GetText("nnid"));
  ASSERT_TRUE(link.Send(start));
  auto reply = link.link.ReadPack();
  ASSERT_TRUE(reply);
  common::JsonDoc started;
  ASSERT_TRUE(started.ParseWire(common::TwoLayerCipher::Decrypt(*reply, link.key)));
  // Starting a mapping takes two steps: the node link's reply carries a token, and the control
  // channel must report it back.
  mallory->Send(MakeDoc({{"type", "start_nat"},
                         {"nat_token", started.GetText("token")},
                         {"result", "ok"},
                         {"cid", "0"}}));
  ASSERT_TRUE(mallory->WaitFor("back start_nat"));
  std::string list;
  // Each entry is distinct until 62,500 have been made, so the list is really that long: i = 507
  // gives "10.2.7.*".
  for (int i = 0; list.size() < 60000; ++i) {
    list += "10." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ".*\n";
  }
  common::JsonDoc set;
  set.SetText("type", "setlist");
  set.SetText("nnid", added->GetText("nnid"));
  set.SetText("mode", "黑名单");
  set.SetText("text", list);
  ASSERT_TRUE(link.Send(set));
  // The control channel of the same user, raw too.
  RawChannel control;
  ASSERT_TRUE(control.Open(ports_.control, "127.0.0.1", control_pem_, true, false, 4096));
  ASSERT_TRUE(control.Welcomed());
  common::JsonDoc login;
  login.SetText("type", "login");
  login.SetText("name", "mallory");
  login.SetText("password", "secret1");
  // From here on neither raw link is read again, not even for the answers to setlist and login.
  ASSERT_TRUE(control.Send(login));

  StartRounds();
  std::size_t sent = 0;
  std::size_t queued_peak = 0;
  common::JsonDoc getlist;
  getlist.SetText("type", "getlist");
  getlist.SetText("nnid", added->GetText("nnid"));
  getlist.SetText("mode", "黑名单");
  common::JsonDoc all_info;
  all_info.SetText("type", "get_all_info");
  all_info.SetText("name", "mallory");
  bool node_open = true, control_open = true;
  for (int i = 0; i < 4000 && (node_open || control_open); ++i) {
    // A send fails when the connection is gone or when it has blocked for the five-second send
    // limit. After that the link is left alone while the other one goes on.
    if (node_open) node_open = link.Send(getlist);
    if (control_open) control_open = control.Send(all_info);
    // Adds two for each pass even after one link has stopped, so the total is an upper figure. It
    // stays below 8000 only if both links failed before the last pass.
    sent += 2;
    queued_peak = std::max({queued_peak, service_->node()->QueuedTowardsNodeLinks(),
                            service_->control()->QueuedTowardsClients()});
  }
  FinishRounds(kRounds);
  queued_peak = std::max({queued_peak, service_->node()->QueuedTowardsNodeLinks(),
                          service_->control()->QueuedTowardsClients()});
  const std::size_t grown = ProcessRssBytes() - std::min(rss_before, ProcessRssBytes());
  ExpectEveryRoundSucceeded(kRounds);
  std::printf(
      "figures: %zu requests sent before the service stopped reading, %.2f MiB queued at most "
      "towards one kind of link, memory grew %.1f MiB (bound 64)\n",
      sent, static_cast<double>(queued_peak) / kMiB, static_cast<double>(grown) / kMiB);
  // Not read past the high mark, closed past the bound: a few answers over it.
  EXPECT_LE(queued_peak, ServiceLimits{}.link_queue_bound + kMiB);
  EXPECT_LT(grown, 64 * kMiB);
  EXPECT_LT(sent, 8000u);  // the sends stalled: the service stopped reading
}

// Links that never log in send large and many messages while the job thread is
// stalled.
class JobQueueCrowdTest : public CrowdFixture {};

// The links must be welcomed while the job thread is held, so handshakes may not depend on it.
// Later messages have to wait, which is what makes the queue's size visible.
TEST_F(JobQueueCrowdTest, IdleLinksQueueOnlyAFewSmallMessagesWhileTheJobThreadStalls) {
  PrepareClient();
  std::mutex stall_mutex;
  std::condition_variable stall_cv;
  bool release = false;
  // The job parks the job thread until release is set, so nothing behind it in the queue is worked
  // off while the queue is measured.
  service_->control()->RunOnJobThread([&] {
    std::unique_lock lock(stall_mutex);
    stall_cv.wait(lock, [&] { return release; });
  });
  const std::size_t rss_before = ProcessRssBytes();
  std::size_t queued_peak = 0;
  std::vector<std::unique_ptr<RawChannel>> links;
  const std::string big(200 << 10, 'x');
  for (int i = 0; i < 20; ++i) {
    auto link = std::make_unique<RawChannel>();
    ASSERT_TRUE(link->Open(ports_.control, CrowdAddress(300 + i), control_pem_, true));
    ASSERT_TRUE(link->Welcomed());
    for (int m = 0; m < 64; ++m) {
      common::JsonDoc doc;
      doc.SetText("type", "client_info");
      // The first message and every eighth after it carry 200 KiB. Over 20 links that offers 160
      // large messages, about 31 MiB, if all of them were accepted.
      doc.SetText("os", m % 8 == 0 ? big : "Linux");
      if (!link->Send(doc)) break;
      queued_peak = std::max(queued_peak, service_->control()->JobQueueBytes());
    }
    links.push_back(std::move(link));
  }
  int closed = 0;
  for (auto& link : links) closed += link->link.ClosedByPeer(20000) ? 1 : 0;
  // Sampled again because messages may arrive after the last send returned, and before the
  // release, which lets the queue drain.
  queued_peak = std::max(queued_peak, service_->control()->JobQueueBytes());
  const std::size_t grown = ProcessRssBytes() - std::min(rss_before, ProcessRssBytes());
  {
    std::lock_guard lock(stall_mutex);
    // Set under the mutex so that the waiting job cannot miss the change between testing the flag
    // and going to sleep.
    release = true;
  }
  stall_cv.notify_all();
  StartRounds();
  FinishRounds(kRounds / 2);
  ExpectEveryRoundSucceeded(kRounds / 2);
  std::printf(
      "figures: %d of 20 idle links closed, %.1f KiB waiting for the job thread at most, memory "
      "grew %.1f MiB (bound 32)\n",
      closed, static_cast<double>(queued_peak) / 1024, static_cast<double>(grown) / kMiB);
  EXPECT_EQ(closed, 20);
  const ServiceLimits limits;
  // The bound is the allowance for one link times the 20 links. The default limits apply because
  // this fixture does not override Limits.
  EXPECT_LE(queued_peak, 20u * limits.idle_link_messages * limits.idle_link_message_bytes);
  EXPECT_LT(grown, 32 * kMiB);
}

// 32 half-open connections (connected, silent) on each port from the address the
// legitimate client shares with them, as neighbours behind one NAT do.
class HalfOpenCrowdTest : public CrowdFixture {
 protected:
  void Limits(ServerConfig& c) override { c.limits.slow_handshake_ms = 0; }
};

// A single thread holds 96 connections, 32 for each port, and never sends a byte on them. Using
// the client's own address makes them compete with its rounds for whatever is counted by address.
TEST_F(HalfOpenCrowdTest, HalfOpenNeighboursDoNotLockOutCompletedHandshakes) {
  PrepareClient();
  std::atomic<int> reopened{0};
  Crowd crowd;
  crowd.Start(1, [&](int, std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<RawLink>> links(3 * 32);
    while (!stop) {
      for (std::size_t i = 0; i < links.size() && !stop; ++i) {
        if (links[i] && !links[i]->ClosedByPeer(0)) continue;
        // Only a replacement counts, not the first filling of the 96 slots, so a figure above zero
        // shows that silent connections were turned out during the test.
        if (links[i]) ++reopened;
        links[i] = std::make_unique<RawLink>();
        const std::uint16_t ports[] = {ports_.control, ports_.node_link, ports_.data};
        links[i]->Connect(ports[i % 3], kClientAddress);
      }
    }
  });
  StartRounds();
  FinishRounds(kRounds);
  crowd.Stop();
  ExpectEveryRoundSucceeded(kRounds);
  std::printf("figures: %d half-open connections closed for newcomers and opened again\n",
              reopened.load());
  EXPECT_GT(reopened.load(), 0);
}

// New UDP sources (one datagram each from 4 x 1,500 source ports spread over
// 127.0.0.0/8) sent to a mapping whose black list holds every loopback address:
// the owner hears of every refusal, alone or counted in a summary.
class UdpRefusalCrowdTest : public CrowdFixture {};

TEST_F(UdpRefusalCrowdTest, RefusedNewUdpSourcesAreAnnouncedAndLoggedInSummaries) {
  constexpr int kThreads = 4;
  constexpr int kSources = 1500;
  PrepareClient();
  auto owner = LoggedIn("ursula");
  const std::uint16_t port = FreePort(SOCK_DGRAM);
  Doc added = AddMapping(owner.get(), "UDP", std::to_string(port), "black_");
  ASSERT_TRUE(added && added->GetText("msg") == "添加映射成功");
  auto started = StartOnNode(owner.get(), added->GetText("nnid"), "UDP");
  ASSERT_TRUE(started.report && started.report->GetText("msg") == "ok");
  started.link->Send(MakeDoc({{"type", "setlist"},
                              {"nnid", added->GetText("nnid")},
                              {"mode", "黑名单"},
                              {"text", "127.*.*.*"}}),
                     false);
  // The list must be in force before the first datagram, or early sources would be let through.
  ASSERT_TRUE(started.link->WaitFor("back setlist"));
  const int lines_before = log_.Count({"turned away"});
  std::atomic<std::uint64_t> datagram_bytes{0};
  Crowd crowd;
  crowd.Start(kThreads, [&](int t, std::atomic<bool>& stop) {
    const std::string payload(64, 'u');
    for (int i = 0; i < kSources && !stop; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      // The port stays 0, so the kernel picks one for each socket and makes it a new source.
      // Thread 1 at i = 45 sends from CrowdAddress(7045), 127.1.28.46.
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, CrowdAddress(7000 + t * 40 + i % 40).c_str(), &local.sin_addr);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
          ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) > 0) {
        datagram_bytes += payload.size();
      }
      ::close(fd);
    }
  });
  StartRounds();
  // The owner's node link is read throughout: every refusal it hears of, alone or
  // in a summary, adds to what it was told.
  std::uint64_t told = 0;
  int announcements = 0;
  std::size_t announced_bytes = 0;
  const std::regex summary("^另有 ([0-9]+) 个新的 UDP 来源被拒绝");
  // Drains the link until 50 ms pass without a message. A summary adds the number it names and a
  // lone announcement adds one, so a summary of 37 raises the total by 37.
  auto read_some = [&] {
    while (Doc join = started.link->Next(std::chrono::milliseconds(50))) {
      if (join->GetText("type") != "WSjoin_UDP") continue;
      ++announcements;
      announced_bytes += started.link->last_text.size();
      std::smatch m;
      const std::string status = join->GetText("status");
      told += std::regex_search(status, m, summary) ? std::stoull(m[1].str()) : 1;
    }
  };
  WaitUntil([&] {
    read_some();
    std::lock_guard lock(rounds_mutex_);
    return rounds_ok_ + static_cast<int>(rounds_failed_.size()) >= kRounds;
  });
  FinishRounds(kRounds);
  crowd.Stop();
  // Refusals may still be waiting for their summary when the crowd ends. The service's own counter
  // is the target, not the 6000 datagrams tried, since UDP may drop some.
  const bool all_told = WaitUntil([&] {
    read_some();
    return told == service_->node()->UdpSourcesRefused();
  });
  const std::uint64_t refused = service_->node()->UdpSourcesRefused();
  const int lines = log_.Count({"turned away"}) - lines_before;
  ExpectEveryRoundSucceeded(kRounds);
  std::printf(
      "figures: %llu new UDP sources refused (%llu datagram bytes), told in %d announcements "
      "(%zu bytes) and %d log lines\n",
      static_cast<unsigned long long>(refused), static_cast<unsigned long long>(datagram_bytes),
      announcements, announced_bytes, lines);
  EXPECT_TRUE(all_told) << told << " of " << refused;
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(lines, announcements);
  // Requires more than four refusals per announcement on average: 6000 refusals allow at most 1499
  // announcements.
  EXPECT_LT(announcements * 4, static_cast<int>(refused));
}

}  // namespace
}  // namespace portlyn::server::testing
