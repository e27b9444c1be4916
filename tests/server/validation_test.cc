/*
 * Drives the account and mapping field checks with tables of inputs and compares the texts they
 * return: an empty text means accepted, anything else is the refusal. The account checks take the
 * bare string. The mapping checks also need a parsed configuration and the account's level, so a
 * fixture builds the configuration once per test and supplies one valid input. Each mapping case
 * alters a fresh copy of that input, which ties a refusal to the altered fields.
 */
#include "server/validation.h"

#include <gtest/gtest.h>

namespace portlyn::server {
namespace {

TEST(ValidationTest, AccountFields) {
  struct Case {
    const char* text;
    bool name_ok;
    bool password_ok;
    bool email_ok;
  };
  // Each text goes through all three checks, so one row can pass as a password and fail as a name.
  // The neighbouring rows pin the limits: 20 characters pass as a name and 21 do not, 18 pass as a
  // password and 19 do not. The Chinese row is six characters or 18 UTF-8 bytes, lengths that pass
  // elsewhere, so its refusal is due to the characters.
  const Case cases[] = {
      {"abc", true, false, false},
      {"ab", false, false, false},
      {"a_1234567890123456789", false, false, false},  // 21 characters
      {"a_123456789012345678", true, false, false},    // 20
      {"1abc", false, false, false},
      {"ab c", false, false, false},
      {"abc$%^", false, true, false},
      {"user@example.com", false, true, true},
      {"u.s-e+r@mail.example.cn", false, false, true},
      {"@example.com", false, true, false},
      {"user@localhost", false, true, false},
      {"user@exa mple.com", false, false, false},
      {"a@b@c.com", false, true, false},
      {"密码密码密码", false, false, false},
      {"abcdefghijklmnopqr", true, true, false},    // 18
      {"abcdefghijklmnopqrs", true, false, false},  // 19
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckAccountName(c.text).empty(), c.name_ok) << c.text;
    EXPECT_EQ(CheckPassword(c.text).empty(), c.password_ok) << c.text;
    EXPECT_EQ(CheckEmail(c.text).empty(), c.email_ok) << c.text;
  }
}

// Three lines share one name and differ in protocol, so the same server text serves the TCP, UDP
// and HTTP cases. The VIP line sets star = 3 and no open_ports.
class MappingFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto parsed = ParseConfig(
        "[node.n]\nlink_listen = 0.0.0.0:6001\ndata_listen = 0.0.0.0:6002\n"
        "http_listen = 0.0.0.0:8080\n"
        "[line.1]\nname = 线路A\nprotocol = TCP\nnode = n\nopen_ports = 6000-9000\n"
        "[line.2]\nname = 线路A\nprotocol = UDP\nnode = n\nopen_ports = 6000-9000\n"
        "[line.3]\nname = 线路A\nprotocol = HTTP\nnode = n\n"
        "[line.4]\nname = VIP\nprotocol = TCP\nnode = n\nstar = 3\n",
        &error);
    // A failure here returns before the dereference below, and gtest then skips the test body.
    ASSERT_TRUE(parsed) << error;
    config_ = *parsed;
  }

  // The values are positional and must follow the member order of MappingInput. Ports are text
  // here and become numbers in Mapping.
  MappingInput Tcp() const {
    return {"网站", "TCP", "127.0.0.1", "80", "7000", "线路A", "", "compress_-st=300"};
  }

  ServerConfig config_;
};

TEST_F(MappingFieldsTest, AcceptsAndNormalises) {
  // Reused for all three calls, so w_port 0 after 7000 and the empty domain after blog.example.com
  // show that old values are overwritten.
  Mapping m;
  EXPECT_EQ(CheckMappingFields(Tcp(), config_, 1, &m), "");
  EXPECT_EQ(m.nat_name, "网站");
  EXPECT_EQ(m.n_port, 80);
  EXPECT_EQ(m.w_port, 7000);
  EXPECT_EQ(m.setting, "compress_-st=300");

  // The blanks around the name are dropped and the domain is lowercased. Remote port 123 lies
  // outside 6000-9000 but does not matter for HTTP.
  MappingInput http = {" 博客 ", "HTTP",  "localhost",        "8000",
                       "123",    "线路A", "Blog.Example.COM", ""};
  EXPECT_EQ(CheckMappingFields(http, config_, 1, &m), "");
  EXPECT_EQ(m.nat_name, "博客");
  EXPECT_EQ(m.w_port, 0);  // HTTP has no remote port of its own
  EXPECT_EQ(m.domain, "blog.example.com");

  MappingInput udp = Tcp();
  udp.protocol = "UDP";
  udp.domain = "ignored.example.com";
  EXPECT_EQ(CheckMappingFields(udp, config_, 1, &m), "");
  EXPECT_EQ(m.domain, "");
}

TEST_F(MappingFieldsTest, RefusesWithClearTexts) {
  struct Case {
    void (*change)(MappingInput&);
    int level;
    const char* refusal_part;
  };
  // Numeric cases sit just past a limit: 33 characters for a name, 0 and 65536 for a local port,
  // 5999 and 9001 for the open range. "\xC3" is a UTF-8 lead byte with nothing after it, and "},{"
  // is the separator between records in the mapping list.
  const Case cases[] = {
      {[](MappingInput& m) { m.nat_name = "  "; }, 1, "名称不能为空"},
      {[](MappingInput& m) { m.nat_name = "a},{b"; }, 1, "特殊字符"},
      {[](MappingInput& m) { m.nat_name = std::string(33, 'x'); }, 1, "32"},
      {[](MappingInput& m) { m.nat_name = "\xC3"; }, 1, "特殊字符"},
      {[](MappingInput& m) { m.protocol = "tcp"; }, 1, "协议"},
      {[](MappingInput& m) { m.server = "线路B"; }, 1, "线路不存在"},
      {[](MappingInput& m) {
         // Level 2 is below the line's star of 3.
         m.server = "VIP";
         m.w_port = "10000";
       },
       2, "等级不足"},
      {[](MappingInput& m) { m.n_ip = ""; }, 1, "内网地址"},
      {[](MappingInput& m) { m.n_ip = "1.2.3.4; rm -rf"; }, 1, "内网地址"},
      {[](MappingInput& m) { m.n_port = "0"; }, 1, "内网端口"},
      {[](MappingInput& m) { m.n_port = "65536"; }, 1, "内网端口"},
      {[](MappingInput& m) { m.n_port = "+80"; }, 1, "内网端口"},
      {[](MappingInput& m) { m.w_port = "5999"; }, 1, "6000-9000"},
      {[](MappingInput& m) { m.w_port = "9001"; }, 1, "6000-9000"},
      {[](MappingInput& m) { m.w_port = ""; }, 1, "6000-9000"},
      {[](MappingInput& m) { m.w_port = "6001"; }, 1, "已被占用"},  // the node's link port
      {[](MappingInput& m) { m.w_port = "8080"; }, 1, "已被占用"},  // the shared HTTP port
      {[](MappingInput& m) { m.setting = "a\"b"; }, 1, "高级参数"},
      {[](MappingInput& m) { m.setting = std::string(300, 'x'); }, 1, "高级参数"},
      {[](MappingInput& m) {
         m.protocol = "HTTP";
         m.domain = "";
       },
       1, "域名不能为空"},
      {[](MappingInput& m) {
         m.protocol = "HTTP";
         m.domain = "bad_domain.com";
       },
       1, "域名格式"},
      {[](MappingInput& m) {
         m.protocol = "HTTP";
         m.domain = "-a.com";
       },
       1, "域名格式"},
  };
  for (const auto& c : cases) {
    MappingInput in = Tcp();
    c.change(in);
    Mapping m;
    std::string refusal = CheckMappingFields(in, config_, c.level, &m);
    // Only a fragment is compared, so the wording around it may change freely.
    EXPECT_NE(refusal.find(c.refusal_part), std::string::npos)
        << c.refusal_part << " -> \"" << refusal << "\"";
  }
}

// TCP and UDP ports are separate spaces: 6001, refused to a TCP mapping because the node listens
// there, is free for UDP. HTTP counts as TCP.
TEST_F(MappingFieldsTest, UdpMayUseTheNodesTcpPorts) {
  MappingInput in = Tcp();
  in.protocol = "UDP";
  in.w_port = "6001";
  Mapping m;
  EXPECT_EQ(CheckMappingFields(in, config_, 1, &m), "");
  EXPECT_EQ(TransportOf("UDP"), "UDP");
  EXPECT_EQ(TransportOf("HTTP"), "TCP");
}

}  // namespace
}  // namespace portlyn::server
