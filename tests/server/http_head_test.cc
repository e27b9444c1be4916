/*
 * Feeds raw request bytes to ReadHttpHost and compares the reported state, and for a complete head
 * the host, with a table of cases. A second test checks the text of an error reply.
 */
#include "server/http_head.h"

#include <gtest/gtest.h>

namespace portlyn::server {
namespace {

TEST(HttpHeadTest, ReadsTheHostOfTheFirstRequest) {
  struct Case {
    std::string bytes;
    HeadState state;
    const char* host;
  };
  // The host comes back in lower case, without port or trailing dot, while an IPv6 literal keeps
  // its brackets. A missing Host header is still a complete head. The last case has no blank line
  // and runs 19 bytes past kMaxHttpHead.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: Blog.Example.com\r\n\r\n", HeadState::kComplete,
       "blog.example.com"},
      {"GET / HTTP/1.1\r\nhost:a.com:8080\r\nX: y\r\n\r\nbody", HeadState::kComplete, "a.com"},
      {"POST /x HTTP/1.0\r\nAccept: */*\r\nHOST:  b.cn.  \r\n\r\n", HeadState::kComplete, "b.cn"},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", HeadState::kComplete, "[::1]"},
      {"GET / HTTP/1.0\r\n\r\n", HeadState::kComplete, ""},
      {"GET / HTTP/1.1\r\nHost: a.com\r\n", HeadState::kNeedMore, ""},
      {"GE", HeadState::kNeedMore, ""},
      {"", HeadState::kNeedMore, ""},
      {std::string("\x16\x03\x01\x02\x00", 5), HeadState::kBad, ""},  // a TLS hello
      {"GET /\r\n\r\n", HeadState::kBad, ""},
      {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", HeadState::kBad, ""},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHead, 'a'), HeadState::kTooLarge, ""},
  };
  for (const auto& c : cases) {
    // The marker shows that a complete head without Host really sets the string to empty.
    std::string host = "unset";
    HeadState state = ReadHttpHost(c.bytes, &host);
    EXPECT_EQ(state, c.state) << c.bytes.substr(0, 60);
    if (state == HeadState::kComplete) {
      EXPECT_EQ(host, c.host) << c.bytes.substr(0, 60);
    }
  }
}

TEST(HttpHeadTest, ErrorResponseIsCompleteAndCloses) {
  std::string r = HttpErrorResponse(404, "Not Found", "no mapping\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  // "no mapping" is 10 bytes and its newline makes 11.
  EXPECT_NE(r.find("Content-Length: 11\r\n"), std::string::npos);
  EXPECT_NE(r.find("Connection: close\r\n\r\nno mapping\n"), std::string::npos);
}

}  // namespace
}  // namespace portlyn::server
