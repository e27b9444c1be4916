// What the editor of a client reads from the service: the node catalogue with
// every member of every line from the settings (probe addresses included), the
// operator's preset templates, and the known-process table with its default.
#include <gtest/gtest.h>

#include "common/json_doc.h"
#include "mapping/node_rows.h"
#include "mapping/port_picker.h"
#include "mapping/preset_templates.h"
#include "server/config.h"
#include "server/data_dir.h"
#include "server/node_directory.h"
#include "server/storage.h"
#include "server/temp_dir.h"
#include "server/test_database.h"
#include "server/wire_messages.h"

namespace portlyn::server {
namespace {

// The three lines get their probe address in three ways: line.1 has a probe of its own, line.2 has
// none and neither has its node a, and line.3 takes the one set on node b.
constexpr std::string_view kSettings =
    "[node.a]\npublic_host = 203.0.113.5\nlink_listen = 0.0.0.0:6101\n"
    "[node.b]\npublic_host = 203.0.113.6\nprobe = 198.51.100.1:7000\n"
    "[line.1]\nname = 电信\nprotocol = TCP\nnode = a\nopen_ports = 20000-30000\nstar = 2\n"
    "money = 1.1 元 / GB\nresources = 繁忙\nmbps = 1000 Mbps\nbuffer = 50\nfm_price = 100 %\n"
    "flow_star = 3\nprobe = 127.0.0.1:9\n"
    "[line.2]\nname = 联通\nprotocol = TCP\nnode = a\n"
    "[line.3]\nname = 网站\nprotocol = HTTP\nnode = b\nopen_ports = 80-80\n"
    "domain_hint = 解析到 203.0.113.6\n";

TEST(CatalogueTest, EveryLineWithItsMembersAndProbeAddresses) {
  std::string error;
  auto config = ParseConfig(kSettings, &error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->lines[0].probe.host, "127.0.0.1");
  EXPECT_EQ(config->lines[0].probe.port, 9);
  NodeDirectory directory(*config);
  // The last argument gives one count per line in the order of the settings, so 4 belongs to
  // line.1 and 1 to line.3; they come back as natnum_1 and natnum_3.
  const std::string text = ServerInfoMessage(*config, directory, {4, 0, 1});
  common::JsonDoc doc;
  ASSERT_TRUE(doc.Parse(text));
  EXPECT_EQ(doc.GetText("num"), "3");
  const std::pair<const char*, const char*> members[] = {
      {"server_1", "电信"},
      {"protocol_1", "TCP"},
      {"open_port_1", "20000-30000"},
      {"natnum_1", "4"},
      {"money_1", "1.1 元 / GB"},
      {"resources_1", "繁忙"},
      {"star_1", "2"},
      {"mbps_1", "1000 Mbps"},
      {"buffer_1", "50"},
      {"ip_1", "127.0.0.1"},
      {"port_1", "9"},
      {"fm_price_1", "100 %"},
      {"flow_star_1", "3"},
      {"ip_2", "203.0.113.5"},
      {"port_2", "6101"},
      {"ip_3", "198.51.100.1"},
      {"port_3", "7000"},
      {"domaintxt_3", "解析到 203.0.113.6"},
      {"open_port_3", "80-80"},
      {"natnum_3", "1"},
  };
  for (const auto& [member, value] : members) EXPECT_EQ(doc.GetText(member), value) << member;

  // The client reads the same rows back.
  const std::vector<mapping::NodeRow> rows = mapping::ParseNodeRows(text, app::Protocol::kTcp);
  // Asking for TCP drops the HTTP line, so two of the three are left. The size must hold before
  // rows[0] and rows[1] are read.
  ASSERT_EQ(rows.size(), 2u);
  // The price is worked out from two members: money is 1.1 and fm_price adds 100 %, so 1.1 + 1.1 =
  // 2.2, with the unit text kept.
  EXPECT_EQ(rows[0].unlimited_price, "2.2 元 / GB");
  EXPECT_EQ(rows[1].name, "联通");

  // Neither value is a host:port pair. The first sits in a node section and the second in a line
  // section, and in both places the error has to name the key.
  for (const char* bad : {"[node.a]\nprobe = nowhere\n",
                          "[node.a]\n[line.1]\nname = x\nprotocol = TCP\nnode = a\nprobe = 1\n"}) {
    EXPECT_FALSE(ParseConfig(bad, &error)) << bad;
    EXPECT_NE(error.find("probe"), std::string::npos) << error;
  }
}

TEST(CatalogueTest, OperatorTemplatesAreCheckedKeptInOrderAndRemovedByName) {
  testing::TestDatabase db;
  if (!db.unavailable().empty()) GTEST_SKIP() << db.unavailable();
  testing::TempDir dir;
  std::string error;
  ASSERT_TRUE(InitDataDir(dir.path(), 1024, &error, db.connection())) << error;
  // The presets that come with a new data directory are counted first, so the sizes checked below
  // hold whatever their number is.
  const std::size_t defaults = ListTemplates(dir.path(), &error)->size();
  ASSERT_TRUE(AddTemplate(dir.path(), {"幻兽帕鲁", "UDP", "127.0.0.1", "8211", "Palworld"}, &error))
      << error;
  ASSERT_TRUE(AddTemplate(dir.path(), {"面板", "TCP", "127.0.0.1", "8888", ""}, &error)) << error;
  // One broken rule per row, with a piece of the refusal expected for it. A line break is refused
  // even in the free text at the end, and 70000 is a number but past the last port.
  struct Case {
    Template t;
    const char* error_part;
  } refused[] = {
      {{"a|b", "TCP", "127.0.0.1", "1", ""}, "\"|\""},
      {{"a", "TCP", "127.0.0.1", "1", "two\r\nlines"}, "line break"},
      {{"a", "SCTP", "127.0.0.1", "1", ""}, "TCP, UDP or HTTP"},
      {{"a", "TCP", "127.0.0.1", "70000", ""}, "1 to 65535"},
      {{"", "TCP", "127.0.0.1", "1", ""}, "needs a name"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(AddTemplate(dir.path(), c.t, &error)) << c.t.name;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
  auto templates = ListTemplates(dir.path(), &error);
  // Two templates were accepted and five refused, so exactly two more than the presets shows that
  // a refusal stores nothing.
  ASSERT_EQ(templates->size(), defaults + 2);
  EXPECT_EQ(templates->back().name, "面板");
  // The text the client parses: the new UDP one among the UDP templates.
  const mapping::TemplateList list = mapping::ParseTemplates(TemplateText(*templates));
  ASSERT_EQ(list.rows.size(), defaults + 2);
  // The last template stored is a TCP one, yet the last row parsed is HTTP: the parsed list is
  // grouped by protocol rather than kept in stored order. That HTTP row comes from the presets, as
  // neither added template is HTTP.
  EXPECT_EQ(list.rows.back().protocol, app::Protocol::kHttp);

  ASSERT_TRUE(RemoveTemplate(dir.path(), "幻兽帕鲁", &error)) << error;
  // Removing the same name again fails, because nothing by that name is left. The other added
  // template stays, hence defaults + 1 below.
  EXPECT_FALSE(RemoveTemplate(dir.path(), "幻兽帕鲁", &error));
  EXPECT_EQ(ListTemplates(dir.path(), &error)->size(), defaults + 1);
}

TEST(CatalogueTest, KnownProcessTableHasCommonServersAndTheOperatorReplacesIt) {
  const std::string table = DefaultProcessInfo();
  // These lookups need no storage and come before the database check, so they run even where the
  // rest of the test is skipped.
  for (const char* name : {"sshd", "nginx", "apache2", "mysqld", "postgres", "redis-server", "java",
                           "bedrock_server"}) {
    EXPECT_FALSE(mapping::Explanation(table, name).empty()) << name;
  }
  testing::TestDatabase db;
  if (!db.unavailable().empty()) GTEST_SKIP() << db.unavailable();
  testing::TempDir dir;
  std::string error;
  ASSERT_TRUE(InitDataDir(dir.path(), 1024, &error, db.connection())) << error;
  // A new data directory answers with the built-in table before an operator has set one.
  EXPECT_EQ(*GetProcessInfo(dir.path(), &error), table);
  ASSERT_TRUE(SetProcessInfo(dir.path(), "myd[我的服务]", &error)) << error;
  // The operator's text takes the place of the whole table; it is not added to the default
  // entries.
  EXPECT_EQ(*GetProcessInfo(dir.path(), &error), "myd[我的服务]");
  // A table of 70000 bytes is over the size accepted, and a directory that does not exist gives a
  // failure instead of the default table.
  EXPECT_FALSE(SetProcessInfo(dir.path(), std::string(70000, 'x'), &error));
  EXPECT_FALSE(GetProcessInfo(dir.path() + "/missing", &error));
}

}  // namespace
}  // namespace portlyn::server
