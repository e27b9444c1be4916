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

namespace portlyn::server {
namespace {

// Patterns that would make a backtracking matcher try every split of the group
// match as their globs say, whether the address is written canonically or not.
TEST(AccessListTest, StarRunsMatchWithoutBacktracking) {
  AccessList list = AccessList::Parse("*0*0.*.*.*\r\n*5*.**.1*1.*9");
  struct Case {
    const char* ip;
    bool match;
  };
  const Case cases[] = {
      {"100.1.2.3", true},   {"200.7.8.9", true},    {"10.1.2.3", false},    {"201.1.2.3", false},
      {"250.0.101.9", true}, {"25.3.111.19", true},  {"25.3.111.18", false}, {"0100.1.2.3", true},
      {"15.3.121.99", true}, {"16.3.121.99", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.Matches(c.ip, ""), c.match) << c.ip;
  // A full list of such patterns still answers every address of a group range.
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "*" + std::to_string(i % 10) + "*" + "*.*.*.*\r\n";
  AccessList many = AccessList::Parse(text);
  EXPECT_EQ(many.address_count(), 1000u);
  EXPECT_TRUE(many.Matches("9.9.9.9", ""));
}

}  // namespace
}  // namespace portlyn::server
