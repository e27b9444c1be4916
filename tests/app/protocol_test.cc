// The protocol's text both ways: every protocol's text, the exact-match rule, and
// texts that are none of them.
#include "app/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace portlyn::app {
namespace {

TEST(ProtocolTest, EveryProtocolHasItsTextAndIndexAndReadsBack) {
  struct Case {
    Protocol protocol;
    std::string_view text;
    int index;
  };
  const Case cases[] = {
      {Protocol::kTcp, "TCP", 0},
      {Protocol::kUdp, "UDP", 1},
      {Protocol::kHttp, "HTTP", 2},
  };
  // Checked first so that kProtocols[c.index] below stays in range; it also fails when a protocol
  // is added without a row here.
  ASSERT_EQ(std::size(kProtocols), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ProtocolText(c.protocol), c.text);
    EXPECT_EQ(ProtocolIndex(c.protocol), c.index);
    // The order of kProtocols has to agree with ProtocolIndex.
    EXPECT_EQ(kProtocols[c.index], c.protocol);
    EXPECT_EQ(ParseProtocol(c.text), c.protocol);
  }
}

TEST(ProtocolTest, OnlyTheExactUpperCaseTextIsAProtocol) {
  // Near misses: wrong case, outer blanks, a prefix, and longer texts that begin with a valid one.
  const std::string_view refused[] = {"",     "tcp", "Udp", "http", "HTTPS", "TCP ",
                                      " TCP", "TC",  "FTP", "TCP6", "UDP\n"};
  for (std::string_view text : refused) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(ParseProtocol(text), std::nullopt);
  }
  // The explicit length keeps the NUL inside the view; without it the view would end at "TCP" and
  // be accepted.
  EXPECT_EQ(ParseProtocol(std::string_view("TCP\0", 4)), std::nullopt);
}

}  // namespace
}  // namespace portlyn::app
