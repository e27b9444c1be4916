// A whole service on loopback in a data directory of the test's own, with the
// client-side steps the tests share: connect, log in, add and start mappings,
// and open visitor links.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/data_dir.h"
#include "server/service.h"
#include "server/temp_dir.h"
#include "server/test_database.h"
#include "server/test_peer.h"

namespace portlyn::server::testing {

class ServiceFixture : public ::testing::Test {
 protected:
  // Hook for tests to change the options before the service starts.
  virtual void Adjust(ServiceOptions*) {}

  void SetUp() override {
    if (!db_.unavailable().empty()) GTEST_SKIP() << db_.unavailable();
    std::string error;
    ASSERT_TRUE(InitDataDir(dir_.path(), 2048, &error, db_.connection())) << error;
    ASSERT_TRUE(ReadTextFile(DataPath(dir_.path(), kControlPublicKeyFile), &control_pem_));
    ASSERT_TRUE(ReadTextFile(DataPath(dir_.path(), kNodePublicKeyFile), &node_pem_));
    ServiceOptions options;
    options.data_dir = dir_.path();
    options.ephemeral_ports = true;
    options.log_sink = [this](std::string_view line) { log_.Add(line); };
    options.password_iterations = 1000;
    Adjust(&options);
    service_ = std::make_unique<Service>(options);
    auto ports = service_->Start(&error);
    ASSERT_TRUE(ports) << error;
    ports_ = *ports;
  }

  void TearDown() override {
    if (service_) service_->Stop();
  }

  void AddAccount(const std::string& name, const std::string& password,
                  const std::string& plan = "default") {
    std::string error;
    ASSERT_TRUE(AddUser(dir_.path(), name, password, "", plan, 1000, &error)) << error;
  }

  // Connected, authenticated and ready (client_info answered).
  // from: the loopback address to connect from; empty = any.
  std::unique_ptr<ChannelPeer> Connect(std::string_view from = {}) {
    auto peer = std::make_unique<ChannelPeer>();
    EXPECT_TRUE(peer->Open(ports_.control, control_pem_, true, from));
    EXPECT_TRUE(peer->WaitFor("back auth"));
    peer->Send(MakeDoc({{"type", "client_info"}, {"os", "Linux"}, {"pid", "4242"}}));
    EXPECT_TRUE(peer->WaitFor("back client_info"));
    return peer;
  }

  Doc Login(ChannelPeer* peer, const std::string& name, const std::string& password) {
    peer->Send(MakeDoc({{"type", "login"}, {"name", name}, {"password", password}}));
    Doc reply = peer->WaitFor("back login");
    if (reply && reply->GetText("msg") == "登录成功") {
      peer->token = reply->GetText("token");
      peer->name = reply->GetText("name");
    }
    return reply;
  }

  std::unique_ptr<ChannelPeer> LoggedIn(const std::string& name) {
    AddAccount(name, "secret1");
    auto peer = Connect();
    Doc reply = Login(peer.get(), name, "secret1");
    EXPECT_TRUE(reply && reply->GetText("msg") == "登录成功");
    return peer;
  }

  Doc AddMapping(ChannelPeer* peer, const std::string& protocol, const std::string& w_port,
                 const std::string& setting, const std::string& domain = "",
                 const std::string& name = "") {
    static int counter = 0;
    peer->Send(MakeDoc({{"type", "add_nat"},
                        {"nat_name", name.empty() ? "m" + std::to_string(++counter) : name},
                        {"protocol", protocol},
                        {"n_ip", "127.0.0.1"},
                        {"n_port", "8000"},
                        {"w_port", w_port},
                        {"server", "本地线路"},
                        {"domain", domain},
                        {"setting", setting}}));
    return peer->WaitFor("back add_nat");
  }

  // Asks for the node, opens a node link, starts the mapping there and, when the
  // node took it, reports the start on the control channel.
  struct Started {
    std::unique_ptr<ChannelPeer> link;
    Doc reply;   // the node's answer (the whole one, once the start was confirmed)
    Doc report;  // the control server's answer to the start report
  };
  Started StartOnNode(ChannelPeer* control, const std::string& nnid, const std::string& protocol) {
    Started started;
    control->Send(MakeDoc(
        {{"type", "get_server_ip"}, {"cid", "0"}, {"protocol", protocol}, {"server", "本地线路"}}));
    Doc address = control->WaitFor("back get_server_ip");
    EXPECT_TRUE(address && address->GetText("msg") == "ok");
    if (!address) return started;
    started.link = std::make_unique<ChannelPeer>();
    auto port = static_cast<std::uint16_t>(std::stoi(address->GetText("port")));
    EXPECT_TRUE(started.link->Open(port, node_pem_, false));
    EXPECT_TRUE(started.link->WaitFor("back auth"));
    started.link->Send(MakeDoc({{"type", "start_nat"},
                                {"name", control->name},
                                {"nnid", nnid},
                                {"nat_name", "whatever"}}),
                       false);
    started.reply = started.link->WaitFor("back start_nat");
    // As the client does: the start report confirms the node's provisional start,
    // and the node then sends the whole reply.
    if (started.reply && started.reply->GetText("msg") == "ok") {
      control->Send(MakeDoc({{"type", "start_nat"},
                             {"nat_token", started.reply->GetText("token")},
                             {"nat_name", started.reply->GetText("nat_name")},
                             {"result", "ok"},
                             {"cid", "0"}}));
      started.report = control->WaitFor("back start_nat");
      if (started.report && started.report->GetText("msg") == "ok") {
        started.reply = started.link->WaitFor("back start_nat");
      }
    }
    return started;
  }

  // The client's visitor link for an announced wid.
  std::unique_ptr<PackPeer> OpenVisitorLink(const std::string& wid) {
    auto link = std::make_unique<PackPeer>();
    EXPECT_TRUE(link->Connect(ports_.data));
    EXPECT_TRUE(link->Send(common::SealWithPublicKey(wid, node_pem_)));
    return link;
  }

  TestDatabase db_;  // outlives the service
  TempDir dir_;
  LogCollector log_;
  std::string control_pem_;
  std::string node_pem_;
  std::unique_ptr<Service> service_;
  ServicePorts ports_;
};

}  // namespace portlyn::server::testing
