// The relay node's public sides: plain TCP, UDP and HTTP routed by Host, and the
// refusals of a start.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "common/net/zlib_codec.h"
#include "server/read_holds.h"
#include "server/relay_node.h"
#include "server/service_fixture.h"

namespace portlyn::server::testing {
namespace {

class RelayTest : public ServiceFixture {
 protected:
  // UDP visitors expire after 1.5 seconds of silence, short enough for a test to wait for it. The
  // UDP tests must therefore send or receive more often than that while a visitor has to stay
  // alive.
  void Adjust(ServiceOptions* options) override { options->udp_idle_timeout_ms = 1500; }
};

// Waits up to 20 seconds for one datagram. A time-out, a poll or receive error and an empty
// datagram all come back as the empty string, so callers should expect a non-empty text. The
// 65536-byte buffer is larger than any UDP payload, so nothing is cut off.
std::string UdpReceive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) <= 0) return {};
  char buffer[65536];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Follows one visitor from the start reply to the close. The mapping asks for neither compression
// nor encryption, which the reply states as "0" and an empty key, so the packs on the client's
// link must equal the visitor's bytes.
TEST_F(RelayTest, PlainTcpRelaysWithoutTransforms) {
  auto peer = LoggedIn("judy");
  const std::string w_port = std::to_string(FreePort());
  Doc added = AddMapping(peer.get(), "TCP", w_port, "-pp=2");
  ASSERT_TRUE(added);
  auto started = StartOnNode(peer.get(), added->GetText("nnid"), "TCP");
  ASSERT_TRUE(started.reply);
  ASSERT_EQ(started.reply->GetText("msg"), "ok");
  EXPECT_EQ(started.reply->GetText("compress"), "0");
  EXPECT_EQ(started.reply->GetText("encrypt"), "");

  TcpVisitor visitor;
  ASSERT_TRUE(visitor.Connect(static_cast<std::uint16_t>(std::stoi(w_port))));
  // Connecting makes the node announce the visitor on the mapping's node link. The wid in that
  // message is what ties the data link opened next to this waiting visitor.
  Doc join = started.link->WaitFor("WSjoin_TCP");
  ASSERT_TRUE(join);
  auto data = OpenVisitorLink(join->GetText("wid"));
  ASSERT_TRUE(data->Send("raw bytes"));
  EXPECT_EQ(visitor.Read(9), "raw bytes");
  ASSERT_TRUE(visitor.Send("reply"));
  auto pack = data->Next();
  ASSERT_TRUE(pack);
  EXPECT_EQ(*pack, "reply");
  // The visitor leaving closes the client's visitor link.
  ::shutdown(visitor.fd(), SHUT_RDWR);
  EXPECT_TRUE(data->WaitClosed());
}

// The closing direction opposite to the plain TCP test: here the client's side ends first. It also
// covers a compressed mapping, where the client packs compressed bytes and the visitor reads them
// plain.
TEST_F(RelayTest, ClientVisitorLinkClosingClosesTheVisitor) {
  auto peer = LoggedIn("kate");
  const std::string w_port = std::to_string(FreePort());
  Doc added = AddMapping(peer.get(), "TCP", w_port, "compress_");
  ASSERT_TRUE(added);
  auto started = StartOnNode(peer.get(), added->GetText("nnid"), "TCP");
  ASSERT_TRUE(started.reply && started.reply->GetText("msg") == "ok");
  TcpVisitor visitor;
  ASSERT_TRUE(visitor.Connect(static_cast<std::uint16_t>(std::stoi(w_port))));
  Doc join = started.link->WaitFor("WSjoin_TCP");
  ASSERT_TRUE(join);
  auto data = OpenVisitorLink(join->GetText("wid"));
  std::string packed;
  ASSERT_TRUE(net::Compress("bye", &packed));
  ASSERT_TRUE(data->Send(packed));
  // Reading before the close makes sure the bytes were delivered, so the wait that follows tests
  // the closing by itself.
  EXPECT_EQ(visitor.Read(3), "bye");
  data->Close();
  EXPECT_TRUE(visitor.WaitClosed());
}

class RelayLanesTest : public ServiceFixture {
 protected:
  // Several I/O threads are needed for the test to mean anything: with a single one, a link would
  // share its visitor's thread whatever the node did.
  void Adjust(ServiceOptions* options) override { options->io_threads = 4; }
};

// A visitor link runs on the I/O thread of its visitor's public side, also when
// several visitors wait for their links at once: relaying between the two wakes one
// thread, not two.
TEST_F(RelayLanesTest, VisitorLinksRunBesideTheirVisitors) {
  auto peer = LoggedIn("nina");
  const std::string w_port = std::to_string(FreePort());
  Doc added = AddMapping(peer.get(), "TCP", w_port, "");
  ASSERT_TRUE(added);
  auto started = StartOnNode(peer.get(), added->GetText("nnid"), "TCP");
  ASSERT_TRUE(started.reply && started.reply->GetText("msg") == "ok");
  const auto port = static_cast<std::uint16_t>(std::stoi(w_port));
  std::vector<std::unique_ptr<TcpVisitor>> visitors;
  std::vector<std::unique_ptr<PackPeer>> links;
  // Three one after another, then three that all wait before the first link opens.
  for (std::size_t group : {1, 1, 1, 3}) {
    // The wids of a group are collected before any of its links opens. In the last group three
    // visitors are thus waiting at the same time; the groups make 1 + 1 + 1 + 3 = 6 visitors.
    std::vector<std::string> wids;
    for (std::size_t i = 0; i < group; ++i) {
      visitors.push_back(std::make_unique<TcpVisitor>());
      ASSERT_TRUE(visitors.back()->Connect(port));
      // Waiting for the announcement before the next visitor connects keeps the order fixed, so
      // links[i] belongs to visitors[i] in the checks below.
      Doc join = started.link->WaitFor("WSjoin_TCP");
      ASSERT_TRUE(join);
      wids.push_back(join->GetText("wid"));
    }
    for (const std::string& wid : wids) links.push_back(OpenVisitorLink(wid));
  }
  // A distinct text per visitor shows up any crossed pairing. The round also proves that the links
  // are paired before the node's count is read.
  for (std::size_t i = 0; i < visitors.size(); ++i) {
    const std::string text = "to visitor " + std::to_string(i);
    ASSERT_TRUE(links[i]->Send(text));
    EXPECT_EQ(visitors[i]->Read(text.size()), text);
  }
  EXPECT_EQ(service_->node()->LinksBesideTheirVisitors(), visitors.size());
}

// Covers a UDP visitor's whole life: datagrams sent before its link exists, traffic both ways, the
// idle close and a return from the same address. Encryption is on, so a pack must also decrypt
// without help from its neighbours.
TEST_F(RelayTest, UdpDatagramsTravelOnePerPack) {
  auto peer = LoggedIn("liam");
  const std::uint16_t port = FreePort(SOCK_DGRAM);
  Doc added = AddMapping(peer.get(), "UDP", std::to_string(port), "encrypt_");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->GetText("msg"), "添加映射成功");
  auto started = StartOnNode(peer.get(), added->GetText("nnid"), "UDP");
  ASSERT_TRUE(started.reply);
  ASSERT_EQ(started.reply->GetText("msg"), "ok");
  const std::string key = started.reply->GetText("encrypt");

  int fd = UdpSocketTo(port);
  // Both datagrams leave before the client has a link for this visitor, so the node has to hold
  // them until the link is paired.
  ASSERT_EQ(::send(fd, "first", 5, 0), 5);
  ASSERT_EQ(::send(fd, "second", 6, 0), 6);
  Doc join = started.link->WaitFor("WSjoin_UDP");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->GetText("status"), "");
  auto data = OpenVisitorLink(join->GetText("wid"));
  auto one = data->Next();
  auto two = data->Next();
  ASSERT_TRUE(one && two);
  // Had the node joined "first" and "second" in one pack, or split either, these comparisons would
  // fail: datagram boundaries survive the trip.
  EXPECT_EQ(common::TwoLayerCipher::Decrypt(*one, key), "first");
  EXPECT_EQ(common::TwoLayerCipher::Decrypt(*two, key), "second");
  ASSERT_TRUE(data->Send(common::TwoLayerCipher::Encrypt("answer", key)));
  EXPECT_EQ(UdpReceive(fd), "answer");
  ASSERT_EQ(::send(fd, "third", 5, 0), 5);
  auto three = data->Next();
  ASSERT_TRUE(three);
  EXPECT_EQ(common::TwoLayerCipher::Decrypt(*three, key), "third");
  // A silent visitor is closed after the idle time-out, taking its link along.
  EXPECT_TRUE(data->WaitClosed());
  // A new datagram from the same address is a new visitor.
  ASSERT_EQ(::send(fd, "again", 5, 0), 5);
  EXPECT_TRUE(started.link->WaitFor("WSjoin_UDP"));
  ::close(fd);
}

// Datagrams of two senders read in one batch go each to its own visitor's link,
// in order: those sent before the links were paired, and those after.
TEST_F(RelayTest, InterleavedUdpSendersKeepTheirVisitorsAndOrder) {
  auto peer = LoggedIn("lena");
  const std::uint16_t port = FreePort(SOCK_DGRAM);
  Doc added = AddMapping(peer.get(), "UDP", std::to_string(port), "");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->GetText("msg"), "添加映射成功");
  auto started = StartOnNode(peer.get(), added->GetText("nnid"), "UDP");
  ASSERT_TRUE(started.reply);
  ASSERT_EQ(started.reply->GetText("msg"), "ok");
  // Two sockets towards the same public port differ in their source port, and that is what makes
  // them two visitors.
  const int senders[] = {UdpSocketTo(port), UdpSocketTo(port)};
  // Sends rounds [from, to), alternating between the sockets: "0:0", "1:0", "0:1", "1:1" and so
  // on. The text names the sender and its position, so a receiver can check both.
  auto send_round = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      for (int s = 0; s < 2; ++s) {
        const std::string d = std::to_string(s) + ":" + std::to_string(i);
        ASSERT_EQ(::send(senders[s], d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
      }
    }
  };
  // These 40 datagrams go out before either link is opened, so they exercise the node's holding of
  // early datagrams.
  send_round(0, 20);
  // Each sender's first datagram announces it; the link that answers is its own.
  std::map<std::string, std::unique_ptr<PackPeer>> links;
  for (int k = 0; k < 2; ++k) {
    Doc join = started.link->WaitFor("WSjoin_UDP");
    ASSERT_TRUE(join);
    auto data = OpenVisitorLink(join->GetText("wid"));
    auto first = data->Next();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->size() > 2);
    // The announcements may come in either order, so a link is filed under the sender it actually
    // carries: a first pack "1:0" gives the key "1:".
    links[first->substr(0, 2)] = std::move(data);
  }
  // If both links carried the same sender, the second would have replaced the first in the map and
  // one entry would be left.
  ASSERT_EQ(links.size(), 2u);
  // Another 360 datagrams now travel over paired links. They may overtake nothing that is still
  // held from the first 20 rounds.
  send_round(20, 200);
  for (auto& [prefix, data] : links) {
    // Starts at 1 because number 0 was taken from the link while identifying it. Exact comparison
    // in sequence catches a lost, repeated, swapped or misdirected datagram.
    for (int i = 1; i < 200; ++i) {
      auto pack = data->Next();
      ASSERT_TRUE(pack) << prefix << i;
      ASSERT_EQ(*pack, prefix + std::to_string(i));
    }
  }
  for (int fd : senders) ::close(fd);
}

// HTTP mappings share the node's one HTTP port, so the mapping has no port of its own and is found
// by its domain. The domain was given in mixed case and comes back in lower case.
TEST_F(RelayTest, HttpVisitorsAreRoutedByHost) {
  auto peer = LoggedIn("mike");
  Doc added = AddMapping(peer.get(), "HTTP", "", "", "Blog.Test");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->GetText("msg"), "添加映射成功");
  EXPECT_EQ(added->GetText("domain"), "blog.test");
  EXPECT_EQ(added->GetText("w_port"), "");
  auto started = StartOnNode(peer.get(), added->GetText("nnid"), "HTTP");
  ASSERT_TRUE(started.reply);
  ASSERT_EQ(started.reply->GetText("msg"), "ok");
  EXPECT_EQ(started.reply->GetText("wport"), std::to_string(ports_.http));

  // An unknown host is answered by the node itself.
  TcpVisitor stray;
  ASSERT_TRUE(stray.Connect(ports_.http));
  ASSERT_TRUE(stray.Send("GET / HTTP/1.1\r\nHost: other.test\r\n\r\n"));
  EXPECT_EQ(stray.Read(12), "HTTP/1.1 404");
  EXPECT_TRUE(stray.WaitClosed());

  // The Host header carries a port that is not part of the mapping's domain, so the route must be
  // found from the name alone.
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: blog.test:8080\r\n\r\n";
  TcpVisitor visitor;
  ASSERT_TRUE(visitor.Connect(ports_.http));
  // The first 10 bytes are "GET /index", which ends before the Host header: the node cannot choose
  // a route yet and has to keep what it has read.
  ASSERT_TRUE(visitor.Send(request.substr(0, 10)));  // the head may come in pieces
  ASSERT_TRUE(visitor.Send(request.substr(10)));
  Doc join = started.link->WaitFor("WSjoin_HTTP");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->GetText("status"), "");
  auto data = OpenVisitorLink(join->GetText("wid"));
  std::string head;
  // The request may arrive in one pack or several, so they are joined until the length is reached.
  // The result must equal the request byte for byte, including the part the node read to find the
  // route.
  while (head.size() < request.size()) {
    auto pack = data->Next();
    ASSERT_TRUE(pack);
    head += *pack;
  }
  EXPECT_EQ(head, request);
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ASSERT_TRUE(data->Send(response));
  EXPECT_EQ(visitor.Read(response.size()), response);

  // The route ends with the mapping's node link.
  started.link->pack().Close();
  EXPECT_TRUE(visitor.WaitClosed());
  // The visitor's close does not prove that the route is gone yet, so the request is repeated on a
  // new connection until the node answers it with its own 404.
  EXPECT_TRUE(WaitUntil([&] {
    TcpVisitor after;
    if (!after.Connect(ports_.http) || !after.Send("GET / HTTP/1.1\r\nHost: blog.test\r\n\r\n")) {
      return false;
    }
    return after.Read(12) == "HTTP/1.1 404";
  }));
}

// Goes through the refusals one by one with a single mapping, then shows that the same mapping can
// still be started and restarted.
TEST_F(RelayTest, StartsAreRefusedWithClearTexts) {
  auto peer = LoggedIn("nina");
  const std::string w_port = std::to_string(FreePort());
  Doc added = AddMapping(peer.get(), "TCP", w_port, "");
  ASSERT_TRUE(added);
  const std::string nnid = added->GetText("nnid");

  // Without asking the control server for the node first.
  ChannelPeer link;
  // Opens the node link directly, where the other cases go through StartOnNode. The handshake
  // succeeds, so it is the start request itself that is refused.
  ASSERT_TRUE(link.Open(ports_.node_link, node_pem_, false));
  ASSERT_TRUE(link.WaitFor("back auth"));
  link.Send(MakeDoc({{"type", "start_nat"}, {"name", "nina"}, {"nnid", nnid}, {"nat_name", "x"}}),
            false);
  Doc unauthorised = link.WaitFor("back start_nat");
  ASSERT_TRUE(unauthorised);
  EXPECT_NE(unauthorised->GetText("msg"), "ok");
  EXPECT_EQ(unauthorised->GetText("protocol"), "TCP");

  // Another account's mapping, or one that does not exist.
  auto other = LoggedIn("oscar");
  // A foreign mapping, an unknown number and a text that is no number get the same reply, so the
  // refusal does not tell whether the id exists.
  for (const std::string& id : {nnid, std::string("999999"), std::string("abc")}) {
    auto started = StartOnNode(other.get(), id, "TCP");
    ASSERT_TRUE(started.reply);
    EXPECT_EQ(started.reply->GetText("msg"), "映射名称不存在") << id;
  }

  // The port is held by something else.
  TcpVisitor holder_probe;
  // Takes the mapping's public port with a listening socket of the test's own, so the node's
  // attempt to open it must fail. The reply has to say that the port is occupied.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(w_port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  auto blocked = StartOnNode(peer.get(), nnid, "TCP");
  ASSERT_TRUE(blocked.reply);
  EXPECT_NE(blocked.reply->GetText("msg").find("已被占用"), std::string::npos);
  ::close(holder);

  // Started twice: the second start replaces the first and closes its link.
  auto first = StartOnNode(peer.get(), nnid, "TCP");
  ASSERT_TRUE(first.reply);
  ASSERT_EQ(first.reply->GetText("msg"), "ok");
  auto second = StartOnNode(peer.get(), nnid, "TCP");
  ASSERT_TRUE(second.reply);
  ASSERT_EQ(second.reply->GetText("msg"), "ok");
  EXPECT_TRUE(first.link->pack().WaitClosed());
  // The first run closes before the second is registered (its port must be free first).
  EXPECT_TRUE(WaitUntil([&] { return service_->node()->InstanceCount() == 1u; }));
  EXPECT_EQ(service_->node()->InstanceCount(), 1u);
}

// Flow control from client to visitor: the payload is far larger than socket buffers usually hold,
// so an unread visitor forces the node to pause.
TEST_F(RelayTest, ASlowVisitorPausesTheClientsLinkWithoutLosingBytes) {
  auto peer = LoggedIn("vera");
  const std::string w_port = std::to_string(FreePort());
  Doc added = AddMapping(peer.get(), "TCP", w_port, "");
  ASSERT_TRUE(added);
  auto started = StartOnNode(peer.get(), added->GetText("nnid"), "TCP");
  ASSERT_TRUE(started.reply && started.reply->GetText("msg") == "ok");
  TcpVisitor visitor;  // reads nothing for now
  ASSERT_TRUE(visitor.Connect(static_cast<std::uint16_t>(std::stoi(w_port))));
  Doc join = started.link->WaitFor("WSjoin_TCP");
  ASSERT_TRUE(join);
  auto data = OpenVisitorLink(join->GetText("wid"));
  std::string payload(48 << 20, '\0');
  // The second term shifts the pattern by one every 64 KiB, so a lost or moved block of that size
  // changes the bytes and cannot pass for its neighbour.
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 7 + (i >> 16));
  // 48 MiB in slices of 200000 bytes makes 252 packs, the last one of 131648 bytes; substr
  // shortens it by itself.
  for (std::size_t offset = 0; offset < payload.size(); offset += 200000) {
    ASSERT_TRUE(data->Send(std::string_view(payload).substr(offset, 200000)));
  }
  // The node stops reading the client's link instead of queueing everything.
  EXPECT_TRUE(WaitUntil([&] { return service_->node()->PausedCount() > 0; }));
  // A plain truth check, because a failed equality check would print both 48 MiB strings.
  EXPECT_TRUE(visitor.Read(payload.size()) == payload);
  // The count must fall back to zero: reading resumes once the visitor has caught up.
  EXPECT_TRUE(WaitUntil([&] { return service_->node()->PausedCount() == 0; }));
}

TEST_F(RelayTest, ASlowClientLinkPausesTheVisitorWithAFewReadsQueued) {
  auto peer = LoggedIn("vince");
  const std::string w_port = std::to_string(FreePort());
  Doc added = AddMapping(peer.get(), "TCP", w_port, "");
  ASSERT_TRUE(added);
  auto started = StartOnNode(peer.get(), added->GetText("nnid"), "TCP");
  ASSERT_TRUE(started.reply && started.reply->GetText("msg") == "ok");
  TcpVisitor visitor;
  ASSERT_TRUE(visitor.Connect(static_cast<std::uint16_t>(std::stoi(w_port))));
  Doc join = started.link->WaitFor("WSjoin_TCP");
  ASSERT_TRUE(join);
  auto data = OpenVisitorLink(join->GetText("wid"));
  // Must come before the sender starts, or the client would drain the link and the node would have
  // no reason to pause.
  data->agent().PauseReceive(data->id(), true);  // the client reads nothing for now
  std::string payload(48 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 13 + (i >> 16));
  // Sends from a thread of its own, since the main thread must watch the node and later resume the
  // client while the payload is still on its way.
  std::thread sender([&] { EXPECT_TRUE(visitor.Send(payload)); });
  // The node stops reading the visitor once the link holds a few reads' worth,
  // and leaves the rest in the kernel's buffers.
  EXPECT_TRUE(WaitUntil([&] { return service_->node()->PausedCount() > 0; }));
  std::size_t most = 0;
  // Takes the highest of 50 samples over at least 100 ms, because one reading could miss a queue
  // that is still growing. The bound leaves 512 KiB above the high-water mark.
  for (int i = 0; i < 50; ++i) {
    most = std::max(most, service_->node()->QueuedTowardsClients());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("most queued by the node: %zu bytes\n", most);
  EXPECT_LE(most, kHighWaterBytes + (512u << 10));
  // Resuming has to come before the join below: the sender may be unable to finish while nobody
  // takes its bytes.
  data->agent().PauseReceive(data->id(), false);
  std::string received;
  while (received.size() < payload.size()) {
    std::optional<std::string> pack = data->Next();
    // A missing pack ends the loop instead of the test, so the sender is still joined and the
    // comparison reports how far the transfer got.
    if (!pack) break;
    received += *pack;
  }
  sender.join();
  EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size() << " bytes";
  EXPECT_TRUE(WaitUntil([&] { return service_->node()->PausedCount() == 0; }));
}

// The plan is changed while the mapping runs, and the client asks for the new values with the
// token from its start reply. No restart takes place in between.
TEST_F(RelayTest, PlanChangesReachRunningMappings) {
  auto peer = LoggedIn("walt");
  Doc added = AddMapping(peer.get(), "TCP", std::to_string(FreePort()), "");
  ASSERT_TRUE(added);
  auto started = StartOnNode(peer.get(), added->GetText("nnid"), "TCP");
  ASSERT_TRUE(started.reply && started.reply->GetText("msg") == "ok");
  std::string error;
  ASSERT_TRUE(SetPlan(dir_.path(), "default", {"speed=42", "maxcon=7", "jd_buffer=3"}, &error));
  started.link->Send(MakeDoc({{"type", "change_nat_info"},
                              {"name", "walt"},
                              {"nat_token", started.reply->GetText("token")}}),
                     false);
  Doc changed = started.link->WaitFor("back change_nat_info");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->GetText("nat_token"), started.reply->GetText("token"));
  EXPECT_EQ(changed->GetText("speed"), "42");
  EXPECT_EQ(changed->GetText("maxcon"), "7");
  EXPECT_EQ(changed->GetText("jd_buffer"), "3");
  // The plan change named neither of these two settings, yet the reply carries them as well.
  EXPECT_EQ(changed->GetText("buffer"), "5");
  EXPECT_EQ(changed->GetText("buffer_num"), "20");
}

TEST_F(RelayTest, TheRunningLimitOfThePlanHolds) {
  std::string error;
  // A limit of two lets both mappings be added; lowering it to one afterwards separates the check
  // at start from the check at adding.
  ASSERT_TRUE(SetPlan(dir_.path(), "small", {"maxnat=2", "maxcon=1"}, &error)) << error;
  AddAccount("xena", "secret1", "small");
  auto xena = Connect();
  ASSERT_TRUE(Login(xena.get(), "xena", "secret1"));
  Doc a = AddMapping(xena.get(), "TCP", std::to_string(FreePort()), "");
  Doc b = AddMapping(xena.get(), "UDP", std::to_string(FreePort(SOCK_DGRAM)), "");
  ASSERT_TRUE(a && b && b->GetText("msg") == "添加映射成功");
  // The plan shrinks while both mappings exist: only one may run.
  ASSERT_TRUE(SetPlan(dir_.path(), "small", {"maxnat=1"}, &error)) << error;
  auto running = StartOnNode(xena.get(), a->GetText("nnid"), "TCP");
  ASSERT_TRUE(running.reply);
  EXPECT_EQ(running.reply->GetText("msg"), "ok");
  auto refused = StartOnNode(xena.get(), b->GetText("nnid"), "UDP");
  ASSERT_TRUE(refused.reply);
  EXPECT_EQ(refused.reply->GetText("msg"), "启动映射数量已上限至最大");
  xena.reset();

  ASSERT_TRUE(SetPlan(dir_.path(), "small", {"maxnat=1", "maxcon=1"}, &error)) << error;
  AddAccount("paul", "secret1", "small");
  auto peer = Connect();
  ASSERT_TRUE(Login(peer.get(), "paul", "secret1"));
  const std::string w_port = std::to_string(FreePort());
  // The second account meets the limit earlier: with maxnat 1 the second mapping is already
  // refused when it is added.
  Doc first = AddMapping(peer.get(), "TCP", w_port, "");
  ASSERT_TRUE(first && first->GetText("msg") == "添加映射成功");
  Doc second = AddMapping(peer.get(), "TCP", std::to_string(FreePort()), "");
  ASSERT_TRUE(second);
  EXPECT_NE(second->GetText("msg").find("上限"), std::string::npos);

  auto started = StartOnNode(peer.get(), first->GetText("nnid"), "TCP");
  ASSERT_TRUE(started.reply && started.reply->GetText("msg") == "ok");
  // maxcon 1: the second visitor at once is turned away with a reason.
  TcpVisitor one;
  ASSERT_TRUE(one.Connect(static_cast<std::uint16_t>(std::stoi(w_port))));
  Doc join = started.link->WaitFor("WSjoin_TCP");
  // An empty status announces an accepted visitor. Its link is not opened in this test, so a
  // visitor that is still waiting already takes the one place.
  ASSERT_TRUE(join && join->GetText("status").empty());
  TcpVisitor two;
  ASSERT_TRUE(two.Connect(static_cast<std::uint16_t>(std::stoi(w_port))));
  // The refused visitor is announced to the client too, with the reason in the status, before its
  // connection is seen to close.
  Doc full = started.link->WaitFor("WSjoin_TCP");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->GetText("status").empty());
  EXPECT_TRUE(two.WaitClosed());
}

}  // namespace
}  // namespace portlyn::server::testing
