// On PostgreSQL a change made by another process (the command line, a panel, a
// node on another host) wakes the process it concerns through the change channel:
// an operator command, a plan, an account's plan and an access list reach the
// running service at once, and after its listening link is lost the service reads
// what it missed from the tables. The periodic turn is minutes away in these
// tests, so whatever arrives in time was woken. SQLite, on one host, polls.
#include <gtest/gtest.h>

#include <ctime>

#include "server/change_listener.h"
#include "server/service_fixture.h"
#include "server/storage.h"

namespace portlyn::server::testing {
namespace {

class ChangeWakeUpTest : public ServiceFixture {
 protected:
  void Adjust(ServiceOptions* options) override {
    options->node_alive_timeout_ms = 600000;
    options->command_poll_ms = 600000;
  }
  void SetUp() override {
    if (db_.unavailable().empty() && !db_.postgres()) {
      GTEST_SKIP() << "the change channel is PostgreSQL's; SQLite keeps its periodic turn";
    }
    ServiceFixture::SetUp();
  }

  // A logged-in client with one TCP mapping running on the node.
  struct Running {
    std::unique_ptr<ChannelPeer> control;
    std::int64_t mapping_id = 0;
    std::uint16_t port = 0;
    Started started;
  };
  Running StartMapping(const std::string& name, const std::string& setting) {
    Running r;
    r.control = LoggedIn(name);
    r.port = FreePort();
    Doc added = AddMapping(r.control.get(), "TCP", std::to_string(r.port), setting);
    EXPECT_TRUE(added && added->GetText("msg") == "添加映射成功");
    if (!added) return r;
    r.mapping_id = std::stoll(added->GetText("nnid"));
    r.started = StartOnNode(r.control.get(), added->GetText("nnid"), "TCP");
    EXPECT_TRUE(r.started.reply && r.started.reply->GetText("msg") == "ok");
    return r;
  }
};

TEST_F(ChangeWakeUpTest, AnOperatorCommandReachesTheClientAtOnce) {
  Running r = StartMapping("olga", "");
  std::string outcome;
  ASSERT_TRUE(IssueMappingCommand(dir_.path(), "RESTART", r.mapping_id, 20000, &outcome))
      << outcome;
  EXPECT_NE(outcome.find("delivered"), std::string::npos) << outcome;
  EXPECT_TRUE(r.control->WaitFor("back get_nat_info"));
}

TEST_F(ChangeWakeUpTest, PlanChangesReachTheClientAndThroughItTheNode) {
  Running r = StartMapping("pia", "");
  ASSERT_TRUE(r.started.link);
  std::string error;
  ASSERT_TRUE(SetPlan(dir_.path(), "default", {"speed=42"}, &error)) << error;
  Doc info = r.control->WaitFor("back get_user_info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetText("speed"), "42");
  // The client asks its node links for the new limits, as it does on any change.
  r.started.link->Send(MakeDoc({{"type", "change_nat_info"},
                                {"name", "pia"},
                                {"nat_token", r.started.reply->GetText("token")}}),
                       false);
  Doc changed = r.started.link->WaitFor("back change_nat_info");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->GetText("speed"), "42");

  // The account moved to another plan.
  ASSERT_TRUE(SetPlan(dir_.path(), "gold", {"speed=77"}, &error)) << error;
  ASSERT_TRUE(AssignPlan(dir_.path(), "pia", "gold", &error)) << error;
  info = r.control->WaitFor("back get_user_info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetText("speed"), "77");
}

TEST_F(ChangeWakeUpTest, AnAccessListChangeReachesTheRunningMapping) {
  Running r = StartMapping("rita", "black");
  ASSERT_TRUE(r.started.link);
  // A visitor's announcement: its refusal, empty when it was admitted.
  std::vector<std::unique_ptr<TcpVisitor>> visitors;
  auto next_visitor_status = [&]() -> std::optional<std::string> {
    visitors.push_back(std::make_unique<TcpVisitor>());
    if (!visitors.back()->Connect(r.port)) return std::nullopt;
    Doc join = r.started.link->WaitFor("WSjoin_TCP");
    if (!join) return std::nullopt;
    return join->GetText("status");
  };
  EXPECT_EQ(next_visitor_status(), "");

  // Written by another process (another node serving the account's other
  // mapping, say), not by the node that runs this one.
  std::string error;
  auto other = Storage::Open(db_.Settings(dir_.path()), &error);
  ASSERT_TRUE(other) << error;
  ASSERT_TRUE(other->SetAccessList(r.mapping_id, "black", "127.0.0.1"));
  EXPECT_TRUE(WaitUntil([&] {
    auto status = next_visitor_status();
    return status && !status->empty();
  }));
}

TEST_F(ChangeWakeUpTest, WhatWasMissedWhileTheLinkWasDownIsReadAgain) {
  Running r = StartMapping("sara", "");
  ChangeListener* listener = service_->listener();
  ASSERT_TRUE(listener);
  ASSERT_TRUE(WaitUntil([&] { return listener->connections() >= 1; }));
  // A command nobody is told of, then the listening link goes.
  ASSERT_TRUE(db_.Admin("INSERT INTO operator_commands(mapping_id, command, created) VALUES(" +
                            std::to_string(r.mapping_id) + ", 'RESTART', " +
                            std::to_string(std::time(nullptr)) + ")",
                        true));
  ASSERT_TRUE(db_.Admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                        db_.name() + "' AND application_name = '" +
                        ChangeListener::kApplicationName + "'"));
  EXPECT_TRUE(WaitUntil([&] { return listener->connections() >= 2; }));
  EXPECT_TRUE(r.control->WaitFor("back get_nat_info"));
  EXPECT_TRUE(log_.WaitFor({"the link that hears other processes' changes was lost"}));
}

}  // namespace
}  // namespace portlyn::server::testing
