#include "server/access_list.h"

#include <gtest/gtest.h>

namespace portlyn::server {
namespace {

TEST(AccessListTest, CountsValidAddressesAndKeywords) {
  AccessList list = AccessList::Parse(
      "1.2.3.4\r\n10.0.*.*\r\n\r\n上海\r\nabc\r\n1.2.3\r\n300.1.1.1\r\n1*2.3.4.5\r\n北京市\n"
      "  192.168.1.1  \r\n上海a\r\n");
  EXPECT_EQ(list.address_count(), 4u);  // 1.2.3.4, 10.0.*.*, 1*2.3.4.5, 192.168.1.1
  EXPECT_EQ(list.keyword_count(), 2u);  // 上海, 北京市
  EXPECT_TRUE(AccessList::Parse("").empty());
}

TEST(AccessListTest, MatchesPatternsGroupByGroup) {
  AccessList list = AccessList::Parse("10.0.*.*\r\n1*2.3.4.5\r\n203.0.113.7\r\n局域网");
  struct Case {
    const char* ip;
    const char* location;
    bool match;
  };
  const Case cases[] = {
      {"10.0.5.6", "未知", true}, {"10.1.5.6", "未知", false},  {"102.3.4.5", "未知", true},
      {"12.3.4.5", "未知", true}, {"1992.3.4.5", "未知", true}, {"13.3.4.5", "未知", false},
      {"203.0.113.7", "", true},  {"203.0.113.70", "", false},  {"8.8.8.8", "本机局域网", true},
      {"8.8.8.8", "", false},     {"::1", "本机", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list.Matches(c.ip, c.location), c.match) << c.ip << " " << c.location;
  }
}

TEST(AccessListTest, ModesDecideWhoIsTurnedAway) {
  AccessRules rules;
  EXPECT_EQ(AccessRefusal(rules, "1.2.3.4", ""), "");  // no mode: everyone is admitted
  rules.black = AccessList::Parse("1.2.3.*");
  rules.white = AccessList::Parse("1.2.3.4\r\n5.5.5.5");
  rules.black_mode = true;
  EXPECT_NE(AccessRefusal(rules, "1.2.3.9", ""), "");
  EXPECT_EQ(AccessRefusal(rules, "9.9.9.9", ""), "");
  rules.black_mode = false;
  rules.white_mode = true;
  EXPECT_EQ(AccessRefusal(rules, "1.2.3.4", ""), "");
  EXPECT_NE(AccessRefusal(rules, "9.9.9.9", ""), "");
  rules.black_mode = true;  // both: on the white list and not on the black list
  EXPECT_NE(AccessRefusal(rules, "1.2.3.4", ""), "");
  EXPECT_EQ(AccessRefusal(rules, "5.5.5.5", ""), "");
}

TEST(AccessListTest, KeepsAtMostTheCapOfEntries) {
  std::string text;
  for (int i = 0; i < 1500; ++i)
    text += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\r\n";
  EXPECT_EQ(AccessList::Parse(text).address_count(), kMaxAccessEntries);
}

}  // namespace
}  // namespace portlyn::server
