// The account requests under a hostile crowd: e-mail codes asked for from 2,010
// addresses, existence probes past their budget, and logins of an account under
// attack held back with huge passwords, each beside the legitimate client whose
// every round must succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "server/control_server.h"
#include "server/crowd_peers.h"

namespace portlyn::server::testing {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr int kRounds = 6;

// One request and its answer on a raw channel; empty on a close or time-out.
common::JsonDoc Ask(RawChannel& channel, const common::JsonDoc& request) {
  common::JsonDoc answer;
  if (!channel.Send(request)) return answer;
  if (auto pack = channel.link.ReadPack()) {
    answer.ParseWire(common::TwoLayerCipher::Decrypt(*pack, channel.key));
  }
  return answer;
}

class CodeCrowdTest : public CrowdFixture {};

TEST_F(CodeCrowdTest, TwoThousandAddressesFillingTheCodeTableLeaveAResetItsCode) {
  constexpr int kAddresses = 2010;
  const ServiceLimits limits;
  PrepareClient();
  {
    std::string error;
    ASSERT_TRUE(
        AddUser(dir_.path(), "carol", "oldpass1", "carol@example.com", "default", 1000, &error))
        << error;
  }
  std::atomic<int> next{0};
  std::atomic<int> granted{0};
  const std::size_t rss_before = ProcessRssBytes();
  Crowd crowd;
  crowd.Start(8, [&](int, std::atomic<bool>& stop) {
    for (int a = next++; a < kAddresses && !stop; a = next++) {
      RawChannel channel;
      if (!channel.Open(ports_.control, CrowdAddress(1000 + a), control_pem_, true) ||
          !channel.Welcomed()) {
        continue;
      }
      for (int k = 0; k < limits.codes_per_address; ++k) {
        const std::string n = "crowd" + std::to_string(a) + "x" + std::to_string(k);
        common::JsonDoc ask;
        ask.SetText("type", "postcode");
        ask.SetText("using", "注册");
        ask.SetText("name", n);
        ask.SetText("email", n + "@example.com");
        const common::JsonDoc answer = Ask(channel, ask);
        if (answer.GetText("msg").find("验证码已生成") != std::string::npos) ++granted;
      }
    }
  });
  StartRounds();
  ASSERT_TRUE(WaitUntil([&] { return next.load() >= kAddresses; }));
  crowd.Stop();
  FinishRounds(kRounds);
  const std::size_t table = service_->control()->CodeCount();

  // A reset from an address that is not attacking still gets its code.
  auto carol = Connect(kClientAddress);
  carol->Send(MakeDoc({{"type", "postcode"}, {"using", "改密"}, {"email", "carol@example.com"}}));
  Doc asked = carol->WaitFor("back postcode");
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->GetText("msg").find("验证码已生成"), std::string::npos) << asked->GetText("msg");
  auto line = log_.WaitFor({"postcode for carol <carol@example.com> (改密)"});
  ASSERT_TRUE(line);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(": ([0-9]{6})$")));
  carol->Send(MakeDoc({{"type", "changepassword"},
                       {"email", "carol@example.com"},
                       {"password", "newpass1"},
                       {"code", m[1].str()}}));
  Doc changed = carol->WaitFor("back changepassword");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->GetText("result"), "ok") << changed->GetText("msg");
  auto again = Connect(kClientAddress);
  Doc in = Login(again.get(), "carol", "newpass1");
  EXPECT_TRUE(in && in->GetText("msg") == "登录成功");

  const std::size_t grown = ProcessRssBytes() - std::min(rss_before, ProcessRssBytes());
  ExpectEveryRoundSucceeded(kRounds);
  std::printf(
      "figures: %d addresses asked for %d codes, %d granted, %zu held (table %d), memory grew "
      "%.1f MiB (bound 64)\n",
      kAddresses, kAddresses * limits.codes_per_address, granted.load(), table,
      ServerConfig{}.max_codes, static_cast<double>(grown) / kMiB);
  EXPECT_EQ(table, static_cast<std::size_t>(ServerConfig{}.max_codes));
  EXPECT_LT(grown, 64 * kMiB);
}

// Probes of whether an account name or an e-mail exists, from one address: past
// the address's budget an existing name is answered as an unknown one.
class ProbeCrowdTest : public CrowdFixture {};

TEST_F(ProbeCrowdTest, ExistenceProbesPastTheBudgetReadAsUnknownNames) {
  constexpr int kProbes = 300;
  PrepareClient();
  {
    std::string error;
    ASSERT_TRUE(
        AddUser(dir_.path(), "dora", "secret1", "dora@example.com", "default", 1000, &error))
        << error;
  }
  const std::string prober = CrowdAddress(5000);
  // (type, the member probed, an existing value, an unknown value, the rest)
  struct Probe {
    const char* type;
    const char* member;
    const char* known;
    const char* unknown;
    std::vector<std::pair<std::string, std::string>> rest;
  };
  const std::vector<Probe> probes = {
      {"login", "name", "dora", "nobody", {{"password", "wrong1"}}},
      {"postcode", "name", "dora", "nobody", {{"using", "注册"}, {"email", "fresh@example.com"}}},
      {"postcode", "email", "dora@example.com", "no@example.com", {{"using", "改密"}}},
      {"register",
       "name",
       "dora",
       "nobody",
       {{"password", "secret1"}, {"email", "fresh@example.com"}, {"code", "123456"}}},
      {"changepassword",
       "email",
       "dora@example.com",
       "no@example.com",
       {{"password", "secret1"}, {"code", "123456"}}},
  };
  auto request = [](const Probe& p, bool known) {
    common::JsonDoc doc;
    doc.SetText("type", p.type);
    doc.SetText(p.member, known ? p.known : p.unknown);
    for (const auto& [k, v] : p.rest) doc.SetText(k, v);
    return doc;
  };
  auto answer_of = [](const common::JsonDoc& a) {
    return a.GetText("type") + "|" + a.GetText("result") + "|" + a.GetText("msg") + "|" +
           a.GetText("boxid");
  };
  std::atomic<int> sent{0};
  std::atomic<bool> probed{false};
  Crowd crowd;
  crowd.Start(1, [&](int, std::atomic<bool>& stop) {
    RawChannel channel;
    if (!channel.Open(ports_.control, prober, control_pem_, true) || !channel.Welcomed()) return;
    for (int i = 0; i < kProbes && !stop; ++i) {
      const Probe& p = probes[i % probes.size()];
      if (Ask(channel, request(p, i / probes.size() % 2 == 0)).GetText("type").empty()) break;
      ++sent;
    }
    probed = true;
  });
  StartRounds();
  ASSERT_TRUE(WaitUntil([&] { return probed.load(); }));
  crowd.Stop();
  // Past the budget, each probe of a name or e-mail that exists reads as one of a
  // name or e-mail that does not.
  RawChannel channel;
  ASSERT_TRUE(channel.Open(ports_.control, prober, control_pem_, true));
  ASSERT_TRUE(channel.Welcomed());
  int alike = 0;
  for (const Probe& p : probes) {
    const std::string known = answer_of(Ask(channel, request(p, true)));
    const std::string unknown = answer_of(Ask(channel, request(p, false)));
    EXPECT_EQ(known, unknown) << p.type << " " << p.member;
    alike += known == unknown ? 1 : 0;
  }
  // A fresh address is still told (the probes above are answered as they were).
  RawChannel fresh;
  ASSERT_TRUE(fresh.Open(ports_.control, CrowdAddress(5001), control_pem_, true));
  ASSERT_TRUE(fresh.Welcomed());
  EXPECT_NE(answer_of(Ask(fresh, request(probes[0], true))),
            answer_of(Ask(fresh, request(probes[0], false))));
  FinishRounds(kRounds);
  ExpectEveryRoundSucceeded(kRounds);
  std::printf(
      "figures: %d probes from one address (budget %d per ten minutes), then %d of %zu kinds of "
      "probe answered alike for existing and unknown names\n",
      sent.load(), ServiceLimits{}.existence_answers_per_address, alike, probes.size());
  EXPECT_EQ(sent.load(), kProbes);
}

// Logins of an account under attack, each with a password of 15 KiB (the largest
// message a link that has not logged in may send), from fresh addresses: they
// wait their late answer with the verdict only, and only so many wait.
class HeldLoginCrowdTest : public CrowdFixture {
 protected:
  void Limits(ServerConfig& c) override {
    // The account's checks are not what stops them here: the bound on held logins is.
    c.limits.account_checks_per_second = 100000;
    c.limits.account_checks_burst = 100000;
    c.limits.guesses_per_address = 1000000;
    c.limits.held_logins = kHeldLogins;
  }
  static constexpr int kHeldLogins = 16;
};

TEST_F(HeldLoginCrowdTest, HeldLoginsAreBoundedAndKeepNoPassword) {
  PrepareClient();
  AddHashedAccount("victim", "correcthorse");
  const std::string huge(15 << 10, 'p');
  std::atomic<int> sent{0};
  std::atomic<int> refused_busy{0};
  const std::size_t rss_before = ProcessRssBytes();
  Crowd crowd;
  crowd.Start(8, [&](int t, std::atomic<bool>& stop) {
    for (int round = 0; !stop; ++round) {
      // A fresh address each turn: an address's own lock-out never ends the attack.
      RawChannel channel;
      if (!channel.Open(ports_.control, CrowdAddress(6000 + round * 8 + t), control_pem_, true) ||
          !channel.Welcomed()) {
        continue;
      }
      common::JsonDoc login;
      login.SetText("type", "login");
      login.SetText("name", "victim");
      login.SetText("password", huge);
      // Up to the few messages a link that has not logged in may have waiting,
      // then the answers (late ones among them).
      int asked = 0;
      for (; asked < 3 && !stop && channel.Send(login); ++asked) ++sent;
      for (int i = 0; i < asked; ++i) {
        auto pack = channel.link.ReadPack();
        if (!pack) break;
        common::JsonDoc answer;
        answer.ParseWire(common::TwoLayerCipher::Decrypt(*pack, channel.key));
        if (answer.GetText("msg") == "登录尝试过于频繁，请稍后再试") ++refused_busy;
      }
    }
  });
  StartRounds();
  int held_peak = 0;
  WaitUntil([&] {
    held_peak = std::max(held_peak, service_->control()->HeldLogins());
    std::lock_guard lock(rounds_mutex_);
    return rounds_ok_ + static_cast<int>(rounds_failed_.size()) >= kRounds &&
           refused_busy.load() > 0;
  });
  FinishRounds(kRounds);
  crowd.Stop();
  const std::size_t grown = ProcessRssBytes() - std::min(rss_before, ProcessRssBytes());
  ExpectEveryRoundSucceeded(kRounds);
  std::printf(
      "figures: %d logins with 15 KiB passwords, %d held at most (bound %d), %d refused past "
      "it; %.1f MiB of passwords sent, memory grew %.1f MiB (bound 16)\n",
      sent.load(), held_peak, kHeldLogins, refused_busy.load(),
      static_cast<double>(sent.load()) * huge.size() / kMiB, static_cast<double>(grown) / kMiB);
  EXPECT_LE(held_peak, kHeldLogins);
  EXPECT_GT(refused_busy.load(), 0);
  EXPECT_LT(grown, 16 * kMiB);
}

}  // namespace
}  // namespace portlyn::server::testing
