// The traffic history and the plan's limit with visitors moving real bytes through
// a running mapping: the whole client against the reference service on loopback.
#include <cstdio>
#include <ctime>

#include "e2e_fixture.h"
#include "engine/bandwidth_limiter.h"
#include "server/panel_store.h"
#include "server/text_util.h"
#include "tests/support/local_tcp_service.h"
#include "tests/support/test_bytes.h"
#include "tests/support/wait.h"

namespace portlyn::e2e {
namespace {

using support::LocalTcpService;
using Clock = std::chrono::steady_clock;

// Measures real transfers through a mapping from both ends. `Visitor` connects to the mapping's
// public port and a `LocalTcpService` sits behind it, so bytes cross the whole path. One test
// compares the bytes sent with the history in the store and in the client, before and after a
// service restart. The other samples the receiving rate, buys a faster plan while the connection
// stays open, and samples again. Both need the mapping to be running before the visitor connects.
constexpr auto kWait = std::chrono::seconds(20);

std::string Today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The date is in local time. `localtime_r` fills the caller's own structure, so other threads
  // cannot overwrite it.
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A visitor at a public port that counts what it receives, with the time of each
// arrival.
class Visitor {
 public:
  // The receive handler runs on the agent's thread while the test reads from its own, so the mutex
  // covers both the total and the arrivals.
  Visitor()
      : agent_(false, net::Options{.threads = 1},
               net::Handlers{{},
                             [this](net::ConnId, const std::uint8_t*, std::size_t len) {
                               std::lock_guard lock(mutex_);
                               total_ += len;
                               // The running total is stored and not the size of the piece, so the
                               // bytes between two moments are a plain subtraction.
                               arrivals_.emplace_back(Clock::now(), total_);
                             },
                             {}}) {}
  // Stopping the agent first keeps its handler from touching the members while they are being
  // destroyed.
  ~Visitor() { agent_.Stop(); }
  bool Connect(std::uint16_t port) {
    if (!agent_.Start()) return false;
    id_ = agent_.Connect("127.0.0.1", port);
    // An id of 0 counts as failure. Otherwise the call waits for the connection to be up, so that
    // a following `Send` has a peer.
    return id_ != 0 && WaitFor([&] { return agent_.IsConnected(id_); });
  }
  bool Send(const std::string& bytes) { return agent_.Send(id_, bytes); }
  void Close() { agent_.Disconnect(id_); }
  std::size_t total() {
    std::lock_guard lock(mutex_);
    return total_;
  }
  // Bytes per second received between `from` and `from + span`.
  double RateBetween(Clock::time_point from, std::chrono::milliseconds span) {
    // Takes the last total before `from` and the last one up to the window's end, and divides by
    // the time between those two arrivals, not by `span`. With `from` at 1 s, a span of 4 s, and
    // totals of 100 at 0.5 s and 500 at 4.5 s, the result is 400 / 4 = 100. If nothing arrives in
    // the window, both ends are the same entry and the result is 0. At least one arrival must
    // precede `from`, or the start time stays at the clock's epoch.
    std::lock_guard lock(mutex_);
    std::size_t a = 0, b = 0;
    Clock::time_point ta{}, tb{};
    for (const auto& [t, n] : arrivals_) {
      if (t < from) {
        a = n;
        ta = t;
      }
      if (t <= from + span) {
        b = n;
        tb = t;
      }
    }
    const double seconds = std::chrono::duration<double>(tb - ta).count();
    return seconds > 0 ? static_cast<double>(b - a) / seconds : 0;
  }

 private:
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::vector<std::pair<Clock::time_point, std::size_t>> arrivals_;
  // Declared after the mutex and the counters, so they exist before the agent is built with a
  // handler that uses them.
  net::TcpAgent agent_;
  net::ConnId id_ = 0;
};

class PanelsTrafficTest : public EndToEndTest {
 protected:
  server::PanelStore& panels() { return service_->storage()->panels(); }
  bool Wait(const std::function<bool(const app::PanelsView&)>& done) {
    return actions_->WaitForPanels(done, kWait);
  }
  std::uint16_t PublicPort(const std::string& nnid) {
    const auto row = parts_.list->table().Row(Row(nnid));
    return static_cast<std::uint16_t>(common::TextToInt(row->w_port));
  }
  // The client's traffic history of today, asked anew.
  app::PanelsView FetchToday() {
    // Taken before the request, so that an older reply still on view is not mistaken for the new
    // one.
    const std::uint64_t before = actions_->Panels().flow_replies;
    EXPECT_TRUE(actions_->FetchFlow(Today()));
    EXPECT_TRUE(Wait([&](const app::PanelsView& v) { return v.flow_replies > before; }));
    return actions_->Panels();
  }
};

TEST_F(PanelsTrafficTest, HistoryHoldsWhatAVisitorSentAndKeepsItAcrossARestart) {
  LocalTcpService sink(LocalTcpService::Mode::kSink);
  const std::string nnid = AddServerMapping("sink", "TCP", "", sink.port());
  StartAndLogin();
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);

  const std::string payload = support::TestBytes(3 << 20, 7);
  {
    Visitor visitor;
    ASSERT_TRUE(visitor.Connect(PublicPort(nnid)));
    ASSERT_TRUE(visitor.Send(payload));
    // The visitor may close only after the sink holds the full 3 MiB; closing sooner could cut off
    // bytes still under way.
    ASSERT_TRUE(support::WaitUntil([&] { return sink.ReceivedSize(0) == payload.size(); },
                                   std::chrono::seconds(60)));
    visitor.Close();
  }
  // The running mapping's figures reach the history by themselves.
  const double sent = static_cast<double>(payload.size());
  // Allows one percent either way, which is about 31457 of the 3145728 bytes sent.
  auto within = [&](std::int64_t bytes) {
    return std::abs(static_cast<double>(bytes) - sent) <= sent * 0.01;
  };
  // The store is polled first, so the client's question below is asked once the figures have been
  // written.
  ASSERT_TRUE(WaitFor([&] {
    std::int64_t bytes = 0;
    for (const auto& r : panels().RunsBetween(account_id_, 0, INT64_MAX / 2)) bytes += r.bytes;
    return within(bytes);
  }));
  app::PanelsView v = FetchToday();
  ASSERT_EQ(v.flow.size(), 1u);
  std::printf("history: %lld bytes of %zu sent\n", static_cast<long long>(v.flow_bytes),
              payload.size());
  EXPECT_TRUE(within(v.flow_bytes)) << v.flow_bytes;
  EXPECT_EQ(v.flow[0].at("protocol"), "TCP");
  EXPECT_EQ(v.flow[0].at("server"), "本地线路");

  // After the restart the figures can come only from what the service had stored, and the client
  // has to log in anew.
  RestartService();
  StartAndLogin();
  v = FetchToday();
  // More rows than one are accepted here, but the first must still be the run from before the
  // restart.
  ASSERT_GE(v.flow.size(), 1u);
  EXPECT_TRUE(within(common::TextToInt(v.flow[0].at("flow")))) << v.flow[0].at("flow");
}

TEST_F(PanelsTrafficTest, PurchaseRaisesTheRunningMappingsMeasuredRate) {
  std::string error;
  // No burst above the rate: the measured rate is the plan's.
  const std::vector<std::string> no_burst = {"buffer=0", "buffer_num=0", "jd_buffer=0"};
  std::vector<std::string> slow_plan = no_burst, fast_plan = no_burst;
  slow_plan.push_back("speed=1");
  fast_plan.push_back("speed=2");
  // Set before the client logs in, so the mapping starts at the slow rate.
  ASSERT_TRUE(server::SetPlan(data_dir_, "default", slow_plan, &error)) << error;
  ASSERT_TRUE(server::SetPlan(data_dir_, "fast", fast_plan, &error)) << error;
  server::Product product;
  product.name = "双倍带宽";
  product.price = 100;
  product.plan = "fast";
  ASSERT_TRUE(panels().AddProduct(product));
  // Puts 1.00 yuan on the account, exactly the product's price, so the later purchase can be paid
  // from the balance.
  auto payment = panels().CreatePayment(account_id_, 100, "微信", server::NowEpochSeconds(),
                                        server::NowEpochSeconds() + 60);
  ASSERT_TRUE(payment);
  ASSERT_EQ(panels().ConfirmPayment(payment->pay_id, server::NowEpochSeconds(), nullptr),
            server::MoneyResult::kDone);

  // The local service sends more than either rate moves in the test.
  LocalTcpService source(LocalTcpService::Mode::kSink, support::TestBytes(16 << 20, 5));
  const std::string nnid = AddServerMapping("source", "TCP", "", source.port());
  StartAndLogin();
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);
  const std::string token = State(mapping::kNatToken, nnid);
  // Confirms the slow rate is in force before measuring; the key is built from the instance's
  // token, not the mapping's id.
  ASSERT_EQ(client_->store().Get("speed=" + token), "1");

  Visitor visitor;
  ASSERT_TRUE(visitor.Connect(PublicPort(nnid)));
  // Gives `RateBetween` the arrival it needs before the window opens.
  ASSERT_TRUE(WaitFor([&] { return visitor.total() > 0; }));
  // The first second is left out so that the start of the transfer does not colour the sample.
  const auto slow_from = Clock::now() + std::chrono::seconds(1);
  // Used as a sleep: it becomes true once the four-second window has passed, so the window's
  // arrivals are on record before the rate is computed.
  ASSERT_TRUE(WaitFor([&] { return Clock::now() > slow_from + std::chrono::seconds(4); }));
  const double slow = visitor.RateBetween(slow_from, std::chrono::seconds(4));

  ASSERT_TRUE(actions_->FetchProducts(false));
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.products.size() == 1; }));
  ASSERT_TRUE(actions_->BuyProduct(actions_->Panels().products[0].at("pid"), "1", false));
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return !v.oid.empty(); }));
  ASSERT_TRUE(actions_->ConfirmPurchase(""));
  ASSERT_TRUE(Wait([](const app::PanelsView& v) { return v.order_outcome == "购买成功"; }));
  // The plan reaches the running instance's limiter through "change_nat_info".
  ASSERT_TRUE(WaitFor([&] { return client_->store().Get("speed=" + token) == "2"; }));
  // Again a second is skipped, to keep bytes moved at the old rate out of the new sample.
  const auto fast_from = Clock::now() + std::chrono::seconds(1);
  ASSERT_TRUE(WaitFor([&] { return Clock::now() > fast_from + std::chrono::seconds(4); }));
  const double fast = visitor.RateBetween(fast_from, std::chrono::seconds(4));
  std::printf("measured %.0f bytes/s at 1 Mbit/s, %.0f bytes/s at 2 Mbit/s (ratio %.2f)\n", slow,
              fast, slow > 0 ? fast / slow : 0.0);
  // 1 Mbit/s is taken as 2^20 / 8 = 131072 bytes per second, and 25 percent either way allows
  // 98304 to 163840.
  EXPECT_NEAR(slow, 131072.0, 131072.0 * 0.25);
  // The ratio may lie between 1.5 and 2.5, so an unchanged rate, with a ratio near 1, fails.
  EXPECT_NEAR(fast / slow, 2.0, 0.5);
  // Had the visitor received the whole supply, the end of the data and not the limiter could have
  // set the second rate.
  EXPECT_LT(visitor.total(), 16u << 20);
}

}  // namespace
}  // namespace portlyn::e2e
