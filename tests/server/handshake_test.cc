// Handshakes cost the service a private-key operation only when they can be
// real: a sealed key or visitor id longer than any the service takes is refused
// before anything is opened, on every link, and openings wait on a bounded queue
// of their own instead of a socket thread.
#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <mutex>

#include "server/control_server.h"
#include "server/relay_node.h"
#include "server/seal_opener.h"
#include "server/service_fixture.h"

namespace portlyn::server::testing {
namespace {

class HandshakeTest : public ServiceFixture {
 protected:
  std::uint64_t Openings() {
    return service_->control()->SealedKeysOpened() + service_->node()->SealedKeysOpened();
  }
};

TEST_F(HandshakeTest, LongSealedKeysCostNoPrivateKeyOperation) {
  // 40 blocks, as a replayed 259 KB key would have: every block opens.
  const std::string long_plain(40 * 117, 'k');
  struct Case {
    const char* link;
    std::uint16_t port;
    bool json;  // an "auth" message; else the bare sealed text (a visitor link)
  };
  const Case cases[] = {
      {"control", ports_.control, true},
      {"node link", ports_.node_link, true},
      {"visitor link", ports_.data, false},
  };
  for (const auto& c : cases) {
    const std::string& pem = c.port == ports_.control ? control_pem_ : node_pem_;
    const std::string sealed = common::SealWithPublicKey(long_plain, pem);
    ASSERT_FALSE(sealed.empty());
    PackPeer peer;
    ASSERT_TRUE(peer.Connect(c.port)) << c.link;
    if (c.json) {
      auto auth = MakeDoc({{"type", "auth"}, {"ckey", sealed}});
      ASSERT_TRUE(peer.Send(auth->SerialiseWire())) << c.link;
    } else {
      ASSERT_TRUE(peer.Send(sealed)) << c.link;
    }
    EXPECT_TRUE(peer.WaitClosed()) << c.link;
  }
  EXPECT_EQ(Openings(), 0u);

  // A real handshake still opens its key (once).
  auto peer = Connect();
  EXPECT_EQ(service_->control()->SealedKeysOpened(), 1u);
}

TEST_F(HandshakeTest, KeysOfEveryLengthTheClientUsesStillOpen) {
  for (std::size_t n : {16, 32, 117, 118, 256}) {
    ChannelPeer peer;
    PackPeer& pack = peer.pack();
    ASSERT_TRUE(pack.Connect(ports_.node_link));
    const std::string key(n, 'a');
    auto auth = MakeDoc({{"type", "auth"}, {"ckey", common::SealWithPublicKey(key, node_pem_)}});
    ASSERT_TRUE(pack.Send(auth->SerialiseWire()));
    auto reply = pack.Next();
    ASSERT_TRUE(reply) << n;
    EXPECT_EQ(common::TwoLayerCipher::Decrypt(*reply, key), R"({"type":"back auth"})") << n;
  }
}

// Figures for the notes (run with --gtest_also_run_disabled_tests): what one
// long sealed key cost when it was opened, and a real login's time while 40 of
// them are replayed now.
TEST_F(HandshakeTest, DISABLED_FiguresOfALoginUnderReplayedLongKeys) {
  std::string private_pem;
  ASSERT_TRUE(ReadTextFile(DataPath(dir_.path(), kControlPrivateKeyFile), &private_pem));
  const std::string sealed = common::SealWithPublicKey(std::string(750 * 117, 'k'), control_pem_);
  auto start = Clock::now();
  common::OpenWithPrivateKey(sealed, private_pem);
  const double open_s = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string auth = MakeDoc({{"type", "auth"}, {"ckey", sealed}})->SerialiseWire();
  AddAccount("lena", "secret1");
  std::vector<std::unique_ptr<PackPeer>> replays;
  start = Clock::now();
  for (int i = 0; i < 40; ++i) {
    replays.push_back(std::make_unique<PackPeer>());
    ASSERT_TRUE(replays.back()->Connect(ports_.control));
    ASSERT_TRUE(replays.back()->Send(auth));
  }
  auto peer = Connect();
  Doc in = Login(peer.get(), "lena", "secret1");
  const double login_s = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(in);
  std::printf(
      "figures: ckey of %zu bytes took %.3f s to open; login under 40 replays %.3f s; "
      "openings %llu\n",
      sealed.size(), open_s, login_s,
      static_cast<unsigned long long>(service_->control()->SealedKeysOpened()));
}

// The opener's queue: a newcomer beyond it is refused at once, never waited for.
TEST(SealOpenerTest, FullQueueRefusesTheNewcomer) {
  std::string public_pem, private_pem;
  ASSERT_TRUE(common::GenerateRsaKeyPair(1024, &public_pem, &private_pem));
  SealOpener opener(private_pem, 2, 1);
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  int done = 0;
  std::vector<std::string> opened;
  auto record = [&](std::string plain) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    opened.push_back(std::move(plain));
    ++done;
    cv.notify_all();
  };
  // The first one holds the opener's thread; two wait; the fourth is refused.
  ASSERT_TRUE(opener.Open(common::SealWithPublicKey("one", public_pem), record));
  ASSERT_TRUE(WaitUntil([&] { return opener.opened() == 1; }));
  EXPECT_TRUE(opener.Open(common::SealWithPublicKey("two", public_pem), record));
  EXPECT_TRUE(opener.Open("not sealed", record));
  EXPECT_FALSE(opener.Open(common::SealWithPublicKey("four", public_pem), record));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return done == 3; }));
  EXPECT_EQ(opened, (std::vector<std::string>{"one", "two", ""}));
}

TEST(SealOpenerTest, OpeningsRunSideBySideAndTheBoundCoversEveryWorker) {
  std::string public_pem, private_pem;
  ASSERT_TRUE(common::GenerateRsaKeyPair(1024, &public_pem, &private_pem));
  SealOpener opener(private_pem, 4, 2);  // two workers, two waiting each
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> opened;
  auto record = [&](std::string plain) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    opened.push_back(std::move(plain));
    cv.notify_all();
  };
  // Both workers hold an opening at once: they run side by side.
  ASSERT_TRUE(opener.Open(common::SealWithPublicKey("a", public_pem), record));
  ASSERT_TRUE(opener.Open(common::SealWithPublicKey("b", public_pem), record));
  ASSERT_TRUE(WaitUntil([&] { return opener.opened() == 2; }));
  for (const char* v : {"c", "d", "e", "f"}) {
    EXPECT_TRUE(opener.Open(common::SealWithPublicKey(v, public_pem), record)) << v;
  }
  EXPECT_FALSE(opener.Open(common::SealWithPublicKey("g", public_pem), record));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return opened.size() == 6; }));
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST(SealOpenerTest, LengthLimitFollowsTheKey) {
  for (int bits : {1024, 2048}) {
    std::string public_pem, private_pem;
    ASSERT_TRUE(common::GenerateRsaKeyPair(bits, &public_pem, &private_pem));
    SealOpener opener(private_pem, 1);
    for (std::size_t n : {1, 16, 117, 118, 234, 256}) {
      const std::size_t sealed = common::SealWithPublicKey(std::string(n, 'x'), public_pem).size();
      EXPECT_LE(sealed, opener.MaxSealedText(n)) << bits << " " << n;
      EXPECT_GT(sealed, opener.MaxSealedText(n > 117 ? n - 117 : 0)) << bits << " " << n;
    }
  }
}

}  // namespace
}  // namespace portlyn::server::testing
