// TcpAgent on loopback: framing against raw peers, connect failures, ids and extra
// values, ends of connections (one, all, from handlers, with sends in flight),
// back-pressure and many connections from several threads at once.
#include "common/net/tcp_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <future>

#include "common/net/buffer_pool.h"
#include "common/net/io_pool.h"
#include "common/net/pack_client.h"
#include "net/net_test_util.h"

namespace portlyn::net {
namespace {

using test::Header;
using test::Pack;
using test::Pattern;
using test::RawSocket;
using test::Recorder;
using test::ThreadCount;
using test::WaitUntil;

Options Opts(int threads = 2) {
  Options o;
  o.threads = threads;
  return o;
}

// An agent with a recorder, started, optionally listening on 127.0.0.1.
struct Side {
  explicit Side(bool packed, Options o = Opts(), bool listen = false) {
    agent = std::make_unique<TcpAgent>(packed, o, rec.MakeHandlers());
    rec.agent = agent.get();
    EXPECT_TRUE(agent->Start());
    if (listen) {
      port = agent->Listen("127.0.0.1", 0);
      EXPECT_NE(port, 0);
    }
  }
  Recorder rec;  // outlives the agent: its handlers point at it
  std::unique_ptr<TcpAgent> agent;
  std::uint16_t port = 0;
};

// The id of the one connection the server has accepted beyond `known`.
ConnId NewConnection(Recorder& rec, const std::set<ConnId>& known) {
  ConnId found = 0;
  WaitUntil([&] {
    for (ConnId id : rec.Connected()) {
      if (known.count(id) == 0) {
        found = id;
        return true;
      }
    }
    return false;
  });
  return found;
}

TEST(PackAgentTest, FramingEdgesFromARawPeer) {
  Side server(true, Opts(), true);
  RawSocket raw = RawSocket::Connect(server.port);
  ASSERT_TRUE(raw.valid());
  ConnId id = NewConnection(server.rec, {});
  ASSERT_NE(id, 0u);

  // A stream of packs from 1 byte up to exactly the largest body, written a few
  // bytes at a time at first (headers split over reads), then in large writes.
  std::vector<std::string> bodies;
  std::string stream;
  unsigned seed = 7;
  for (std::size_t n : {1u, 2u, 3u, 5u, 1000u, 65536u, 100000u, 262144u, 4u}) {
    bodies.push_back(Pattern(n, seed++));
    stream += Pack(bodies.back());
  }
  std::size_t pos = 0;
  for (; pos < 64; pos += 1) ASSERT_TRUE(raw.WriteAll(stream.substr(pos, 1)));
  ASSERT_TRUE(raw.WriteAll(std::string_view(stream).substr(pos)));
  // Many packs in one write, thus many in one read.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += Pack("m" + std::to_string(i));
  ASSERT_TRUE(raw.WriteAll(many));

  ASSERT_TRUE(WaitUntil([&] { return server.rec.PackCount(id) == bodies.size() + 2000; }));
  std::vector<std::string> got = server.rec.Packs(id);
  EXPECT_TRUE(std::equal(bodies.begin(), bodies.end(), got.begin()));
  EXPECT_EQ(got[bodies.size()], "m0");
  EXPECT_EQ(got.back(), "m1999");
  EXPECT_TRUE(server.agent->IsConnected(id));
  EXPECT_EQ(server.rec.faults(), 0);
}

TEST(PackAgentTest, BadHeaderClosesOnlyThatConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"flag set", Header((1u << 22) | 5) + "hello"},
      {"high flag bit", Header(0x80000000u | 5) + "hello"},
      {"body one over the maximum", Header(kMaxPackBody + 1) + std::string(kMaxPackBody + 1, 'x')},
      {"good pack then a bad header", Pack("fine") + Header(1u << 22)},
  };
  Side server(true, Opts(), true);
  RawSocket bystander = RawSocket::Connect(server.port);
  ConnId by_id = NewConnection(server.rec, {});
  ASSERT_NE(by_id, 0u);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto known = server.rec.Connected();
    RawSocket bad = RawSocket::Connect(server.port);
    ConnId bad_id = NewConnection(server.rec, known);
    ASSERT_NE(bad_id, 0u);
    // The bad peer may find its socket reset before it has written everything.
    bad.WriteAll(c.bytes);
    ASSERT_TRUE(server.rec.WaitClosed(bad_id));
    Recorder::Close cl = server.rec.CloseOf(bad_id);
    EXPECT_EQ(cl.op, Op::kReceive);
    EXPECT_EQ(cl.error, kErrBadPack);
    EXPECT_TRUE(bad.WaitForEnd());
    // The other connection lives on.
    std::string body = "still here " + std::to_string(round++);
    ASSERT_TRUE(bystander.WriteAll(Pack(body)));
    ASSERT_TRUE(WaitUntil([&] {
      auto p = server.rec.Packs(by_id);
      return !p.empty() && p.back() == body;
    }));
    EXPECT_TRUE(server.agent->IsConnected(by_id));
  }
  EXPECT_EQ(server.rec.Packs(by_id).size(), std::size(cases));
  EXPECT_EQ(server.rec.faults(), 0);
}

// A peer's empty pack (length 0, flag 0) is valid framing: nothing is delivered for
// it and the connection stays. The agent's own empty sends stay refused.
TEST(PackAgentTest, EmptyPackFromThePeerKeepsTheConnection) {
  Side server(true, Opts(), true);
  RawSocket peer = RawSocket::Connect(server.port);
  ConnId id = NewConnection(server.rec, {});
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(peer.WriteAll(Header(0) + Pack("one") + Header(0) + Header(0) + Pack("two")));
  ASSERT_TRUE(WaitUntil([&] { return server.rec.Packs(id).size() == 2; }));
  EXPECT_EQ(server.rec.Packs(id), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(server.agent->IsConnected(id));
  EXPECT_FALSE(server.rec.HasClose(id));
  EXPECT_FALSE(server.agent->Send(id, "", 0));
  EXPECT_TRUE(server.agent->IsConnected(id));
  EXPECT_EQ(server.rec.faults(), 0);
}

// A receiver of several packs at once gets the whole packs of a read together, in
// order, never more than kMaxPackBatch and never an empty one; pausing inside a
// batch stops delivery after it until the link is resumed; a bad header after good
// packs delivers those first.
TEST(PackAgentTest, ReceiverOfSeveralPacksGetsThemInOrderAndPauses) {
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<std::size_t> batches;
  std::atomic<ConnId> accepted{0};
  std::atomic<bool> pause_first{true};
  std::atomic<bool> closed{false};
  std::unique_ptr<TcpAgent> agent;
  Handlers h;
  h.on_connected = [&](ConnId id) { accepted = id; };
  h.on_receive = [&](ConnId, const std::uint8_t*, std::size_t) { ADD_FAILURE() << "on_receive"; };
  h.on_close = [&](ConnId, Op, int) { closed = true; };
  h.on_receive_packs = [&](ConnId id, const PackView* packs, std::size_t n) {
    {
      std::lock_guard lk(mu);
      batches.push_back(n);
      for (std::size_t i = 0; i < n; ++i) {
        got.emplace_back(reinterpret_cast<const char*>(packs[i].data), packs[i].len);
      }
    }
    if (pause_first.exchange(false)) agent->PauseReceive(id, true);
  };
  agent = std::make_unique<TcpAgent>(true, Opts(), std::move(h));
  ASSERT_TRUE(agent->Start());
  const std::uint16_t port = agent->Listen("127.0.0.1", 0);
  RawSocket peer = RawSocket::Connect(port);
  ASSERT_TRUE(WaitUntil([&] { return accepted.load() != 0; }));

  const std::size_t kPacks = 100;
  std::string wire = Header(0);
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < kPacks; ++i) {
    sent.push_back(Pattern(100 + i, static_cast<unsigned>(i)));
    wire += Pack(sent.back()) + (i % 10 == 0 ? Header(0) : std::string());
  }
  ASSERT_TRUE(peer.WriteAll(wire));
  auto count = [&] {
    std::lock_guard lk(mu);
    return got.size();
  };
  ASSERT_TRUE(WaitUntil([&] { return count() != 0; }));
  const std::size_t first = count();
  EXPECT_LE(first, kMaxPackBatch);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count(), first);  // paused after the first batch

  EXPECT_TRUE(agent->PauseReceive(accepted, false));
  ASSERT_TRUE(WaitUntil([&] { return count() == kPacks; }));
  ASSERT_TRUE(peer.WriteAll(Pack("last") + Header(1u << 30)));
  ASSERT_TRUE(WaitUntil([&] { return closed.load(); }));
  std::lock_guard lk(mu);
  sent.push_back("last");
  EXPECT_EQ(got, sent);
  for (std::size_t n : batches) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, kMaxPackBatch);
  }
  EXPECT_GT(*std::max_element(batches.begin(), batches.end()), 1u);
}

TEST(PackAgentTest, SendFramesAndRefusesEmptyOrOversizePacks) {
  std::uint16_t port = 0;
  RawSocket listener = RawSocket::Bound(SOCK_STREAM, true, &port);
  Side client(true);
  ConnId id = client.agent->Connect("127.0.0.1", port, 0);
  ASSERT_NE(id, 0u);
  RawSocket peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(client.rec.WaitConnected(1));

  EXPECT_FALSE(client.agent->Send(id, "", 0));
  std::string too_big(kMaxPackBody + 1, 'x');
  EXPECT_FALSE(client.agent->Send(id, too_big));
  EXPECT_FALSE(client.agent->SendParts(id, {"", ""}));
  EXPECT_FALSE(client.agent->SendParts(id, {std::string_view(too_big).substr(1), "yz"}));
  std::string largest = Pattern(kMaxPackBody, 11);
  EXPECT_TRUE(client.agent->Send(id, "abc"));
  EXPECT_TRUE(client.agent->SendParts(id, {"head-", "body"}));
  EXPECT_TRUE(client.agent->Send(id, largest));
  EXPECT_FALSE(client.agent->Send(id + 1000, "abc"));  // no such connection
  // A run of packs goes whole or not at all, each framed on its own; more packs
  // than fit on the stack too.
  const std::string_view with_empty[] = {"de", "", "f"};
  const std::string_view with_too_big[] = {"de", too_big};
  EXPECT_FALSE(client.agent->SendPacks(id, with_empty, 3));
  EXPECT_FALSE(client.agent->SendPacks(id, with_too_big, 2));
  EXPECT_FALSE(client.agent->SendPacks(id, with_empty, 0));
  std::vector<std::string> run;
  std::vector<std::string_view> run_views;
  std::string run_wire;
  for (int i = 1; i <= 40; ++i) run.push_back(Pattern(static_cast<std::size_t>(i * 37), i));
  for (const auto& r : run) {
    run_views.push_back(r);
    run_wire += Pack(r);
  }
  EXPECT_TRUE(client.agent->SendPacks(id, run_views.data(), run_views.size()));
  Side plain(false);
  EXPECT_FALSE(plain.agent->SendPacks(id, run_views.data(), 1));  // a plain stream has no packs

  std::string wire;
  ASSERT_TRUE(peer.ReadExactly(7 + 13 + 4 + kMaxPackBody + run_wire.size(), &wire));
  EXPECT_EQ(wire.substr(0, 7), std::string("\x03\x00\x00\x00"
                                           "abc",
                                           7));
  EXPECT_EQ(wire.substr(7, 13), std::string("\x09\x00\x00\x00"
                                            "head-body",
                                            13));
  EXPECT_EQ(wire.substr(20, 4), std::string("\x00\x00\x04\x00", 4));
  EXPECT_TRUE(wire.substr(24, kMaxPackBody) == largest);
  EXPECT_TRUE(wire.substr(24 + kMaxPackBody) == run_wire);
}

TEST(TcpAgentTest, RefusedConnectRaisesCloseWithTheConnectOperation) {
  // A bound socket that does not listen: connects to its port are refused.
  std::uint16_t port = 0;
  RawSocket closed_port = RawSocket::Bound(SOCK_STREAM, false, &port);
  ASSERT_TRUE(closed_port.valid());
  for (bool packed : {true, false}) {
    Side client(packed);
    ConnId id = client.agent->Connect("127.0.0.1", port, 5);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(client.rec.WaitClosed(id));
    Recorder::Close cl = client.rec.CloseOf(id);
    EXPECT_EQ(cl.op, Op::kConnect);
    EXPECT_EQ(cl.error, kErrConnRefused);
    EXPECT_TRUE(cl.had_extra);  // the close handler can still read the extra value
    EXPECT_EQ(cl.extra, 5u);
    EXPECT_TRUE(client.rec.Connected().empty());
    EXPECT_TRUE(WaitUntil([&] { return client.agent->ConnectionCount() == 0; }));
    EXPECT_FALSE(client.agent->IsConnected(id));
    EXPECT_EQ(client.rec.faults(), 0);
  }
}

// A listener on loopback whose accept queue is full: the system drops further
// connection requests, so a connect to it is never answered (as a silent host).
class SilentListener {
 public:
  SilentListener() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_.fd(), 0), 0);
    getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      RawSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      ::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(std::move(s));
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  RawSocket listener_;
  std::vector<RawSocket> fillers_;
  std::uint16_t port_ = 0;
};

TEST(TcpAgentTest, ConnectThatIsNeverAnsweredEndsAfterTheTimeOut) {
  EXPECT_EQ(Options{}.connect_timeout_ms, 20000u);
  SilentListener silent;
  for (bool packed : {true, false}) {
    SCOPED_TRACE(packed ? "pack agent" : "plain agent");
    Options o = Opts();
    o.connect_timeout_ms = 200;
    Side client(packed, o);
    ConnId id = client.agent->Connect("127.0.0.1", silent.port(), 9);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(client.rec.WaitClosed(id));
    Recorder::Close cl = client.rec.CloseOf(id);
    EXPECT_EQ(cl.op, Op::kConnect);
    EXPECT_EQ(cl.error, kErrTimedOut);
    EXPECT_EQ(cl.extra, 9u);
    EXPECT_TRUE(client.rec.Connected().empty());
    EXPECT_TRUE(WaitUntil([&] { return client.agent->ConnectionCount() == 0; }));
  }
  // The control channel's client reports it the same way.
  Options o;
  o.connect_timeout_ms = 200;
  std::atomic<int> closed_with{-1};
  PackClient client(o, Handlers{nullptr, nullptr, [&](ConnId, Op op, int error) {
                                  if (op == Op::kConnect) closed_with = error;
                                }});
  ASSERT_TRUE(client.Start("127.0.0.1", silent.port()));
  ASSERT_TRUE(WaitUntil([&] { return closed_with.load() != -1; }));
  EXPECT_EQ(closed_with.load(), kErrTimedOut);
  EXPECT_EQ(client.LastErrorCode(), kErrTimedOut);
  EXPECT_EQ(client.GetState(), PackClient::State::kStopped);
}

// A close handler that fails (a thread it could not start, say) still lets the
// connection go, so that Stop, and with it logout and quit, never waits for ever.
TEST(TcpAgentTest, ConnectionGoesEvenWhenItsCloseHandlerThrows) {
  std::uint16_t port = 0;
  RawSocket closed_port = RawSocket::Bound(SOCK_STREAM, false, &port);
  Side server(true, Opts(), true);
  std::atomic<int> closes{0};
  Handlers h;
  h.on_close = [&](ConnId, Op, int) {
    ++closes;
    throw std::runtime_error("no thread for the release");
  };
  auto agent = std::make_unique<TcpAgent>(true, Opts(), std::move(h));
  ASSERT_TRUE(agent->Start());
  ASSERT_NE(agent->Connect("127.0.0.1", port), 0u);         // refused: closes at once
  ASSERT_NE(agent->Connect("127.0.0.1", server.port), 0u);  // closed by Stop
  ASSERT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return server.rec.Connected().size() == 1; }));
  if (!WaitUntil([&] { return agent->ConnectionCount() == 1; })) {
    ADD_FAILURE() << "the failed connection is still registered";
    agent.release();  // its Stop would wait for ever
    return;
  }
  agent->Stop();
  EXPECT_EQ(closes.load(), 2);
  EXPECT_EQ(agent->ConnectionCount(), 0u);
  // And the agent still serves after a restart.
  ASSERT_TRUE(agent->Start());
  EXPECT_NE(agent->Connect("127.0.0.1", server.port), 0u);
  EXPECT_TRUE(WaitUntil([&] { return server.rec.Connected().size() == 2; }));
}

TEST(TcpAgentTest, ConnectArgumentsAndLimits) {
  Side server(true, Opts(), true);
  Options limited = Opts();
  limited.max_connections = 2;
  Side client(true, limited);
  EXPECT_EQ(client.agent->Connect("", server.port), 0u);
  EXPECT_EQ(client.agent->Connect("127.0.0.1", 0), 0u);
  EXPECT_EQ(client.agent->Connect("127.0.0.1", server.port, 0, "not an address"), 0u);

  ConnId a = client.agent->Connect("127.0.0.1", server.port);
  ConnId b = client.agent->Connect("127.0.0.1", server.port);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_EQ(client.agent->Connect("127.0.0.1", server.port), 0u);  // beyond the maximum
  ASSERT_TRUE(client.rec.WaitConnected(2));
  EXPECT_TRUE(client.agent->Disconnect(a));
  ASSERT_TRUE(client.rec.WaitClosed(a));
  ConnId c = client.agent->Connect("127.0.0.1", server.port);
  EXPECT_GT(c, b);

  // A host name goes through the resolver; the bind address picks its family.
  ConnId named = 0;
  ASSERT_TRUE(WaitUntil([&] { return client.agent->ConnectionCount() == 2; }));
  client.agent->Disconnect(b);
  ASSERT_TRUE(client.rec.WaitClosed(b));
  named = client.agent->Connect("localhost", server.port, 0, "127.0.0.1");
  ASSERT_NE(named, 0u);
  ASSERT_TRUE(WaitUntil([&] { return client.rec.Connected().count(named) == 1; }));
  std::string addr;
  std::uint16_t port = 0;
  ASSERT_TRUE(client.agent->RemoteAddress(named, &addr, &port));
  EXPECT_EQ(addr, "127.0.0.1");
  EXPECT_EQ(port, server.port);
  ASSERT_TRUE(client.agent->LocalAddress(named, &addr, &port));
  EXPECT_EQ(addr, "127.0.0.1");
  EXPECT_NE(port, 0);
  EXPECT_GE(client.agent->ConnectPeriod(named), 0);
  EXPECT_EQ(client.agent->ConnectPeriod(999999), -1);
  EXPECT_EQ(client.rec.faults(), 0);
}

TEST(TcpAgentTest, BindsTheGivenLocalPort) {
  Side server(false, Opts(), true);
  Side client(false);
  // Borrow a free port from the system; retry if someone takes it meanwhile.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t local = 0;
    RawSocket::Bound(SOCK_STREAM, false, &local);  // closed again at once
    ConnId id = client.agent->Connect("127.0.0.1", server.port, 0, "127.0.0.1", local);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitUntil(
        [&] { return client.rec.Connected().count(id) == 1 || client.rec.HasClose(id); }));
    if (client.rec.HasClose(id)) {
      EXPECT_EQ(client.rec.CloseOf(id).error, kErrAddrInUse);
      continue;
    }
    std::uint16_t bound = 0;
    ASSERT_TRUE(client.agent->LocalAddress(id, nullptr, &bound));
    EXPECT_EQ(bound, local);
    return;
  }
  FAIL() << "no free local port";
}

TEST(TcpAgentTest, ExtraValuesAndIdsThatAreNeverReused) {
  Side server(true, Opts(), true);
  Side client(true);
  std::set<ConnId> seen;
  ConnId last = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<ConnId> ids;
    for (int i = 0; i < 20; ++i) {
      ConnId id = client.agent->Connect("127.0.0.1", server.port, 1000 + i);
      ASSERT_NE(id, 0u);
      EXPECT_GT(id, last);
      last = id;
      EXPECT_TRUE(seen.insert(id).second);
      ids.push_back(id);
    }
    ASSERT_TRUE(WaitUntil([&] { return client.agent->ConnectionCount() == 20; }));
    for (int i = 0; i < 20; ++i) {
      std::uint64_t extra = 0;
      ASSERT_TRUE(client.agent->GetExtra(ids[i], &extra));
      EXPECT_EQ(extra, 1000u + i);
      EXPECT_TRUE(client.agent->SetExtra(ids[i], 5000 + i));
    }
    auto all = client.agent->AllConnectionIds();
    EXPECT_EQ(all, ids);
    // Half end one by one, the rest with a Stop; the agent then starts again.
    for (int i = 0; i < 10; ++i) client.agent->Disconnect(ids[i]);
    client.agent->Stop();
    EXPECT_FALSE(client.agent->IsStarted());
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(client.rec.HasClose(ids[i]));
      Recorder::Close cl = client.rec.CloseOf(ids[i]);
      EXPECT_EQ(cl.extra, 5000u + i);
      EXPECT_EQ(cl.error, kErrConnAborted);
      EXPECT_EQ(cl.op, Op::kClose);
    }
    std::uint64_t extra = 0;
    EXPECT_FALSE(client.agent->GetExtra(ids[0], &extra));
    EXPECT_FALSE(client.agent->SetExtra(ids[0], 1));
    EXPECT_EQ(client.agent->Connect("127.0.0.1", server.port), 0u);  // stopped
    ASSERT_TRUE(client.agent->Start());
  }
  // The server side numbers its accepted connections the same way.
  ASSERT_TRUE(WaitUntil([&] { return server.rec.CloseCount() == 60; }));
  std::set<ConnId> accepted = server.rec.Connected();
  EXPECT_EQ(accepted.size(), 60u);
  EXPECT_EQ(*accepted.begin(), 1u);
  EXPECT_EQ(client.rec.faults() + server.rec.faults(), 0);
}

TEST(TcpAgentTest, DisconnectAndStopWithSendsInFlight) {
  // A peer that never reads: what the agent sends piles up in its queue.
  std::uint16_t port = 0;
  RawSocket listener = RawSocket::Bound(SOCK_STREAM, true, &port);
  Side client(true);
  const int kConns = 6;
  std::vector<ConnId> ids;
  std::vector<RawSocket> peers;
  for (int i = 0; i < kConns; ++i) {
    ids.push_back(client.agent->Connect("127.0.0.1", port));
    peers.push_back(listener.Accept());
    ASSERT_TRUE(peers.back().valid());
  }
  ASSERT_TRUE(client.rec.WaitConnected(kConns));
  std::string chunk = Pattern(kMaxPackBody, 1);
  for (ConnId id : ids) {
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(client.agent->Send(id, chunk));  // 16 MiB each
  }
  const std::size_t queued = 64 * (kMaxPackBody + kPackHeaderSize);
  ASSERT_TRUE(WaitUntil([&] { return client.agent->PendingSendBytes(ids[0]) < queued; }));
  EXPECT_GT(client.agent->PendingSendBytes(ids[0]), 0u);

  // One connection ends while its writes are stuck.
  EXPECT_TRUE(client.agent->Disconnect(ids[0]));
  EXPECT_FALSE(client.agent->Send(ids[0], "late"));
  ASSERT_TRUE(client.rec.WaitClosed(ids[0]));
  EXPECT_EQ(client.rec.CloseOf(ids[0]).op, Op::kClose);
  EXPECT_EQ(client.rec.CloseOf(ids[0]).error, kErrConnAborted);
  EXPECT_EQ(client.agent->PendingSendBytes(ids[0]), 0u);
  EXPECT_FALSE(client.agent->Disconnect(ids[0]));
  EXPECT_TRUE(client.agent->IsConnected(ids[1]));

  // Stop ends the rest and returns once their close events have run.
  client.agent->Stop();
  EXPECT_EQ(client.rec.CloseCount(), static_cast<std::size_t>(kConns));
  for (ConnId id : ids) EXPECT_EQ(client.rec.CloseOf(id).error, kErrConnAborted);
  EXPECT_EQ(client.agent->ConnectionCount(), 0u);
  for (auto& p : peers) EXPECT_TRUE(p.WaitForEnd());
  EXPECT_EQ(client.rec.faults(), 0);
}

TEST(TcpAgentTest, DestroyingAnAgentClosesItsConnections) {
  Side server(true, Opts(), true);
  Recorder rec;
  std::vector<ConnId> ids;
  {
    TcpAgent client(true, Opts(), rec.MakeHandlers());
    rec.agent = &client;
    ASSERT_TRUE(client.Start());
    for (int i = 0; i < 5; ++i) ids.push_back(client.Connect("127.0.0.1", server.port));
    ASSERT_TRUE(rec.WaitConnected(5));
    for (ConnId id : ids) client.Send(id, Pattern(100000, 1));
  }
  EXPECT_EQ(rec.CloseCount(), 5u);
  for (ConnId id : ids) EXPECT_EQ(rec.CloseOf(id).error, kErrConnAborted);
  EXPECT_EQ(rec.faults(), 0);
  ASSERT_TRUE(WaitUntil([&] { return server.agent->ConnectionCount() == 0; }));
}

// The agent's own socket for a connection, found by its local port.
int SocketWithLocalPort(std::uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port) {
      int type = 0;
      socklen_t tl = sizeof type;
      if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM) {
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0) return fd;
      }
    }
  }
  return -1;
}

TEST(TcpAgentTest, KeepAliveAndNoDelayReachTheSocket) {
  Side server(false, Opts(), true);
  Options o = Opts();
  o.keepalive_time_ms = 30000;
  o.keepalive_interval_ms = 5000;
  Side client(false, o);
  ConnId id = client.agent->Connect("127.0.0.1", server.port);
  ASSERT_TRUE(client.rec.WaitConnected(1));
  std::uint16_t local = 0;
  ASSERT_TRUE(client.agent->LocalAddress(id, nullptr, &local));
  int fd = SocketWithLocalPort(local);
  ASSERT_GE(fd, 0);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
  EXPECT_EQ(v, 30);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len), 0);
  EXPECT_EQ(v, 5);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_NE(v, 0);
  // Off by default: the server's end of the same connection.
  ASSERT_TRUE(server.rec.WaitConnected(1));
  int server_fd = SocketWithLocalPort(server.port);
  ASSERT_GE(server_fd, 0);
  ASSERT_EQ(getsockopt(server_fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 0);
}

TEST(TcpAgentTest, GracefulDisconnectWritesTheQueueFirst) {
  std::uint16_t port = 0;
  RawSocket listener = RawSocket::Bound(SOCK_STREAM, true, &port);
  Side client(false);
  ConnId id = client.agent->Connect("127.0.0.1", port);
  RawSocket peer = listener.Accept();
  ASSERT_TRUE(client.rec.WaitConnected(1));
  std::string data = Pattern(8 << 20, 4);
  for (std::size_t off = 0; off < data.size(); off += 100000) {
    ASSERT_TRUE(client.agent->Send(id, std::string_view(data).substr(off, 100000)));
  }
  EXPECT_TRUE(client.agent->Disconnect(id, false));
  EXPECT_FALSE(client.agent->Send(id, "late"));
  std::string got;
  ASSERT_TRUE(peer.ReadExactly(data.size(), &got));
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(peer.WaitForEnd());
  ASSERT_TRUE(client.rec.WaitClosed(id));
  EXPECT_EQ(client.rec.CloseOf(id).error, kErrConnAborted);
}

TEST(TcpAgentTest, GracefulDisconnectFromTheConnectedHandlerSendsWhatItQueued) {
  // The relay sends a link's first pack and may end the link gracefully from the
  // same connected handler: the pack must still leave.
  std::uint16_t port = 0;
  RawSocket listener = RawSocket::Bound(SOCK_STREAM, true, &port);
  Side client(false);
  std::string data = Pattern(3 << 20, 7);
  client.rec.OnConnected([&](ConnId id) {
    client.agent->Send(id, data);
    client.agent->Disconnect(id, false);
  });
  ConnId id = client.agent->Connect("127.0.0.1", port);
  RawSocket peer = listener.Accept();
  std::string got;
  ASSERT_TRUE(peer.ReadExactly(data.size(), &got));
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(peer.WaitForEnd());
  ASSERT_TRUE(client.rec.WaitClosed(id));
}

TEST(TcpAgentTest, PeerEndsAreReported) {
  Side server(false, Opts(), true);
  // Orderly end by the peer: 0.
  {
    RawSocket raw = RawSocket::Connect(server.port);
    ConnId id = NewConnection(server.rec, {});
    raw.Close();
    ASSERT_TRUE(server.rec.WaitClosed(id));
    EXPECT_EQ(server.rec.CloseOf(id).op, Op::kReceive);
    EXPECT_EQ(server.rec.CloseOf(id).error, 0);
  }
  // A reset (linger 0): 10054.
  {
    auto known = server.rec.Connected();
    RawSocket raw = RawSocket::Connect(server.port);
    ConnId id = NewConnection(server.rec, known);
    linger lg{1, 0};
    setsockopt(raw.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    raw.Close();
    ASSERT_TRUE(server.rec.WaitClosed(id));
    EXPECT_EQ(server.rec.CloseOf(id).error, kErrConnReset);
  }
}

TEST(TcpAgentTest, PlainStreamEchoAndDisconnectFromAHandler) {
  Side server(false, Opts(), true);
  server.rec.keep_data = false;
  server.rec.OnReceive([&](ConnId id, const std::uint8_t* d, std::size_t n) {
    if (std::string_view(reinterpret_cast<const char*>(d), n) == "bye") {
      server.agent->Disconnect(id);  // from inside its own handler
      return;
    }
    server.agent->Send(id, d, n);
  });
  Side client(false);
  ConnId id = client.agent->Connect("127.0.0.1", server.port);
  ASSERT_TRUE(client.rec.WaitConnected(1));
  std::string data = Pattern(3 << 20, 8);
  for (std::size_t off = 0; off < data.size();) {
    std::size_t n = std::min<std::size_t>(data.size() - off, 1 + (off * 7919) % 70000);
    ASSERT_TRUE(client.agent->Send(id, std::string_view(data).substr(off, n)));
    off += n;
  }
  ASSERT_TRUE(WaitUntil([&] { return client.rec.Bytes() == data.size(); }));
  std::string echoed;
  for (const auto& p : client.rec.Packs(id)) echoed += p;
  EXPECT_TRUE(echoed == data);
  client.agent->Send(id, "bye");
  ASSERT_TRUE(client.rec.WaitClosed(id));
  EXPECT_EQ(client.rec.CloseOf(id).error, 0);
  EXPECT_EQ(client.rec.faults() + server.rec.faults(), 0);
}

TEST(TcpAgentTest, SendsFromManyThreadsToOneConnectionKeepTheirOrder) {
  Side server(true, Opts(), true);
  Side client(true, Opts(4));
  ConnId id = client.agent->Connect("127.0.0.1", server.port);
  ASSERT_TRUE(client.rec.WaitConnected(1));
  ConnId sid = NewConnection(server.rec, {});
  const int kThreads = 4;
  const int kPacks = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPacks; ++i) {
        // Sizes from a few bytes to 100 KB, so some go out at once and some queue.
        std::string body = std::to_string(t) + ":" + std::to_string(i) + ":";
        body += Pattern((i * 7919 + t * 104729) % 100000, t * 1000 + i);
        ASSERT_TRUE(client.agent->SendParts(
            id, {std::string_view(body).substr(0, 3), std::string_view(body).substr(3)}));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(WaitUntil([&] { return server.rec.PackCount(sid) == kThreads * kPacks; }));
  std::vector<int> next(kThreads, 0);
  for (const std::string& p : server.rec.Packs(sid)) {
    int t = std::stoi(p.substr(0, p.find(':')));
    std::size_t colon = p.find(':');
    int i = std::stoi(p.substr(colon + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    std::string head = std::to_string(t) + ":" + std::to_string(i) + ":";
    ASSERT_TRUE(p.substr(head.size()) == Pattern((i * 7919 + t * 104729) % 100000, t * 1000 + i));
  }
  EXPECT_EQ(server.rec.faults(), 0);
}

TEST(TcpAgentTest, PauseReceiveStopsDeliveryAndResumeRestartsIt) {
  Side server(true, Opts(), true);
  Side client(true);
  ConnId c1 = client.agent->Connect("127.0.0.1", server.port);
  ConnId s1 = NewConnection(server.rec, {});
  ConnId c2 = client.agent->Connect("127.0.0.1", server.port);
  ConnId s2 = NewConnection(server.rec, {s1});
  ASSERT_TRUE(client.rec.WaitConnected(2));

  // Paused from inside the handler at the tenth pack: delivery stops right there.
  server.rec.OnReceive([&](ConnId id, const std::uint8_t*, std::size_t) {
    if (id == s1 && server.rec.PackCount(s1) == 10) server.agent->PauseReceive(s1, true);
  });
  const int kPacks = 64;
  for (int i = 0; i < kPacks; ++i) ASSERT_TRUE(client.agent->Send(c1, Pattern(kMaxPackBody, i)));
  ASSERT_TRUE(WaitUntil([&] { return server.rec.PackCount(s1) == 10; }));
  // The other connection still flows; the paused one stays at ten and its sender
  // is held back by the transport.
  ASSERT_TRUE(client.agent->Send(c2, "marker"));
  ASSERT_TRUE(WaitUntil([&] { return server.rec.PackCount(s2) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return client.agent->PendingSendBytes(c1) > 0; }));
  EXPECT_EQ(server.rec.PackCount(s1), 10u);

  server.rec.OnReceive(nullptr);
  EXPECT_TRUE(server.agent->PauseReceive(s1, false));
  ASSERT_TRUE(WaitUntil([&] { return server.rec.PackCount(s1) == kPacks; }));
  auto packs = server.rec.Packs(s1);
  for (int i = 0; i < kPacks; ++i) EXPECT_TRUE(packs[i] == Pattern(kMaxPackBody, i)) << i;
  EXPECT_TRUE(WaitUntil([&] { return client.agent->PendingSendBytes(c1) == 0; }));
  EXPECT_FALSE(server.agent->PauseReceive(987654, true));
  EXPECT_EQ(server.rec.faults(), 0);
}

// A connection that has had traffic keeps a read out into its buffer; once it is
// quiet a sweep takes the buffer back, and the connection still hears what comes
// next. 400 ends of 4 KiB each are about 1.6 MB of heap that must go again.
TEST(TcpAgentTest, QuietConnectionsGiveTheirReceiveBuffersBackAndStillRead) {
  Side server(false, Opts(), true);
  server.rec.keep_data = false;
  server.rec.OnReceive([&](ConnId id, const std::uint8_t* d, std::size_t n) {
    server.agent->Send(id, d, n);
  });
  Side client(false);
  client.rec.keep_data = false;
  const int kConns = 200;
  std::vector<ConnId> ids;
  for (int i = 0; i < kConns; ++i) ids.push_back(client.agent->Connect("127.0.0.1", server.port));
  ASSERT_TRUE(client.rec.WaitConnected(kConns));
  ASSERT_TRUE(WaitUntil([&] { return server.rec.Connected().size() == kConns; }));
  // Receive buffers come from the buffer pool: what its takers hold.
  auto heap = [] { return BufferPool::taken_bytes(); };
  const std::size_t quiet = heap();
  auto echo_all = [&](std::size_t round) {
    for (ConnId id : ids) ASSERT_TRUE(client.agent->Send(id, "ping"));
    ASSERT_TRUE(WaitUntil([&] { return client.rec.Bytes() == round * 4 * kConns; }));
  };
  echo_all(1);
  const std::size_t busy = heap();
  ASSERT_GT(busy, quiet + kConns * 2 * 3000) << "the reads took no buffers";
  EXPECT_TRUE(WaitUntil([&] { return heap() < quiet + (busy - quiet) / 4; }))
      << "quiet " << quiet << ", busy " << busy << ", now " << heap();
  echo_all(2);
  EXPECT_EQ(client.rec.faults() + server.rec.faults(), 0);
}

// A download to a visitor that reads slowly: the connection has had data (its read
// is out) and then only a stalled write. Quiet sweeps must not end that write.
TEST(TcpAgentTest, QuietSweepsLeaveAStalledWriteAlone) {
  const std::string big = Pattern(32 << 20, 3);  // more than both socket buffers hold
  Side server(false, Opts(), true);
  server.rec.keep_data = false;
  server.rec.OnReceive([&](ConnId id, const std::uint8_t*, std::size_t) {
    server.agent->Send(id, big);
  });
  Side client(false);
  ConnId id = client.agent->Connect("127.0.0.1", server.port);
  ASSERT_TRUE(client.rec.WaitConnected(1));
  ASSERT_TRUE(client.agent->PauseReceive(id, true));
  ASSERT_TRUE(client.agent->Send(id, "go"));
  ConnId sid = NewConnection(server.rec, {});
  ASSERT_TRUE(WaitUntil([&] { return server.agent->PendingSendBytes(sid) > 0; }));
  // Nothing moves for several sweep periods.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  ASSERT_TRUE(client.agent->PauseReceive(id, false));
  ASSERT_TRUE(WaitUntil([&] { return client.rec.Bytes() == big.size(); }));
  std::string got;
  for (const auto& p : client.rec.Packs(id)) got += p;
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(server.agent->IsConnected(sid));
  EXPECT_EQ(client.rec.faults() + server.rec.faults(), 0);
}

TEST(TcpAgentTest, StopFromAHandlerDoesNotDeadlock) {
  Side server(true, Opts(), true);
  std::atomic<bool> stop_returned{false};
  server.rec.OnReceive([&](ConnId, const std::uint8_t*, std::size_t) {
    server.agent->Stop();  // on a worker: starts the closes and returns
    EXPECT_FALSE(server.agent->IsStarted());
    EXPECT_FALSE(server.agent->Start());
    stop_returned = true;
  });
  Side client(true);
  std::vector<ConnId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(client.agent->Connect("127.0.0.1", server.port));
  ASSERT_TRUE(server.rec.WaitConnected(5));
  ASSERT_TRUE(client.agent->Send(ids[2], "stop now"));
  ASSERT_TRUE(WaitUntil([&] { return stop_returned.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return server.rec.CloseCount() == 5; }));
  ASSERT_TRUE(WaitUntil([&] { return client.rec.CloseCount() == 5; }));
  server.agent->Stop();  // joins the workers
  // And it can run again.
  ASSERT_TRUE(server.agent->Start());
  std::uint16_t port = server.agent->Listen("127.0.0.1", 0);
  ASSERT_NE(port, 0);
  server.rec.OnReceive(nullptr);
  ConnId again = client.agent->Connect("127.0.0.1", port);
  ASSERT_TRUE(WaitUntil([&] { return client.rec.Connected().count(again) == 1; }));
  EXPECT_EQ(server.rec.faults() + client.rec.faults(), 0);
}

TEST(TcpAgentTest, ManyConnectionsFromSeveralThreadsLoseNoEvent) {
  Side server(true, Opts(4), true);
  server.rec.keep_data = false;
  // The server ends every connection whose first pack says so.
  server.rec.OnReceive([&](ConnId id, const std::uint8_t* d, std::size_t n) {
    if (std::string_view(reinterpret_cast<const char*>(d), n) == "close me") {
      server.agent->Disconnect(id);
    } else {
      server.agent->Send(id, d, n);
    }
  });
  Side client(true, Opts(4));
  client.rec.keep_data = false;
  std::atomic<int> client_closes_by_handler{0};
  client.rec.OnReceive([&](ConnId id, const std::uint8_t*, std::size_t) {
    client.agent->Disconnect(id);
    ++client_closes_by_handler;
  });
  const int kThreads = 4;
  const int kPerThread = 200;
  std::vector<std::vector<ConnId>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ConnId id = client.agent->Connect("127.0.0.1", server.port, t);
        ids[t].push_back(id);
        switch (i % 4) {
          case 0:  // ended by the client at once, maybe before it is connected
            client.agent->Disconnect(id);
            break;
          case 1:  // ended by the server
            client.agent->Send(id, "close me");
            break;
          case 2:  // echoed, then ended by the client's handler
            client.agent->Send(id, "echo");
            break;
          default:  // left open for the Stop below
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::size_t total = kThreads * kPerThread;
  std::set<ConnId> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), total);
  EXPECT_EQ(all.count(0), 0u);
  // Everything but the open quarter ends by itself.
  ASSERT_TRUE(WaitUntil([&] { return client.rec.CloseCount() == total * 3 / 4; }));
  ASSERT_TRUE(WaitUntil([&] { return client.agent->ConnectionCount() == total / 4; }));
  ASSERT_TRUE(WaitUntil([&] { return server.rec.Connected().size() >= total * 3 / 4; }));
  client.agent->Stop();
  EXPECT_EQ(client.rec.CloseCount(), total);
  for (ConnId id : all) EXPECT_TRUE(client.rec.HasClose(id));
  EXPECT_EQ(client_closes_by_handler.load(), kThreads * kPerThread / 4);
  // Every connection the server saw is closed exactly once too.
  ASSERT_TRUE(WaitUntil([&] { return server.agent->ConnectionCount() == 0; }));
  std::set<ConnId> accepted = server.rec.Connected();
  EXPECT_EQ(server.rec.CloseCount(), accepted.size());
  for (ConnId id : accepted) EXPECT_TRUE(server.rec.HasClose(id));
  EXPECT_EQ(client.rec.faults(), 0);
  EXPECT_EQ(server.rec.faults(), 0);
}

// ---- agents on a shared pool ----

Options PoolOpts(IoPool& pool) {
  Options o;
  o.pool = &pool;
  return o;
}

TEST(TcpAgentPoolTest, ManyAgentsShareThePoolsThreadsAndStopWaitsForTheirCloses) {
  IoPool pool(2);
  const int threads_before = ThreadCount();
  const int kAgents = 20;
  std::vector<std::unique_ptr<Side>> servers;
  for (int i = 0; i < kAgents; ++i) {
    servers.push_back(std::make_unique<Side>(true, PoolOpts(pool), true));
    Side& s = *servers.back();
    s.rec.OnReceive([&s](ConnId id, const std::uint8_t* d, std::size_t n) { s.agent->Send(id, d, n); });
  }
  Side client(true, PoolOpts(pool));
  EXPECT_EQ(ThreadCount(), threads_before);  // no agent added a thread
  std::vector<ConnId> ids;
  for (const auto& s : servers) ids.push_back(client.agent->Connect("127.0.0.1", s->port));
  ASSERT_TRUE(client.rec.WaitConnected(kAgents));
  for (ConnId id : ids) {
    for (int k = 0; k < 10; ++k) ASSERT_TRUE(client.agent->Send(id, Pattern(5000, k)));
  }
  ASSERT_TRUE(WaitUntil([&] {
    for (ConnId id : ids) {
      if (client.rec.Packs(id).size() < 10) return false;
    }
    return true;
  }));
  for (ConnId id : ids) {
    const auto packs = client.rec.Packs(id);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(packs[k], Pattern(5000, k));
  }
  // Stop from outside the pool returns once every close event has run.
  for (auto& s : servers) {
    s->agent->Stop();
    EXPECT_EQ(s->rec.CloseCount(), 1u);
    EXPECT_EQ(s->agent->ConnectionCount(), 0u);
  }
  ASSERT_TRUE(WaitUntil([&] { return client.rec.CloseCount() == static_cast<std::size_t>(kAgents); }));
  client.agent->Stop();
  EXPECT_EQ(ThreadCount(), threads_before);
  for (const auto& s : servers) EXPECT_EQ(s->rec.faults(), 0);
  EXPECT_EQ(client.rec.faults(), 0);
}

// Connections a pool agent accepts one after another run on different lanes, each
// on its own lane for life, unless the owner names a lane for them.
TEST(TcpAgentPoolTest, AcceptedConnectionsTakeTheLanesInTurn) {
  IoPool pool(2);
  Side server(true, PoolOpts(pool), true);
  std::mutex mu;
  std::map<ConnId, std::set<std::thread::id>> threads;  // by id: in the order accepted
  auto note = [&](ConnId id) {
    std::lock_guard lk(mu);
    threads[id].insert(std::this_thread::get_id());
  };
  server.rec.OnConnected(note);
  server.rec.OnReceive([&](ConnId id, const std::uint8_t*, std::size_t) { note(id); });
  Side client(true);
  std::vector<ConnId> ids;
  for (std::size_t i = 1; i <= 4; ++i) {
    ids.push_back(client.agent->Connect("127.0.0.1", server.port));
    ASSERT_TRUE(server.rec.WaitConnected(i));
  }
  for (ConnId id : ids) {
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(client.agent->Send(id, Pattern(100, k)));
  }
  ASSERT_TRUE(WaitUntil([&] { return server.rec.Bytes() == 4 * 20 * 100; }));
  std::lock_guard lk(mu);
  ASSERT_EQ(threads.size(), 4u);
  std::vector<std::thread::id> order;
  for (const auto& [id, seen] : threads) {
    EXPECT_EQ(seen.size(), 1u) << id;
    order.push_back(*seen.begin());
  }
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_NE(order[i], order[i - 1]) << i;
  EXPECT_EQ(server.rec.faults(), 0);
}

// The lane the owner names for an accepted connection is the one it runs on for
// life; no preference (-1) or a lane the pool does not have means the lanes in turn.
TEST(TcpAgentPoolTest, AcceptedConnectionsRunOnTheLaneTheOwnerNames) {
  IoPool pool(3);
  Recorder rec;
  std::mutex mu;
  std::vector<std::string> asked;  // the addresses the hook was given
  std::map<ConnId, std::set<std::thread::id>> threads;
  const std::vector<int> named = {2, 2, 0, -1, 7};
  Handlers handlers = rec.MakeHandlers();
  handlers.accepted_lane = [&](const std::string& address) {
    std::lock_guard lk(mu);
    asked.push_back(address);
    return named[asked.size() - 1];
  };
  auto inner_connected = handlers.on_connected;
  handlers.on_connected = [&](ConnId id) {
    {
      std::lock_guard lk(mu);
      threads[id].insert(std::this_thread::get_id());
    }
    inner_connected(id);
  };
  TcpAgent server(true, PoolOpts(pool), handlers);
  rec.agent = &server;
  ASSERT_TRUE(server.Start());
  const std::uint16_t port = server.Listen("127.0.0.1", 0);
  ASSERT_NE(port, 0);
  Side client(true);
  for (std::size_t i = 1; i <= named.size(); ++i) {
    client.agent->Connect("127.0.0.1", port);
    ASSERT_TRUE(rec.WaitConnected(i));
  }
  const std::set<ConnId> accepted = rec.Connected();
  const std::vector<ConnId> ids(accepted.begin(), accepted.end());  // in the order accepted
  ASSERT_EQ(ids.size(), named.size());
  EXPECT_EQ(server.Lane(ids[0]), 2);
  EXPECT_EQ(server.Lane(ids[1]), 2);
  EXPECT_EQ(server.Lane(ids[2]), 0);
  for (std::size_t i = 3; i < ids.size(); ++i) {
    EXPECT_GE(server.Lane(ids[i]), 0);
    EXPECT_LT(server.Lane(ids[i]), 3);
  }
  EXPECT_EQ(server.Lane(ConnId{999999}), -1);
  EXPECT_EQ(client.agent->Lane(client.agent->AllConnectionIds().front()), -1);  // own threads
  std::lock_guard lk(mu);
  EXPECT_EQ(asked, std::vector<std::string>(named.size(), "127.0.0.1"));
  EXPECT_EQ(threads[ids[0]], threads[ids[1]]);  // one lane, one thread
  EXPECT_NE(threads[ids[0]], threads[ids[2]]);
  server.Stop();
  EXPECT_EQ(rec.faults(), 0);
}

// The pool has one thread in one case: an agent that waited there for its own
// close events would never see them.
class TcpAgentPoolSizes : public ::testing::TestWithParam<int> {};

TEST_P(TcpAgentPoolSizes, StopOnAPoolThreadReturnsAtOnceAndTheClosesFollow) {
  IoPool pool(GetParam());
  Side server(true, PoolOpts(pool), true);
  Side client(true);
  for (int i = 0; i < 4; ++i) client.agent->Connect("127.0.0.1", server.port);
  ASSERT_TRUE(server.rec.WaitConnected(4));
  // From work of another component on the pool; the port is free again at once (a
  // mapping started anew listens on the port of its previous run).
  std::promise<bool> restarted;
  asio::post(pool.context(), [&] {
    server.agent->Stop();
    restarted.set_value(server.agent->Start() &&
                        server.agent->Listen("127.0.0.1", server.port) == server.port);
  });
  EXPECT_TRUE(restarted.get_future().get());
  ASSERT_TRUE(WaitUntil([&] { return server.rec.CloseCount() == 4; }));
  ASSERT_TRUE(WaitUntil([&] { return client.rec.CloseCount() == 4; }));
  EXPECT_TRUE(server.agent->IsStarted());
  EXPECT_EQ(server.rec.faults() + client.rec.faults(), 0);
}

TEST_P(TcpAgentPoolSizes, DestroyedInItsOwnHandlerItsOwnerHearsNothingMore) {
  IoPool pool(GetParam());
  auto rec = std::make_shared<Recorder>();
  auto agent = std::make_shared<std::unique_ptr<TcpAgent>>(
      std::make_unique<TcpAgent>(true, PoolOpts(pool), rec->MakeHandlers()));
  std::atomic<bool> gone{false};
  std::atomic<int> late_calls{0};
  rec->OnReceive([&, agent](ConnId, const std::uint8_t* d, std::size_t n) {
    if (gone) ++late_calls;
    if (std::string_view(reinterpret_cast<const char*>(d), n) == "go away") {
      agent->reset();  // on a pool thread, from inside its own handler
      gone = true;
    }
  });
  rec->OnClose([&](ConnId, Op, int) {
    if (gone) ++late_calls;
  });
  ASSERT_TRUE((*agent)->Start());
  const std::uint16_t port = (*agent)->Listen("127.0.0.1", 0);
  ASSERT_NE(port, 0);
  // Busy peers around the one that ends it.
  Side client(true);
  std::vector<ConnId> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(client.agent->Connect("127.0.0.1", port));
  ASSERT_TRUE(client.rec.WaitConnected(6));
  std::atomic<bool> sending{true};
  std::thread noise([&] {
    while (sending) {
      for (std::size_t i = 1; i < ids.size(); ++i) client.agent->Send(ids[i], Pattern(2000, 1));
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(client.agent->Send(ids[0], "go away"));
  ASSERT_TRUE(WaitUntil([&] { return gone.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return client.rec.CloseCount() == ids.size(); }));
  sending = false;
  noise.join();
  EXPECT_EQ(late_calls.load(), 0);
  EXPECT_EQ(rec->CloseCount(), 0u);  // the ends raised no events for a gone owner
}

INSTANTIATE_TEST_SUITE_P(Threads, TcpAgentPoolSizes, ::testing::Values(1, 2));

}  // namespace
}  // namespace portlyn::net
