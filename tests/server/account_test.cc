// Logins over the control channel: a second login, restoring a login on a new
// connection, logout, password change and repeated failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "server/service_fixture.h"

namespace portlyn::server::testing {
namespace {

class AccountTest : public ServiceFixture {};

TEST_F(AccountTest, ASecondLoginSendsOfflineToTheFirstSession) {
  AddAccount("bob", "secret1");
  auto first = Connect();
  ASSERT_TRUE(Login(first.get(), "bob", "secret1"));
  auto second = Connect();
  // The name is written in another case than at creation and must still reach the same account, or
  // the first session would not be displaced.
  Doc login = Login(second.get(), "BOB", "secret1");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->GetText("msg"), "登录成功");
  Doc offline = first->WaitFor("offline");
  ASSERT_TRUE(offline);
  EXPECT_FALSE(offline->GetText("msg").empty());
  // The first session's token no longer serves requests; the second one's does.
  first->Send(MakeDoc({{"type", "get_server_info"}}));
  Doc refused = first->WaitFor("back get_server_info");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->GetText("msg"), "登录已失效，请重新登录");
  second->Send(MakeDoc({{"type", "get_server_info"}}));
  Doc catalogue = second->WaitFor("back get_server_info");
  ASSERT_TRUE(catalogue);
  // Entries of the catalogue are numbered from 1 by a suffix on the member name, up to the count
  // in "num".
  EXPECT_EQ(catalogue->GetText("num"), "3");
  EXPECT_EQ(catalogue->GetText("server_1"), "本地线路");
  EXPECT_EQ(catalogue->GetText("protocol_2"), "UDP");
  EXPECT_EQ(catalogue->GetText("open_port_1"), "10000-60000");
  EXPECT_EQ(catalogue->GetText("ip_1"), "127.0.0.1");
  EXPECT_EQ(catalogue->GetText("port_1"), std::to_string(ports_.node_link));
  // Only the presence of these members is checked, on the last of the three entries; their values
  // are left open.
  for (const char* member : {"natnum_3", "money_3", "resources_3", "star_3", "mbps_3", "buffer_3",
                             "fm_price_3", "flow_star_3", "domaintxt_3"}) {
    EXPECT_TRUE(catalogue->Has(member)) << member;
  }
}

TEST_F(AccountTest, ALoginIsRestoredOnANewConnectionUntilLogout) {
  AddAccount("carol", "secret1");
  auto first = Connect();
  Doc login = Login(first.get(), "carol", "secret1");
  ASSERT_TRUE(login);
  const std::string token = login->GetText("token");
  const std::string login_time = login->GetText("login_time");
  // The connection is closed without a logout, which is what leaves the login restorable.
  first->pack().Close();

  struct Case {
    std::string token;
    std::string name;
    std::string login_time;
    const char* result;
  };
  // Each of the first four rows spoils one field of a valid request. The valid row comes last on
  // the same connection, so it also shows that refused attempts neither close the connection nor
  // use up the token.
  const Case cases[] = {
      {"WRONGTOKENWRONGTOKENWRONGTOKEN12", "carol", login_time, "invalid"},
      {token, "dave", login_time, "invalid"},
      {token, "carol", "2000-01-01 00:00:00", "invalid"},
      {"", "carol", login_time, "invalid"},
      {token, "carol", login_time, "ok"},
  };
  auto second = Connect();
  for (const auto& c : cases) {
    second->Send(MakeDoc({{"type", "relogin"},
                          {"token", c.token},
                          {"name", c.name},
                          {"login_time", c.login_time},
                          {"agents", "0"}}));
    Doc reply = second->WaitFor("back relogin");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetText("result"), c.result) << c.token << " " << c.name;
  }
  // The login was restored by a raw request and not through Login, so the peer's token and name
  // are set by hand before it makes requests as carol.
  second->token = token;
  second->name = "carol";
  second->Send(MakeDoc({{"type", "get_template_info"}}));
  Doc templates = second->WaitFor("back get_template_info");
  ASSERT_TRUE(templates);
  EXPECT_NE(templates->GetText("text").find("远程桌面|TCP|127.0.0.1|3389|"), std::string::npos);

  second->Send(MakeDoc({{"type", "logout"}}));
  auto third = Connect();
  // These are the same values that were accepted above; only the logout lies in between.
  third->Send(MakeDoc({{"type", "relogin"},
                       {"token", token},
                       {"name", "carol"},
                       {"login_time", login_time},
                       {"agents", "0"}}));
  Doc after = third->WaitFor("back relogin");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->GetText("result"), "invalid");
}

// Registers an account with a code taken from the log, then changes its password from a second
// connection while the first is still logged in.
TEST_F(AccountTest, PasswordChangeWithTheMailedCodeEndsTheLogin) {
  auto peer = Connect();
  peer->Send(MakeDoc(
      {{"type", "postcode"}, {"using", "注册"}, {"name", "erin"}, {"email", "erin@example.com"}}));
  ASSERT_TRUE(peer->WaitFor("back postcode"));
  auto line = log_.WaitFor({"postcode for erin <erin@example.com> (注册)"});
  ASSERT_TRUE(line);
  std::smatch m;
  // The match refers into the text of the log line and does not copy it, so the line must stay
  // unchanged until the code has been read out of the match.
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(": ([0-9]{6})$")));
  peer->Send(MakeDoc({{"type", "register"},
                      {"name", "erin"},
                      {"password", "secret1"},
                      {"email", "erin@example.com"},
                      {"code", m[1].str()}}));
  Doc registered = peer->WaitFor("back register");
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->GetText("result"), "ok");
  ASSERT_TRUE(Login(peer.get(), "erin", "secret1"));

  auto other = Connect();
  // A password change names only the e-mail, so the account has to be found by it. An address
  // without an account is answered with boxid 1.
  other->Send(MakeDoc({{"type", "postcode"}, {"using", "改密"}, {"email", "nobody@example.com"}}));
  Doc unknown = other->WaitFor("back postcode");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->GetText("boxid"), "1");
  other->Send(MakeDoc({{"type", "postcode"}, {"using", "改密"}, {"email", "erin@example.com"}}));
  ASSERT_TRUE(other->WaitFor("back postcode"));
  // The purpose in brackets keeps the earlier registration line from matching. Assigning the new
  // line invalidates the old match, so the search has to be run again before the code is used.
  line = log_.WaitFor({"postcode for erin <erin@example.com> (改密)"});
  ASSERT_TRUE(line);
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(": ([0-9]{6})$")));
  // The password has five characters and is refused with boxid 2. The same code is sent again
  // below and must still be accepted, so this refusal may not consume it.
  other->Send(MakeDoc({{"type", "changepassword"},
                       {"email", "erin@example.com"},
                       {"password", "short"},
                       {"code", m[1].str()}}));
  Doc too_short = other->WaitFor("back changepassword");
  ASSERT_TRUE(too_short);
  EXPECT_EQ(too_short->GetText("boxid"), "2");
  other->Send(MakeDoc({{"type", "changepassword"},
                       {"email", "erin@example.com"},
                       {"password", "secret2"},
                       {"code", m[1].str()}}));
  Doc changed = other->WaitFor("back changepassword");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->GetText("result"), "ok");
  // The session that was logged in during the change is told that it has ended.
  EXPECT_TRUE(peer->WaitFor("offline"));

  Doc old_password = Login(other.get(), "erin", "secret1");
  ASSERT_TRUE(old_password);
  EXPECT_NE(old_password->GetText("msg"), "登录成功");
  Doc new_password = Login(other.get(), "erin", "secret2");
  ASSERT_TRUE(new_password);
  EXPECT_EQ(new_password->GetText("msg"), "登录成功");
}

TEST_F(AccountTest, RepeatedFailuresLockTheAccountForAWhile) {
  AddAccount("frank", "secret1");
  auto peer = Connect();
  // Five wrong passwords are each answered as an ordinary failure with boxid 2. The sixth attempt
  // has the right password and is still refused, which shows the lock.
  for (int i = 0; i < 5; ++i) {
    Doc reply = Login(peer.get(), "frank", "wrong-" + std::to_string(i));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetText("boxid"), "2");
  }
  Doc locked = Login(peer.get(), "frank", "secret1");
  ASSERT_TRUE(locked);
  EXPECT_NE(locked->GetText("msg"), "登录成功");
  // A name without an account still gets boxid 1 on this connection, so the lock on frank does not
  // change the answer for other names.
  Doc unknown = Login(peer.get(), "nobody", "secret1");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->GetText("boxid"), "1");
}

}  // namespace
}  // namespace portlyn::server::testing

namespace portlyn::server::testing {
namespace {

class OldClientTest : public ServiceFixture {
 protected:
  // The setting is made in the configuration file and not in the options, so the file must already
  // exist when this runs.
  void Adjust(ServiceOptions*) override {
    std::string path = DataPath(dir_.path(), "portlyn-server.ini");
    std::string text;
    ASSERT_TRUE(ReadTextFile(path, &text));
    auto at = text.find("min_client_version =");
    ASSERT_NE(at, std::string::npos);
    // The value goes directly behind the equals sign, giving "min_client_version = 2.0". Whatever
    // followed the sign stays behind the inserted text, so this relies on the setting being empty.
    text.insert(at + std::string("min_client_version =").size(), " 2.0");
    std::filesystem::remove(path);
    ASSERT_TRUE(WriteTextFile(path, text, 0600));
  }
};

TEST_F(OldClientTest, AClientOlderThanTheMinimumIsToldToUpdate) {
  ChannelPeer peer;
  ASSERT_TRUE(peer.Open(ports_.control, control_pem_));
  ASSERT_TRUE(peer.WaitFor("back auth"));
  // The notice is expected in response to the client information, before any login. Version 1.2.3
  // is below the minimum of 2.0.
  peer.Send(MakeDoc({{"type", "client_info"}, {"os", "Linux"}, {"pid", "1"}}));  // version 1.2.3
  Doc notice = peer.WaitFor("old_version");
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->GetText("msg").empty());
  EXPECT_EQ(notice->GetText("ver"), "1.2.3");
  EXPECT_TRUE(notice->Has("url"));
  EXPECT_TRUE(notice->Has("md5"));
}

}  // namespace
}  // namespace portlyn::server::testing
