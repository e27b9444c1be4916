// A full client session against an in-process service: account, mappings, the
// node link, a TCP visitor's bytes both ways and the access lists.
#include <gtest/gtest.h>

#include <regex>

#include "common/net/zlib_codec.h"
#include "common/text_codec.h"
#include "server/relay_node.h"
#include "server/service_fixture.h"

namespace portlyn::server::testing {
namespace {

// The client's own transforms (the kit's zlib helpers and the cipher).
std::string ClientEncode(std::string_view plain, const std::string& key) {
  // Compression comes before encryption, and ClientDecode undoes the two in the opposite order.
  // Swapping them on one side only would make the other side fail to unpack.
  std::string packed;
  EXPECT_TRUE(net::Compress(plain, &packed));
  return common::TwoLayerCipher::Encrypt(packed, key);
}
std::string ClientDecode(std::string_view wire, const std::string& key) {
  // Each pack is decoded on its own, so a pack must hold one complete compressed and encrypted
  // unit. A failed decompression is recorded as a test failure but does not stop the caller.
  std::string packed = common::TwoLayerCipher::Decrypt(wire, key);
  std::string plain;
  EXPECT_TRUE(net::Uncompress(packed, &plain));
  return plain;
}

// Reads decoded packs from a visitor link until n bytes arrived.
std::string ReadDecoded(PackPeer* link, std::size_t n, const std::string& key) {
  // Packs are added whole, so the result can be longer than n when a pack crosses that mark. If no
  // further pack comes, the shorter text is returned and the caller's comparison fails.
  std::string out;
  while (out.size() < n) {
    auto pack = link->Next();
    if (!pack) break;
    out += ClientDecode(*pack, key);
  }
  return out;
}

class SessionTest : public ServiceFixture {};

// The steps build on each other and cannot be reordered freely: registration gives the account,
// login the identity kept on the peer, add_nat the nnid, the node's start reply the token and key,
// and the visitor's announcement the wid that opens its data link.
TEST_F(SessionTest, FullClientSession) {
  // Handshake and client information.
  auto peer = Connect();

  // Registration with the code the service writes to its log.
  peer->Send(MakeDoc({{"type", "postcode"},
                      {"using", "注册"},
                      {"name", "alice"},
                      {"email", "alice@example.com"}}));
  Doc code_reply = peer->WaitFor("back postcode");
  ASSERT_TRUE(code_reply);
  EXPECT_EQ(code_reply->GetText("using"), "注册");
  auto line = log_.WaitFor({"postcode for alice <alice@example.com>"});
  ASSERT_TRUE(line);
  std::smatch match;
  // The code is taken from the end of the log line: a line ending in ": 123456" gives "123456".
  // The match points into the string held by line, so the code is copied out as a string of its
  // own.
  ASSERT_TRUE(std::regex_search(*line, match, std::regex(": ([0-9]{6})$")));
  const std::string code = match[1];

  // The wrong code must differ from the real one, whatever was drawn: "000000" is sent unless that
  // is the code itself, and then "111111" is. The same real code is accepted right afterwards, so
  // one wrong attempt does not use it up.
  peer->Send(MakeDoc({{"type", "register"},
                      {"name", "alice"},
                      {"password", "secret1"},
                      {"email", "alice@example.com"},
                      {"code", "000000" == code ? "111111" : "000000"}}));
  Doc wrong = peer->WaitFor("back register");
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->GetText("result"), "ok");
  EXPECT_EQ(wrong->GetText("boxid"), "4");
  peer->Send(MakeDoc({{"type", "register"},
                      {"name", "alice"},
                      {"password", "secret1"},
                      {"email", "alice@example.com"},
                      {"code", code}}));
  Doc registered = peer->WaitFor("back register");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->GetText("result"), "ok");

  // Login: the exact success text, the login values, limits and user information.
  Doc bad_login = Login(peer.get(), "alice", "wrong-pass");
  // Login stores a token and name on the peer only after the success text, so this refused attempt
  // leaves the peer without an identity.
  ASSERT_TRUE(bad_login);
  EXPECT_NE(bad_login->GetText("msg"), "登录成功");
  EXPECT_EQ(bad_login->GetText("boxid"), "2");
  Doc login = Login(peer.get(), "alice@example.com", "secret1");  // by e-mail
  ASSERT_TRUE(login);
  EXPECT_EQ(login->GetText("msg"), "登录成功");
  // The login was made with the e-mail address, yet the reply names the account. Login keeps this
  // returned name on the peer, not the text that was typed.
  EXPECT_EQ(login->GetText("name"), "alice");
  EXPECT_EQ(login->GetText("token").size(), 32u);
  EXPECT_FALSE(login->GetText("login_time").empty());
  EXPECT_EQ(login->GetText("speed"), "10");
  EXPECT_EQ(login->GetText("maxcon"), "100");
  EXPECT_EQ(login->GetText("maxnat"), "10");
  EXPECT_EQ(login->GetText("group_level"), "1");
  EXPECT_EQ(login->GetText("email"), "alice@example.com");
  EXPECT_TRUE(login->Has("invite_change_money"));

  // The first sync sends every section; digests of what arrived stop them.
  peer->Send(MakeDoc({{"type", "get_all_info"}, {"con_md5", ""}, {"nat_md5", ""}}));
  std::map<std::string, std::string> digests;
  for (int i = 0; i < 5; ++i) {
    Doc section = peer->Next();
    ASSERT_TRUE(section);
    // The digest is taken over the text as it was received, and it has to be taken before the next
    // message replaces last_text.
    digests[section->GetText("type")] = common::Md5Hex(peer->last_text);
    if (section->GetText("type") == "back get_nat_info") {
      // No mapping has been added yet, so the list is empty. Its digest serves below both as a
      // match and, once a mapping exists, as a stale value.
      EXPECT_EQ(section->GetText("result"), "");
      EXPECT_TRUE(section->Has("process_info"));
    }
  }
  // The map is keyed by type, so five entries after five messages mean that no section came twice.
  ASSERT_EQ(digests.size(), 5u);
  ASSERT_TRUE(digests.count("back get_user_info") && digests.count("back get_constant_info") &&
              digests.count("back get_nat_info"));
  peer->Send(MakeDoc({{"type", "get_all_info"},
                      {"user_md5", digests["back get_user_info"]},
                      {"con_md5", digests["back get_constant_info"]},
                      {"nat_md5", digests["back get_nat_info"]},
                      {"ac_md5", digests["back get_activity_info"]},
                      {"shop_md5", digests["back get_shop_info"]}}));
  // This request serves as a marker. Silence cannot be checked directly, so a message that is sure
  // to be answered follows the sync; Next takes whatever arrives first, and a section sent in
  // spite of the matching digests would show up in place of the version reply.
  peer->Send(MakeDoc({{"type", "check_version"}}));
  Doc next = peer->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->GetText("type"), "back check_version");  // no section came first
  EXPECT_EQ(next->GetText("ver"), "1.2.3");

  // Add, amend and remove mappings.
  const std::string w_port = std::to_string(FreePort());
  Doc added = AddMapping(peer.get(), "TCP", w_port, "black_compress_encrypt_", "", "web");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->GetText("msg"), "添加映射成功");
  const std::string nnid = added->GetText("nnid");
  EXPECT_EQ(added->GetText("w_port"), w_port);
  EXPECT_EQ(added->GetText("setting"), "black_compress_encrypt_");
  // The name differs, but the protocol and public port are those of "web", so the port alone is
  // the reason for the refusal.
  Doc duplicate = AddMapping(peer.get(), "TCP", w_port, "", "", "other");
  ASSERT_TRUE(duplicate);
  EXPECT_NE(duplicate->GetText("msg").find("已被占用"), std::string::npos);

  // An amendment sends the full set of fields, not just the changed ones. Here the name goes from
  // "web" to "web2" and n_port from the helper's 8000 to 8080, while the nnid stays the same. The
  // node's start reply further down must show the amended values.
  peer->Send(MakeDoc({{"type", "amend_nat"},
                      {"nnid", nnid},
                      {"nat_name", "web2"},
                      {"protocol", "TCP"},
                      {"n_ip", "127.0.0.1"},
                      {"n_port", "8080"},
                      {"w_port", w_port},
                      {"server", "本地线路"},
                      {"domain", ""},
                      {"setting", "black_compress_encrypt_"}}));
  Doc amended = peer->WaitFor("back amend_nat");
  ASSERT_TRUE(amended);
  EXPECT_EQ(amended->GetText("msg"), "修改映射成功");
  EXPECT_EQ(amended->GetText("nnid"), nnid);
  EXPECT_EQ(amended->GetText("nat_name"), "web2");
  EXPECT_EQ(amended->GetText("n_port"), "8080");

  Doc spare = AddMapping(peer.get(), "UDP", w_port, "", "", "spare");  // UDP has its own ports
  ASSERT_TRUE(spare);
  ASSERT_EQ(spare->GetText("msg"), "添加映射成功");
  peer->Send(
      MakeDoc({{"type", "remove_nat"}, {"nnid", spare->GetText("nnid")}, {"nat_name", "spare"}}));
  Doc removed = peer->WaitFor("back remove_nat");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->GetText("msg"), "删除映射成功");
  EXPECT_EQ(removed->GetText("nnid"), spare->GetText("nnid"));

  // The changed list reaches the next sync.
  peer->Send(MakeDoc({{"type", "get_all_info"},
                      {"user_md5", digests["back get_user_info"]},
                      {"con_md5", digests["back get_constant_info"]},
                      {"nat_md5", digests["back get_nat_info"]}}));
  Doc list = peer->WaitFor("back get_nat_info");
  ASSERT_TRUE(list);
  const std::string result = list->GetText("result");
  // The quotes around the number are part of the search, so an nnid of 1 is not found inside 12.
  EXPECT_NE(result.find("\"nnid\":\"" + nnid + "\""), std::string::npos) << result;
  EXPECT_NE(result.find("\"recycling_time\":\"\""), std::string::npos);
  EXPECT_EQ(result.find("spare"), std::string::npos);

  // Node address, node link and start.
  peer->Send(MakeDoc(
      {{"type", "get_server_ip"}, {"cid", "3"}, {"protocol", "TCP"}, {"server", "本地线路"}}));
  Doc address = peer->WaitFor("back get_server_ip");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->GetText("msg"), "ok");
  EXPECT_EQ(address->GetText("cid"), "3");
  EXPECT_EQ(address->GetText("ip"), "127.0.0.1");
  EXPECT_EQ(address->GetText("port"), std::to_string(ports_.node_link));

  ChannelPeer link;
  ASSERT_TRUE(link.Open(ports_.node_link, node_pem_, false));
  ASSERT_TRUE(link.WaitFor("back auth"));
  // The heartbeat goes out ahead of the start request, so the reply to that request also shows
  // that the link carries on after one.
  link.SendEncryptedHeartbeat();
  link.Send(
      MakeDoc({{"type", "start_nat"}, {"name", "alice"}, {"nnid", nnid}, {"nat_name", "web2"}}),
      false);
  // Before its owner confirms the start, the node tells only what the owner reports.
  Doc provisional = link.WaitFor("back start_nat");
  ASSERT_TRUE(provisional);
  ASSERT_EQ(provisional->GetText("msg"), "ok");
  const std::string token = provisional->GetText("token");
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(provisional->GetText("nat_name"), "web2");
  // Address, ports and key are held back until the owner's report is confirmed. The token and
  // mapping name checked above are what that report needs.
  for (const char* member : {"ip", "port", "encrypt", "n_ip", "n_port", "wport", "jd_port"}) {
    EXPECT_FALSE(provisional->Has(member)) << member;
  }

  // The control server confirms the start report; the node then sends it all.
  peer->Send(MakeDoc({{"type", "start_nat"},
                      {"nat_token", token},
                      {"nat_name", "web2"},
                      {"result", "ok"},
                      {"cid", "3"}}));
  Doc report = peer->WaitFor("back start_nat");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->GetText("msg"), "ok");
  EXPECT_EQ(report->GetText("cid"), "3");
  // Both replies have the same type, so the provisional one must have been taken from the link
  // first. This second one carries the same token, now together with the key and the addresses.
  Doc start = link.WaitFor("back start_nat");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->GetText("msg"), "ok");
  EXPECT_EQ(start->GetText("token"), token);
  const std::string key = start->GetText("encrypt");
  EXPECT_GE(key.size(), 16u);
  // The value follows from "compress_" in the mapping's setting. It is why payloads below go
  // through ClientEncode and ClientDecode and are not merely encrypted.
  EXPECT_EQ(start->GetText("compress"), "1");
  EXPECT_EQ(start->GetText("protocol"), "TCP");
  EXPECT_EQ(start->GetText("nat_name"), "web2");
  EXPECT_EQ(start->GetText("ip"), "127.0.0.1");
  EXPECT_EQ(start->GetText("port"), std::to_string(ports_.data));
  EXPECT_EQ(start->GetText("n_ip"), "127.0.0.1");
  EXPECT_EQ(start->GetText("n_port"), "8080");
  EXPECT_EQ(start->GetText("nnid"), nnid);
  EXPECT_EQ(start->GetText("fm"), "0");
  for (const char* member :
       {"jd_con", "thread", "speed", "buffer", "buffer_num", "jd_buffer", "maxcon"}) {
    EXPECT_FALSE(start->GetText(member).empty()) << member;
  }
  // A token the node did not issue is refused even though the mapping name is right and the sender
  // is logged in. The real start is not disturbed, as the visitor steps below still use it.
  peer->Send(MakeDoc({{"type", "start_nat"},
                      {"nat_token", "forged"},
                      {"nat_name", "web2"},
                      {"result", "ok"},
                      {"cid", "3"}}));
  Doc forged = peer->WaitFor("back start_nat");
  ASSERT_TRUE(forged);
  EXPECT_NE(forged->GetText("msg"), "ok");

  // A TCP visitor: bytes sent before the visitor link are held, then both ways.
  TcpVisitor visitor;
  ASSERT_TRUE(visitor.Connect(static_cast<std::uint16_t>(std::stoi(w_port))));
  // These 22 bytes are sent before the test has opened any data link for the visitor. They can
  // only arrive below if the node keeps them until the wid is presented.
  ASSERT_TRUE(visitor.Send("hello from the visitor"));
  Doc join = link.WaitFor("WSjoin_TCP");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->GetText("token"), token);
  EXPECT_EQ(join->GetText("ip"), "127.0.0.1");
  EXPECT_EQ(join->GetText("status"), "");
  EXPECT_EQ(join->GetText("location"), "本机");
  EXPECT_FALSE(join->GetText("wsocket").empty());
  EXPECT_FALSE(join->GetText("time").empty());
  EXPECT_EQ(join->GetText("jd_buffer"), "20");
  auto data = OpenVisitorLink(join->GetText("wid"));
  EXPECT_EQ(ReadDecoded(data.get(), 22, key), "hello from the visitor");
  ASSERT_TRUE(data->Send(ClientEncode("hello from the service", key)));
  EXPECT_EQ(visitor.Read(22), "hello from the service");

  std::string big(3 << 20, '\0');
  // The low byte of i * 131 repeats every 256 bytes, so i >> 9 is mixed in to change the pattern
  // every 512: byte 0 is 0 and byte 512 is 1. Blocks that are swapped or repeated nearby therefore
  // show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  ASSERT_TRUE(visitor.Send(big));
  // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both strings of 3 MiB
  // when they differ.
  EXPECT_TRUE(ReadDecoded(data.get(), big.size(), key) == big);
  // The 3145728 bytes go out as 53 packs, 52 of 60000 bytes and a last one of 25728, which substr
  // cuts to what is left. Each is compressed and encrypted separately, and all are sent before the
  // visitor reads any of them.
  for (std::size_t offset = 0; offset < big.size(); offset += 60000) {
    ASSERT_TRUE(data->Send(ClientEncode(std::string_view(big).substr(offset, 60000), key)));
  }
  EXPECT_TRUE(visitor.Read(big.size()) == big);

  // Access lists: stored per mapping and counted; the black list turns a visitor away.
  link.Send(MakeDoc({{"type", "setlist"},
                     {"mode", "黑名单"},
                     {"nnid", nnid},
                     {"text", "127.0.0.*\r\n上海\r\nnot-an-entry"}}),
            false);
  Doc saved = link.WaitFor("back setlist");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->GetText("mode"), "黑名单");
  // Three lines were sent and the two counts add up to 2, so one line is counted in neither. It is
  // not dropped, though: getlist below returns the text exactly as it was sent, line breaks
  // included.
  EXPECT_EQ(saved->GetText("num1"), "1");
  EXPECT_EQ(saved->GetText("num2"), "1");
  link.Send(MakeDoc({{"type", "getlist"}, {"nnid", nnid}, {"mode", "黑名单"}}), false);
  Doc got = link.WaitFor("back getlist");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GetText("text"), "127.0.0.*\r\n上海\r\nnot-an-entry");
  EXPECT_EQ(got->GetText("num1"), "1");
  // Every save is answered: one the node does not keep says why, with the counts of
  // the list still in effect.
  struct Refused {
    std::string nnid;
    std::string text;
    std::string num1;
    std::string msg_part;
  };
  // The first text is 70000 bytes, over the limit of 65536, so the reply still counts the one
  // entry of the list saved before. The second names an nnid that was not started on this link,
  // and its count is 0.
  const Refused refused_saves[] = {
      {nnid, std::string(70000, '7'), "1", "节点最多保存 65536 字节"},
      {"999999", "1.2.3.4", "0", "映射不属于这条连接"},
  };
  for (const Refused& r : refused_saves) {
    link.Send(
        MakeDoc({{"type", "setlist"}, {"mode", "黑名单"}, {"nnid", r.nnid}, {"text", r.text}}),
        false);
    Doc refusal = link.WaitFor("back setlist");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->GetText("mode"), "黑名单");
    EXPECT_EQ(refusal->GetText("num1"), r.num1);
    EXPECT_NE(refusal->GetText("msg").find(r.msg_part), std::string::npos)
        << refusal->GetText("msg");
  }
  EXPECT_EQ(saved->GetText("msg"), "");  // a save that was kept carries none
  // The two modes are kept apart: the black list saved above does not show up when the white list
  // is asked for.
  link.Send(MakeDoc({{"type", "getlist"}, {"nnid", nnid}, {"mode", "白名单"}}), false);
  Doc white = link.WaitFor("back getlist");
  ASSERT_TRUE(white);
  EXPECT_EQ(white->GetText("text"), "");
  EXPECT_EQ(white->GetText("num1"), "0");

  TcpVisitor refused;
  ASSERT_TRUE(refused.Connect(static_cast<std::uint16_t>(std::stoi(w_port))));
  Doc turned_away = link.WaitFor("WSjoin_TCP");
  ASSERT_TRUE(turned_away);
  EXPECT_FALSE(turned_away->GetText("status").empty());
  EXPECT_EQ(turned_away->GetText("wid"), "");
  EXPECT_TRUE(refused.WaitClosed());

  // The test hook: a visitor announced with a chosen address (not on the list).
  service_->OverrideNextVisitorAddress(std::stoll(nnid), "203.0.113.7", 51000);
  TcpVisitor remote;
  ASSERT_TRUE(remote.Connect(static_cast<std::uint16_t>(std::stoi(w_port))));
  Doc remote_join = link.WaitFor("WSjoin_TCP");
  ASSERT_TRUE(remote_join);
  EXPECT_EQ(remote_join->GetText("ip"), "203.0.113.7");
  EXPECT_EQ(remote_join->GetText("port"), "51000");
  EXPECT_EQ(remote_join->GetText("status"), "");

  // The first visitor still relays; closing the node link closes the public side.
  ASSERT_TRUE(data->Send(ClientEncode("still here", key)));
  EXPECT_EQ(visitor.Read(10), "still here");
  // Closing the node link must end three different things: the relaying visitor, the announced
  // visitor for whom no data link was opened, and the data link itself.
  link.pack().Close();
  EXPECT_TRUE(visitor.WaitClosed());
  EXPECT_TRUE(remote.WaitClosed());
  EXPECT_TRUE(data->WaitClosed());
  // The public port may take a moment to close, so new connections are tried until one is refused.
  // A late visitor that still gets in is dropped at the end of its round.
  EXPECT_TRUE(WaitUntil([&] {
    TcpVisitor late;
    return !late.Connect(static_cast<std::uint16_t>(std::stoi(w_port)));
  }));
  EXPECT_EQ(service_->node()->InstanceCount(), 0u);
}

}  // namespace
}  // namespace portlyn::server::testing
