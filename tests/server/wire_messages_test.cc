/*
 * Checks the texts and payload bytes exchanged with the client by taking them apart from the
 * receiving side. Mapping lists are split and parsed as JSON, messages are built twice and
 * compared, and encoded payloads are undone one layer at a time. Sample supplies the mappings for
 * the list and section tests.
 */
#include "server/wire_messages.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/text_codec.h"
#include "server/payload_codec.h"

namespace portlyn::server {
namespace {

// The id shows up in the name and, except for HTTP, in the port: id 3 gives 20003. HTTP gets port
// 0 and a domain instead.
Mapping Sample(std::int64_t id, const std::string& protocol) {
  Mapping m;
  m.id = id;
  m.nat_name = "映射 " + std::to_string(id);
  m.protocol = protocol;
  m.n_ip = "192.168.1.10";
  m.n_port = 80;
  m.w_port = protocol == "HTTP" ? 0 : 20000 + static_cast<int>(id);
  m.server = "本地线路";
  m.domain = protocol == "HTTP" ? "a.example.com" : "";
  m.setting = "white_compress_-pp=1";
  return m;
}

TEST(WireMessagesTest, TheMappingListSplitsBackIntoRecordsAsTheClientDoes) {
  std::string text =
      MappingListText({Sample(1, "TCP"), Sample(2, "HTTP"), Sample(3, "UDP")}, {{2, "RESTART"}});
  // The client splits at "},{" and restores the braces.
  std::vector<std::string> pieces;
  // The separator's three characters are dropped, so of three records the first keeps only its
  // opening brace, the middle one has none and the last keeps only its closing one.
  std::size_t start = 0;
  while (true) {
    auto at = text.find("},{", start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 3;
  }
  ASSERT_EQ(pieces.size(), 3u);
  // Piece i holds id i + 1, so i == 1 is mapping 2, the one given "RESTART".
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string piece = pieces[i];
    if (piece.front() != '{') piece.insert(0, "{");
    if (piece.back() != '}') piece += "}";
    common::JsonDoc doc;
    ASSERT_TRUE(doc.Parse(piece)) << piece;
    EXPECT_EQ(doc.GetText("nnid"), std::to_string(i + 1));
    EXPECT_EQ(doc.GetText("recycling_time"), i == 1 ? "RESTART" : "");
  }
  common::JsonDoc http;
  // The middle piece lost both braces, so both are added without a test. Its port 0 is sent as
  // empty text.
  ASSERT_TRUE(http.Parse("{" + pieces[1] + "}"));
  EXPECT_EQ(http.GetText("w_port"), "");
  EXPECT_EQ(http.GetText("domain"), "a.example.com");
  EXPECT_EQ(http.GetText("setting"), "white_compress_-pp=1");
  EXPECT_EQ(MappingListText({}), "");
}

TEST(WireMessagesTest, SectionsAreStableSoTheirDigestsAre) {
  Account a;
  a.id = 7;
  a.name = "alice";
  a.reg_ip = "10.1.2.3";
  Plan p;
  std::string first = UserInfoMessage(a, p);
  EXPECT_EQ(first, UserInfoMessage(a, p));
  common::JsonDoc doc;
  ASSERT_TRUE(doc.Parse(first));
  EXPECT_EQ(doc.GetText("type"), "back get_user_info");
  EXPECT_EQ(doc.GetText("reg_location"), "局域网");
  EXPECT_EQ(doc.GetText("buffer_num"), "20");
  // One more than the 20 seen above, so a single changed field must alter the digest.
  p.buffer_num = 21;
  EXPECT_NE(common::Md5Hex(common::Utf8ToGbk(UserInfoMessage(a, p))),
            common::Md5Hex(common::Utf8ToGbk(first)));
  EXPECT_EQ(NatInfoMessage({Sample(1, "TCP")}, "x[y]"), NatInfoMessage({Sample(1, "TCP")}, "x[y]"));
}

TEST(WireMessagesTest, TemplatesAreFiveFieldsPerLine) {
  // Lines are joined by CRLF with none after the last, and an empty fifth field still keeps its
  // bar.
  EXPECT_EQ(TemplateText({{"A", "TCP", "127.0.0.1", "22", "t1"}, {"B", "UDP", "::1", "53", ""}}),
            "A|TCP|127.0.0.1|22|t1\r\nB|UDP|::1|53|");
}

TEST(PayloadCodecTest, MirrorsTheClientsOrderOfTransforms) {
  PayloadCodec codec{true, "0123456789abcdefXYZ"};
  std::string plain(5000, 'q');
  std::string wire = codec.Encode(plain);
  // Towards the client: compressed first, then encrypted.
  std::string packed = common::TwoLayerCipher::Decrypt(wire, codec.key);
  // Decrypting alone must reveal the zlib header byte 0x78, which proves that compression ran
  // before encryption.
  ASSERT_FALSE(packed.empty());
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
  EXPECT_EQ(codec.Decode(wire), plain);
  // The text is 39 bytes, seven past a multiple of eight.
  EXPECT_FALSE(codec.Decode("garbage that is not a multiple of eight"));
  EXPECT_FALSE((PayloadCodec{true, ""}.Decode("not zlib")));
  EXPECT_EQ(PayloadCodec{}.Decode("as is"), "as is");
  EXPECT_FALSE(PayloadCodec{}.active());
}

}  // namespace
}  // namespace portlyn::server
