// PackClient against a pack agent on loopback: states, sends, ends from either
// side, refusal, and a restart from the client's own close handler.
#include "common/net/pack_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "net/net_test_util.h"

namespace portlyn::net {
namespace {

using test::RawSocket;
using test::Recorder;
using test::WaitUntil;

// A listening pack agent and the recorder that takes its events. Port 0 lets the system pick a
// free port, and the number Listen returns is what clients connect to.
struct Server {
  Server() : agent(true, Options{}, rec.MakeHandlers()) {
    rec.agent = &agent;
    EXPECT_TRUE(agent.Start());
    port = agent.Listen("127.0.0.1", 0);
  }
  // Must stay above agent: it is built first, because the agent's constructor takes its handlers,
  // and destroyed last, because those handlers point at it.
  Recorder rec;
  TcpAgent agent;
  std::uint16_t port = 0;
};

TEST(PackClientTest, ConnectsSendsAndEndsFromEitherSide) {
  Server server;
  Recorder rec;
  PackClient client(Options{}, rec.MakeHandlers());
  EXPECT_EQ(client.GetState(), PackClient::State::kStopped);
  EXPECT_FALSE(client.Send("too early"));

  ASSERT_TRUE(client.Start("127.0.0.1", server.port));
  EXPECT_FALSE(client.Start("127.0.0.1", server.port));  // already running
  // A true Start only means the attempt began; the refusal test gets true as well. So the state is
  // polled before the id is read.
  ASSERT_TRUE(WaitUntil([&] { return client.GetState() == PackClient::State::kStarted; }));
  ConnId id = client.connection_id();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(rec.Connected().count(id), 1u);
  ASSERT_TRUE(client.Send(R"({"type":"heart"})"));
  ASSERT_TRUE(server.rec.WaitConnected(1));
  // Each side numbers its own connections, so the server's id comes from the server's recorder,
  // not from id.
  ConnId sid = *server.rec.Connected().begin();
  ASSERT_TRUE(WaitUntil([&] { return server.rec.PackCount(sid) == 1; }));
  EXPECT_EQ(server.rec.Packs(sid)[0], R"({"type":"heart"})");

  // The server ends it: an orderly end, and the client is stopped.
  ASSERT_TRUE(server.agent.Send(sid, "bye"));
  // False asks for a graceful end, so the queued "bye" leaves before the close.
  server.agent.Disconnect(sid, false);
  ASSERT_TRUE(rec.WaitClosed(id));
  EXPECT_EQ(rec.CloseOf(id).error, 0);
  EXPECT_EQ(rec.Packs(id), std::vector<std::string>{"bye"});
  EXPECT_EQ(client.GetState(), PackClient::State::kStopped);
  EXPECT_EQ(client.connection_id(), 0u);

  // Started again; this time the client ends it and Stop waits for the close.
  ASSERT_TRUE(client.Start("127.0.0.1", server.port));
  ASSERT_TRUE(WaitUntil([&] { return client.GetState() == PackClient::State::kStarted; }));
  ConnId id2 = client.connection_id();
  // A restart never reuses an id, so the close recorded for the first run cannot pass for this
  // one.
  EXPECT_GT(id2, id);
  client.Stop();
  EXPECT_TRUE(rec.HasClose(id2));
  EXPECT_EQ(rec.CloseOf(id2).error, kErrConnAborted);
  EXPECT_EQ(client.GetState(), PackClient::State::kStopped);
  EXPECT_EQ(rec.faults(), 0);
}

TEST(PackClientTest, RefusalIsReportedAndRestartFromTheCloseHandlerWorks) {
  std::uint16_t port = 0;
  RawSocket closed_port = RawSocket::Bound(SOCK_STREAM, false, &port);
  Recorder rec;
  // The handler is written before the client exists, so it goes through this pointer, which is set
  // before Start can raise an event.
  PackClient* self = nullptr;
  std::atomic<int> attempts{1};
  rec.OnClose([&](ConnId, Op op, int error) {
    EXPECT_EQ(op, Op::kConnect);
    EXPECT_EQ(error, kErrConnRefused);
    EXPECT_EQ(self->GetState(), PackClient::State::kStopped);
    // Counts the Start in the test body as 1. The first two closes raise it to 2 and 3 and
    // restart; the third finds 3 and stops, giving three closes.
    if (attempts < 3) {
      ++attempts;
      EXPECT_TRUE(self->Start("127.0.0.1", port));  // from inside its own handler
    }
  });
  PackClient client(Options{}, rec.MakeHandlers());
  self = &client;
  ASSERT_TRUE(client.Start("127.0.0.1", port));
  // The count comes first because the state is also kStopped between attempts.
  ASSERT_TRUE(WaitUntil([&] { return rec.CloseCount() == 3; }));
  ASSERT_TRUE(WaitUntil([&] { return client.GetState() == PackClient::State::kStopped; }));
  EXPECT_EQ(client.LastErrorCode(), kErrConnRefused);
  EXPECT_EQ(client.LastErrorDesc(), "connection refused");
  EXPECT_FALSE(client.Start("", port));
  EXPECT_EQ(client.GetState(), PackClient::State::kStopped);
  EXPECT_EQ(rec.faults(), 0);
}

TEST(PackClientTest, StopFromItsOwnHandlerReturnsAtOnce) {
  Server server;
  Recorder rec;
  PackClient* self = nullptr;
  // Waiting here for running handlers to finish would mean waiting for this very call.
  rec.OnConnected([&](ConnId) { self->Stop(); });
  PackClient client(Options{}, rec.MakeHandlers());
  self = &client;
  ASSERT_TRUE(client.Start("127.0.0.1", server.port));
  ASSERT_TRUE(WaitUntil([&] { return rec.CloseCount() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return client.GetState() == PackClient::State::kStopped; }));
}

}  // namespace
}  // namespace portlyn::net
