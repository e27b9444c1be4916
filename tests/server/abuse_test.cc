// Cheap abuse of the control server from outside: verification codes asked for
// from many addresses or for someone else's e-mail, and wrong passwords sent to
// lock someone's account. Distinct source addresses come from 127.0.0.0/8.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <regex>

#include "server/control_server.h"
#include "server/handshake_gate.h"
#include "server/service_fixture.h"

namespace portlyn::server::testing {
namespace {

constexpr int kMaxCodes = 12;
constexpr int kCodeLifetimeMs = 4000;
constexpr int kHandshakesPerAddress = 4;

class AbuseTest : public ServiceFixture {
 protected:
  void Adjust(ServiceOptions* options) override {
    options->max_codes = kMaxCodes;
    options->code_lifetime_ms = kCodeLifetimeMs;
    options->handshakes_per_address = kHandshakesPerAddress;
    options->visitor_links_per_address = kHandshakesPerAddress;
  }

  Doc AskCode(ChannelPeer* peer, const std::string& name, const std::string& email) {
    peer->Send(
        MakeDoc({{"type", "postcode"}, {"using", "注册"}, {"name", name}, {"email", email}}));
    return peer->WaitFor("back postcode");
  }
  static bool Granted(const Doc& reply) {
    return reply && reply->GetText("msg").find("验证码已生成") != std::string::npos;
  }
};

TEST_F(AbuseTest, CodeTableIsBoundedAndRateLimitedPerAddress) {
  // One address: a few codes, then it is told to wait, whatever the e-mail.
  auto one = Connect("127.0.0.21");
  int granted = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    granted += Granted(AskCode(one.get(), "user" + n, "user" + n + "@example.com"));
  }
  EXPECT_EQ(granted, 5);
  // Many addresses: the table stops growing at its bound.
  for (int a = 0; a < 4; ++a) {
    auto peer = Connect("127.0.1." + std::to_string(a + 1));
    for (int i = 0; i < 5; ++i) {
      const std::string n = std::to_string(a) + "x" + std::to_string(i);
      AskCode(peer.get(), "visitor" + n, "visitor" + n + "@example.com");
    }
  }
  EXPECT_EQ(service_->control()->CodeCount(), static_cast<std::size_t>(kMaxCodes));
  // And it empties on its own once the codes expire.
  EXPECT_TRUE(WaitUntil([&] { return service_->control()->CodeCount() == 0; }));
}

TEST_F(AbuseTest, SomeoneElsesRequestsNeitherBlockNorReplaceMyCode) {
  auto attacker = Connect("127.0.0.31");
  auto victim = Connect("127.0.0.32");
  ASSERT_TRUE(Granted(AskCode(attacker.get(), "gina", "gina@example.com")));
  Doc mine = AskCode(victim.get(), "gina", "gina@example.com");
  ASSERT_TRUE(Granted(mine)) << (mine ? mine->GetText("msg") : "");
  auto line = log_.WaitFor({"postcode for gina <gina@example.com>", "127.0.0.32"});
  ASSERT_TRUE(line);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(": ([0-9]{6})$")));
  // The attacker asks again (from elsewhere): the victim's code still works.
  auto again = Connect("127.0.0.33");
  AskCode(again.get(), "gina", "gina@example.com");
  victim->Send(MakeDoc({{"type", "register"},
                        {"name", "gina"},
                        {"password", "secret1"},
                        {"email", "gina@example.com"},
                        {"code", m[1].str()}}));
  Doc registered = victim->WaitFor("back register");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->GetText("result"), "ok") << registered->GetText("msg");
}

TEST_F(AbuseTest, WrongPasswordsLockTheirAddressNotTheAccount) {
  AddAccount("hugo", "secret1");
  auto attacker = Connect("127.0.0.41");
  for (int i = 0; i < 6; ++i) {
    Doc reply = Login(attacker.get(), "hugo", "guess-" + std::to_string(i));
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->GetText("msg"), "登录成功");
  }
  // The attacker's address is locked out, even with the right password.
  Doc locked = Login(attacker.get(), "hugo", "secret1");
  ASSERT_TRUE(locked);
  EXPECT_NE(locked->GetText("msg"), "登录成功");
  // The owner elsewhere gets in, answered after a pause.
  auto owner = Connect("127.0.0.42");
  Doc in = Login(owner.get(), "hugo", "secret1");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->GetText("msg"), "登录成功");
  EXPECT_TRUE(log_.WaitFor({"login of hugo from 127.0.0.42 answered late"}));
}

TEST_F(AbuseTest, ConnectionsOfOneAddressInTheirHandshakeAreCapped) {
  const struct {
    const char* name;
    std::uint16_t port;
  } cases[] = {
      {"control", ports_.control}, {"node link", ports_.node_link}, {"visitor link", ports_.data}};
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<PackPeer>> idle;
    for (int i = 0; i < 2 * kHandshakesPerAddress; ++i) {
      idle.push_back(std::make_unique<PackPeer>());
      ASSERT_TRUE(idle.back()->Connect(c.port, "127.0.0.61")) << c.name;
    }
    auto closed = [&] {
      return std::count_if(idle.begin(), idle.end(), [](auto& p) { return p->closed(); });
    };
    EXPECT_TRUE(WaitUntil([&] { return closed() == kHandshakesPerAddress; })) << c.name;
    EXPECT_EQ(closed(), kHandshakesPerAddress) << c.name;
  }
  // Meanwhile another address is served as usual.
  AddAccount("ivan", "secret1");
  auto other = Connect("127.0.0.62");
  Doc in = Login(other.get(), "ivan", "secret1");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->GetText("msg"), "登录成功");
}

TEST(OpenFileLimitTest, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to lower the soft one";
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(RaiseOpenFileLimit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace portlyn::server::testing
