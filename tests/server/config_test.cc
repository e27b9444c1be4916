/*
 * Feeds settings text to ParseConfig and checks the two ways it can end: a filled config, or no
 * value and an error that names the offending line. The good texts show how values are converted
 * and which defaults fill the gaps, and the default text goes through the same parser as an
 * operator's own. The refused ones sit in tables that pair a short text with a piece of the
 * expected message. Everything is parsed from memory and no state is shared, so the tests can run
 * in any order.
 */
#include "server/config.h"

#include <gtest/gtest.h>

namespace portlyn::server {
namespace {

TEST(ConfigTest, DefaultFileDescribesOneLocalNodeWithThreeLines) {
  std::string error;
  auto config = ParseConfig(DefaultConfigText(), &error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->control_listen.port, 6000);
  EXPECT_EQ(config->control_heartbeat_timeout_ms, 30000);
  EXPECT_TRUE(config->registration_open);
  EXPECT_EQ(config->run_node_id, "local");
  ASSERT_EQ(config->nodes.size(), 1u);
  EXPECT_EQ(config->nodes[0].public_host, "127.0.0.1");
  EXPECT_EQ(config->nodes[0].http_listen.port, 8080);
  ASSERT_EQ(config->lines.size(), 3u);
  // A line is found by name and protocol together: the three default lines share one name and
  // differ in protocol. A pair that does not exist gives a null pointer, as SCTP shows below.
  const LineConfig* tcp = config->FindLine("本地线路", "TCP");
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->OpenPortText(), "10000-60000");
  EXPECT_NE(config->FindLine("本地线路", "UDP"), nullptr);
  EXPECT_NE(config->FindLine("本地线路", "HTTP"), nullptr);
  EXPECT_EQ(config->FindLine("本地线路", "SCTP"), nullptr);
}

TEST(ConfigTest, CipherRoundConstant) {
  struct Case {
    std::string text;
    bool ok;
    std::uint32_t value;
  };
  // The constant may be written in hexadecimal or decimal: 305419896 is 0x12345678. A missing
  // section and an empty value both give the default. Zero is refused, and so is 0x1FFFFFFFF,
  // which needs 33 bits where 32 are kept. The value column is not read in the refused rows.
  const Case cases[] = {
      {"", true, common::kOuterRoundConstant},
      {"[cipher]\nround_constant = 0x12345678\n", true, 0x12345678},
      {"[cipher]\nround_constant = 305419896\n", true, 0x12345678},
      {"[cipher]\nround_constant =\n", true, common::kOuterRoundConstant},
      {"[cipher]\nround_constant = 0\n", false, 0},
      {"[cipher]\nround_constant = 0x1FFFFFFFF\n", false, 0},
      {"[cipher]\nround_constant = many\n", false, 0},
      {"[cipher]\nrounds = 32\n", false, 0},
  };
  for (const Case& c : cases) {
    std::string error;
    auto config = ParseConfig(c.text, &error);
    ASSERT_EQ(config.has_value(), c.ok) << c.text << error;
    if (c.ok) {
      EXPECT_EQ(config->round_constant, c.value) << c.text;
    } else {
      // The section header is the first line of every refused text, so the faulty key is on the
      // second.
      EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    }
  }
  // A caller that does not want the message may pass a null pointer for the error.
  auto defaults = ParseConfig(DefaultConfigText(), nullptr);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->round_constant, common::kOuterRoundConstant);
}

TEST(ConfigTest, ValuesCommentsAndDefaults) {
  std::string error;
  // The text opens with a UTF-8 byte order mark and mixes CRLF with plain line ends; neither may
  // end up in a section name or a value.
  auto config = ParseConfig(
      "\xEF\xBB\xBF; leading comment\n"
      "[control]\r\n"
      "listen = 127.0.0.1:0   ; trailing comment\n"
      "heartbeat_timeout = 5\n"
      "registration = closed\n"
      "bind_start_to_address = no\n"
      "[node.a]\n"
      "link_listen = [::1]:7001\n"
      "threads = 4\n"
      "[line.x]\n"
      "name = 线路#1\n"
      "protocol = udp\n"
      "node = a\n"
      "open_ports = 2000-2010\n",
      &error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->control_listen.host, "127.0.0.1");
  // Port 0 is accepted as a listening port, unlike 70000, which is refused in the table of
  // malformed texts.
  EXPECT_EQ(config->control_listen.port, 0);
  // The settings give seconds and the config holds milliseconds, so 5 becomes 5000.
  EXPECT_EQ(config->control_heartbeat_timeout_ms, 5000);
  EXPECT_FALSE(config->registration_open);
  EXPECT_FALSE(config->bind_start_to_address);
  EXPECT_EQ(config->run_node_id, "a");  // the first node when [node] names none
  // The brackets only keep the colons of an IPv6 address apart from the one before the port; they
  // are not part of the stored host.
  EXPECT_EQ(config->nodes[0].link_listen.host, "::1");
  EXPECT_EQ(config->nodes[0].link_listen.port, 7001);
  EXPECT_EQ(config->nodes[0].threads, 4);
  ASSERT_EQ(config->lines.size(), 1u);
  EXPECT_EQ(config->lines[0].name, "线路#1");  // "#" without a blank before it is text
  // Protocols are stored in capitals however they were written.
  EXPECT_EQ(config->lines[0].protocol, "UDP");
  EXPECT_EQ(config->lines[0].port_low, 2000);
  EXPECT_EQ(config->lines[0].port_high, 2010);
}

TEST(ConfigTest, RefusesMalformedFilesNamingTheLine) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // Some rows need the text as a whole. Two lines of the same name count as one defined twice
  // because "tcp" and "TCP" are the same protocol, and both a line and [node] may name only a node
  // that has a section. The range 9-1 is refused for its low end lying above its high end.
  const Case cases[] = {
      {"listen = 1\n", "outside any section"},
      {"[control\n", "must end with ]"},
      {"[control]\nlisten 6000\n", "key = value"},
      {"[control]\nlisten = localhost\n", "host:port"},
      {"[control]\nlisten = h:70000\n", "host:port"},
      {"[control]\nheartbeat_timeout = -1\n", "whole number"},
      {"[control]\nregistration = maybe\n", "open or closed"},
      {"[control]\ncolour = red\n", "unknown key"},
      {"[mystery]\n", "unknown section"},
      {"[node.]\n", "needs an id"},
      {"[node.a]\n[node.a]\n", "defined twice"},
      {"[node.a]\n[line.1]\nname = x\nprotocol = TCP\nnode = b\n", "unknown node"},
      {"[node.a]\n[line.1]\nname = x\nprotocol = FTP\nnode = a\n", "TCP, UDP or HTTP"},
      {"[node.a]\n[line.1]\nname = x\nprotocol = TCP\nnode = a\nopen_ports = 9-1\n", "range"},
      {"[node.a]\n[line.1]\nprotocol = TCP\nnode = a\n", "needs a name"},
      {"[node.a]\n[line.1]\nname = x\nprotocol = TCP\nnode = a\n"
       "[line.2]\nname = x\nprotocol = tcp\nnode = a\n",
       "defined twice"},
      {"[node]\nid = b\n[node.a]\n", "unknown node"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseConfig(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(ConfigTest, ErrorsNameTheLineNumber) {
  std::string error;
  EXPECT_FALSE(ParseConfig("[control]\n\n; c\nthreads = x\n", &error));
  // Searching backwards from position 0 can match only at the start, so the message has to begin
  // with the line number.
  EXPECT_EQ(error.rfind("line 4:", 0), 0u) << error;
}

}  // namespace
}  // namespace portlyn::server
