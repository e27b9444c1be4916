// The editor's state and tools without a service: protocol tabs, line texts and
// bandwidth modes in the editor, the preset template text, the access-list
// normalisation, the socket tables and owners of the port picker (from a made-up
// process tree and from this process's own sockets), and the local probe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/test_support.h"
#include "mapping/access_lists.h"
#include "mapping/local_probe.h"
#include "mapping/mapping_editor.h"
#include "mapping/port_picker.h"
#include "mapping/preset_templates.h"
#include "net/net_test_util.h"

namespace portlyn::mapping {
namespace {

using app::testing::TempDir;

// Builds a TCP line on which only the name and fm_price vary. fm_price decides whether the
// unlimited mode is offered: the tests pass "100 %" for a line that offers it and an empty text
// for one that does not.
NodeRow Line(std::string name, std::string fm_price) {
  NodeRow r;
  r.name = std::move(name);
  r.protocol = app::Protocol::kTcp;
  r.open_port = "10000-20000";
  r.money = "1 元 / GB";
  r.fm_price = std::move(fm_price);
  r.star = "1";
  return r;
}

// Walks one editor through three states of its line: not yet looked up after OpenNew, not found,
// and found. The same two texts, limited_text and remote_hint, are rewritten on the way, so the
// order of the steps matters.
TEST(EditorStateTest, ProtocolTabsSetLabelsAndLookUpTheLine) {
  MappingEditor editor;
  int changes = 0;
  editor.SetChangeListener([&] { ++changes; });
  editor.OpenNew();
  EXPECT_GT(changes, 0);
  EditorView v = editor.View();
  EXPECT_TRUE(v.open);
  EXPECT_EQ(v.title, "添加映射");
  EXPECT_EQ(v.fields.local_ip, "127.0.0.1");
  // The prefix is 8 characters long, so a size of 13 leaves five generated ones. The test pins the
  // shape of the name and not its value, which may differ from run to run.
  EXPECT_EQ(v.fields.name.rfind("portlyn_", 0), 0u);
  EXPECT_EQ(v.fields.name.size(), 13u);
  EXPECT_TRUE(v.line_pending);
  EXPECT_EQ(v.limited_text, "正在获取限速信息");

  // The two texts come back in limited_text as "10 + 20 Mbps", so changing them here means
  // changing the expected text below.
  const LineAccount account{1, "10", "20"};
  std::vector<NodeRow> nodes = {Line("A", "100 %")};
  EditorFields f = editor.fields();
  f.line = "A";
  editor.SetFields(f);
  // The fields name line "A", but the list handed over is empty. A name that cannot be found gives
  // the "not chosen or does not exist" text in place of prices, and the label of the remote field
  // already follows HTTP.
  editor.SelectProtocol(app::Protocol::kHttp, {}, account);
  v = editor.View();
  EXPECT_TRUE(v.http);
  EXPECT_EQ(v.remote_label, "绑定域名（要备案）");
  EXPECT_EQ(v.limited_text, "映射线路未选择，或不存在");
  EXPECT_EQ(v.remote_hint, "该协议的映射线路不存在");

  // The line chosen before is still in the fields, so passing a list that holds "A" is enough to
  // fill in its port range and prices.
  editor.SelectProtocol(app::Protocol::kTcp, nodes, account);
  v = editor.View();
  EXPECT_FALSE(v.http);
  EXPECT_EQ(v.remote_label, "公网端口（随便写）");
  EXPECT_EQ(v.remote_hint, "外网端口填写范围：10000-20000");
  EXPECT_EQ(v.limited_text, "静态 + 动态模式，10 + 20 Mbps，流量 1 元 / GB");
  // The unlimited price is worked out from the line: 1 元 / GB plus a surcharge of 100 % makes 2 元
  // / GB.
  EXPECT_EQ(v.unlimited_text, "不限速模式，额外收费 100 %，流量 2 元 / GB");
  EXPECT_TRUE(v.unlimited_offered);
  // Offering the unlimited mode does not select it; the editor stays rate limited until the
  // advanced parameters or the user say otherwise.
  EXPECT_EQ(v.bandwidth_mode, kRateLimited);
}

// The mode is not stored on its own: it is carried by "-fm=1" in the advanced parameters. The test
// reads it from a stored row, switches it both ways and then applies lines that do not allow it,
// each step starting from the state the last one left.
TEST(EditorStateTest, BandwidthModeFollowsTheAdvancedParametersAndTheUsersChoice) {
  MappingEditor editor;
  MappingRecord row;
  row.nnid = "7";
  row.nat_name = "web";
  row.protocol = app::Protocol::kTcp;
  row.server = "A";
  // The setting text holds underscore-ended options followed by the advanced parameters, so here
  // "-st=300 -fm=1" is the advanced part and its "-fm=1" opens the row as unlimited.
  row.setting = "white_compress_-st=300 -fm=1";
  editor.OpenRow(row);
  EXPECT_EQ(editor.View().bandwidth_mode, kUnlimited);
  const LineAccount account{1, "10", "20"};
  const NodeRow line = Line("A", "100 %");
  // Picking a line only marks what the advanced parameters imply.
  editor.ApplyLine(&line, account, true);
  EXPECT_EQ(editor.View().bandwidth_mode, kUnlimited);
  EXPECT_EQ(editor.fields().options.advanced, "-st=300 -fm=1");
  // Choosing unlimited when "-fm=1" is already present, and choosing it twice, must not append a
  // second copy.
  editor.SetBandwidthMode(kUnlimited, true);
  editor.SetBandwidthMode(kUnlimited, true);
  EXPECT_EQ(editor.fields().options.advanced, "-st=300 -fm=1");
  editor.SetBandwidthMode(kRateLimited, true);
  // Only "-fm=1" itself is cut out. The blank before it stays, so the expected text ends in a
  // space, and the unrelated "-st=300" is untouched.
  EXPECT_EQ(editor.fields().options.advanced, "-st=300 ");
  EXPECT_EQ(editor.View().bandwidth_mode, kRateLimited);
  // A line without the unlimited offer keeps the rate-limited mode.
  const NodeRow plain = Line("A", "");
  // Puts the editor back into unlimited first. It was rate limited already, so without this step
  // the check after ApplyLine would pass even if the line changed nothing.
  editor.SetBandwidthMode(kUnlimited, true);
  editor.ApplyLine(&plain, account, true);
  EXPECT_EQ(editor.View().bandwidth_mode, kRateLimited);
  EXPECT_FALSE(editor.View().unlimited_offered);
  // No line (an automatic pick with no own node): empty line, no prices.
  editor.ApplyLine(nullptr, account, true);
  // A null line is a valid argument: it clears the chosen line and puts the editor back into the
  // pending state, where the price text says that no line is chosen.
  EXPECT_EQ(editor.fields().line, "");
  EXPECT_TRUE(editor.View().line_pending);
  EXPECT_EQ(editor.View().unlimited_text, "映射线路未选择，或不存在");
}

// OpenNew fills in the name and the local address but leaves other fields empty, so the submit
// stops at the field check. The sender given to Submit would report success, which means that
// kMissingFields can only come from that check.
TEST(EditorStateTest, SubmitMarksEveryEmptyFieldAndFocusesTheLast) {
  MappingEditor editor;
  editor.OpenNew();
  // Leaves the main page on purpose, so that the check of v.page shows a refused submit bringing
  // the user back to the page with the empty fields.
  editor.ShowPage(EditorSubPage::kTemplates);
  const SubmitOutcome outcome =
      editor.Submit([](const std::string&, std::uint64_t) { return true; });
  EXPECT_EQ(outcome.kind, SubmitOutcome::Kind::kMissingFields);
  const EditorView v = editor.View();
  EXPECT_EQ(v.focus, EditorField::kLocalPort);
  EXPECT_EQ(v.page, EditorSubPage::kEditor);
  EXPECT_EQ(HelpText(EditorField::kLocalIp), "内网地址，如果看不懂就写 127.0.0.1");
}

// A line needs exactly five fields split by "|". The ones with three and six are dropped, while
// the trailing "|" of 基岩版 counts as an empty fifth field and the row is kept.
TEST(PresetTemplatesTest, FiveFieldLinesSortedByProtocolWithTheSummary) {
  const TemplateList list = ParseTemplates(
      "网站|HTTP|127.0.0.1|80|要备案\r\n"
      "坏行|TCP|127.0.0.1\r\n"
      "基岩版|UDP|127.0.0.1|19132|\r\n"
      "SSH|TCP|127.0.0.1|22|远程登录\r\n"
      "多了|TCP|1|2|3|4");
  ASSERT_EQ(list.rows.size(), 3u);
  // Rows come out as TCP, UDP, HTTP although the input begins with HTTP.
  EXPECT_EQ(list.rows[0], (TemplateRow{"SSH", app::Protocol::kTcp, "127.0.0.1", "22", "远程登录"}));
  EXPECT_EQ(list.rows[1].name, "基岩版");
  EXPECT_EQ(list.rows[2].name, "网站");
  // The total counts the lines of the text, bad ones included, while the protocol counts cover
  // only the rows kept: 5 lines, but 1 + 1 + 1 rows. An empty text counts as 0 lines and not as
  // one empty line.
  EXPECT_EQ(list.summary, "模板数量：5 个，TCP：1 个，UDP：1 个，HTTP：1 个");
  EXPECT_EQ(ParseTemplates("").summary, "模板数量：0 个，TCP：0 个，UDP：0 个，HTTP：0 个");
}

TEST(AccessListTextTest, NormalisationKeepsAddressesThenKeywords) {
  std::string many;
  for (int i = 0; i < 150; ++i) many += "10.0.0." + std::to_string(i) + "\r\n";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += (i ? "\r\n" : "") + ("10.0.0." + std::to_string(i));
  // Repeats are removed as whole lines before addresses are extracted. An address written twice on
  // one line therefore survives twice, while the same address on two lines is saved once.
  // Addresses come first and Chinese keywords after them, whatever their order in the input; "abc"
  // is neither and disappears.
  struct Case {
    const char* what;
    std::string text;
    std::string saved;
  } cases[] = {
      {"one line", "1.2.3.4 上海 1.2.3.4 abc 10.0.*.*", "1.2.3.4\r\n1.2.3.4\r\n10.0.*.*\r\n上海"},
      {"repeated lines go before extraction", "1.2.3.4\r\n上海\r\n1.2.3.4\r\n\r\n\r\n北京",
       "1.2.3.4\r\n上海\r\n北京"},
      {"port dropped", "1.2.3.4:80", "1.2.3.4"},
      {"cut at 100", many, hundred},
      {"nothing valid", "hello world 1.2.3", ""},
      {"runs of dots", "1..2.3.4 5.6.7.8.9", "5.6.7.8"},
      {"keywords split by other text", "广东省深圳市abc北京", "广东省深圳市\r\n北京"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormaliseAccessList(c.text), c.saved) << c.what;
  }
  // Blank lines are compared like other lines: the first one stays and the second goes as its
  // repeat, together with the last "a". Words repeated inside a line, as in "x x", are not
  // touched.
  EXPECT_EQ(RemoveRepeatedLines("a\r\n\r\nb\r\n\r\na"), "a\r\n\r\nb");
  EXPECT_EQ(RemoveRepeatedLines("x x"), "x x");
  EXPECT_EQ(AccessSummary("3", "1"), "有效 IP：3 条，关键词：1 个");
}

constexpr std::string_view kTcpTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1002 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 "
    "1003 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 00000000:0000 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1006 1 0000000000000000 100 0 0 10 0\n"
    "   4: garbage\n";
// An IPv6 address is printed as four 32-bit words, each with its bytes reversed. The last word
// 01000000 therefore gives ::1, and FFFF0000 0100007F gives ::ffff:127.0.0.1.
constexpr std::string_view kTcp6Table =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 1004 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:0CEA 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 1005 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:0050 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 1007 1 0000000000000000 100 0 0 10 0\n";

TEST(PortPickerTest, SocketTablesReadAsAddressesPortsStatesAndInodes) {
  const std::vector<SocketEntry> v4 = ParseSocketTable(kTcpTable, false, true);
  // Five lines follow the header and four are read: the garbage line is skipped without spoiling
  // the others. Established sockets and port 0 are still present here; they are left out later, by
  // ListListeningPrograms.
  ASSERT_EQ(v4.size(), 4u);
  EXPECT_EQ(v4[0].address, "127.0.0.1");
  EXPECT_EQ(v4[0].port, 8080);
  // The parser translates the kernel's state number, 0A for listening, into its own numbering,
  // where listening is 2. TcpStateName expects the translated number and falls back to printing
  // one it does not know.
  EXPECT_EQ(v4[0].state, 2);
  EXPECT_EQ(TcpStateName(v4[0].state), "正在监听");
  EXPECT_EQ(v4[0].inode, 1001u);
  EXPECT_EQ(v4[1].address, "0.0.0.0");
  EXPECT_EQ(TcpStateName(v4[2].state), "已建立");
  const std::vector<SocketEntry> v6 = ParseSocketTable(kTcp6Table, true, true);
  ASSERT_EQ(v6.size(), 3u);
  EXPECT_EQ(v6[0].address, "::");
  EXPECT_EQ(v6[1].address, "::1");
  EXPECT_EQ(v6[1].port, 3306);
  EXPECT_EQ(v6[2].address, "::ffff:127.0.0.1");
  EXPECT_EQ(TcpStateName(99), "99");
}

// The table is plain text of name[explanation] pairs, with or without a space between them. The
// lookup is case-sensitive, an empty name finds nothing, and an entry whose bracket is never
// closed is read to the end of the text.
TEST(PortPickerTest, KnownProcessTableExplainsByNameAndCounts) {
  const std::string table = "sshd[SSH 服务]nginx[网站服务] java[我的世界]";
  EXPECT_EQ(Explanation(table, "nginx"), "网站服务");
  EXPECT_EQ(Explanation(table, "java"), "我的世界");
  EXPECT_EQ(Explanation(table, "Nginx"), "");
  EXPECT_EQ(Explanation(table, ""), "");
  EXPECT_EQ(Explanation("broken[open", "broken"), "open");
  EXPECT_EQ(KnownProgramCount(table), 3);
  EXPECT_EQ(KnownProgramsText(table),
            "目前可分析解释的进程数量：3 个，官方正在努力更新增加，欢迎大家踊跃投稿！");
  EXPECT_EQ(PickerSummary(app::Protocol::kTcp, 2),
            "当前协议：TCP，本机正在监听端口的进程数量：2 个");
}

// Creates the parent directories too, so a test can name a deep path directly. Taking a
// string_view keeps embedded NUL bytes, which a command line file needs.
void Write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PortPickerTest, ListeningProgramsFromAProcessTreeWithUninspectableEntries) {
  TempDir dir;
  const std::filesystem::path proc = dir.path() / "proc";
  Write(proc / "net" / "tcp", kTcpTable);
  Write(proc / "net" / "tcp6", kTcp6Table);
  Write(proc / "net" / "udp", "");
  // 100: nginx owns 127.0.0.1:8080; 300 owns [::]:8080, which the first row keeps.
  Write(proc / "100" / "comm", "nginx\n");
  std::filesystem::create_directories(proc / "100" / "fd");
  // The links dangle on purpose: the text of the target is what identifies a descriptor. A pipe
  // must be passed over, and "socket:[1001]" leads to the table line with inode 1001.
  std::filesystem::create_symlink("pipe:[9]", proc / "100" / "fd" / "1");
  std::filesystem::create_symlink("socket:[1001]", proc / "100" / "fd" / "4");
  Write(proc / "300" / "comm", "other\n");
  std::filesystem::create_directories(proc / "300" / "fd");
  std::filesystem::create_symlink("socket:[1004]", proc / "300" / "fd" / "5");
  // 200 owns 0.0.0.0:22 but its descriptors cannot be read.
  Write(proc / "200" / "comm", "sshd\n");
  // A plain file in place of the directory makes listing the descriptors fail for whoever runs the
  // test, root included, which taking away permissions would not.
  Write(proc / "200" / "fd", "not a directory");
  // 400 owns ::1:3306 and [::ffff:127.0.0.1]:80.
  Write(proc / "400" / "comm", "mysqld\n");
  std::filesystem::create_directories(proc / "400" / "fd");
  std::filesystem::create_symlink("socket:[1005]", proc / "400" / "fd" / "7");
  std::filesystem::create_symlink("socket:[1007]", proc / "400" / "fd" / "8");
  // An entry of the tree that is not a process number; it must add no row.
  std::filesystem::create_directories(proc / "self");

  const std::vector<PickerRow> rows =
      ListListeningPrograms(app::Protocol::kTcp, "mysqld[数据库]nginx[网站服务]", proc);
  // The two tables give 4 + 3 sockets. The established one, the one on port 0 and the second one
  // on port 8080 drop out, which leaves four.
  ASSERT_EQ(rows.size(), 4u);
  // Explained programs first, each group in table order.
  EXPECT_EQ(rows[0], (PickerRow{"nginx", "127.0.0.1", "8080", "网站服务", 1, ""}));
  EXPECT_EQ(rows[1], (PickerRow{"mysqld", "::1", "3306", "数据库", 1, ""}));
  EXPECT_EQ(rows[2], (PickerRow{"mysqld", "127.0.0.1", "80", "数据库", 1, ""}));
  // The socket of a process that may not be inspected names its user (uid 0).
  EXPECT_EQ(rows[3], (PickerRow{"", "127.0.0.1", "22", "", 99999, UserName(0)}));
  EXPECT_EQ(rows[3].owner, "root");
  // An empty table, and a process tree that does not exist at all, both give an empty list and no
  // error.
  EXPECT_TRUE(ListListeningPrograms(app::Protocol::kUdp, "", proc).empty());
  EXPECT_TRUE(ListListeningPrograms(app::Protocol::kTcp, "", dir.path() / "missing").empty());
}

// A socket whose process may not be inspected names the user it belongs to, by name
// where the user database knows it, else by number.
TEST(PortPickerTest, UninspectableRowsNameTheSocketsUser) {
  const std::string unknown = "3999999999";
  // Guards the assumption that this user id has no name on the machine running the test. The
  // number also lies above the largest signed 32-bit value, 2147483647, so it must be handled as
  // unsigned.
  ASSERT_EQ(UserName(3999999999u), unknown);
  const std::string table =
      std::string(
          "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
          "timeout inode\n"
          "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0       "
          " 0 "
          "2001 1 0000000000000000 100 0 0 10 0\n"
          "   1: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000 ") +
      unknown + " 0 2002 1 0000000000000000 100 0 0 10 0\n";
  TempDir dir;
  const std::filesystem::path proc = dir.path() / "proc";
  Write(proc / "net" / "tcp", table);
  Write(proc / "net" / "tcp6", "");
  // The tree has no process directories at all, so neither socket finds an owner and both rows
  // fall back to the uid column.
  const std::vector<PickerRow> rows = ListListeningPrograms(app::Protocol::kTcp, "", proc);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "");
  EXPECT_EQ(rows[0].owner, "root");
  EXPECT_EQ(rows[1].owner, unknown);
}

// A name longer than the kernel's 15-byte "comm" comes from the executable, or from
// the command line's first word where the executable's link cannot be read.
TEST(PortPickerTest, ProgramNamesComeWholeFromTheExecutable) {
  // Both rounds share the same "comm", which is exactly 15 bytes long, and differ only in where
  // the whole name can be found.
  for (const bool link : {true, false}) {
    TempDir dir;
    const std::filesystem::path proc = dir.path() / "proc";
    Write(proc / "net" / "tcp", kTcpTable);
    Write(proc / "net" / "tcp6", "");
    Write(proc / "500" / "comm", "TerrariaServer.\n");
    if (link) {
      std::filesystem::create_symlink("/opt/t/TerrariaServer.bin.x86_64", proc / "500" / "exe");
    } else {
      // The length is given because a plain C string would end at the first NUL. It adds up as 32
      // for the path, 1 for its NUL, 5 for "-port", 1 for its NUL and 1 for the literal's own
      // terminator; a longer path needs a new number.
      Write(proc / "500" / "cmdline", std::string("/opt/t/TerrariaServer.bin.x86_64\0-port\0", 40));
    }
    std::filesystem::create_directories(proc / "500" / "fd");
    std::filesystem::create_symlink("socket:[1001]", proc / "500" / "fd" / "4");
    std::filesystem::create_directories(proc / "self");
    const std::vector<PickerRow> rows = ListListeningPrograms(
        app::Protocol::kTcp, "TerrariaServer.bin.x86_64[泰拉瑞亚服务器]", proc);
    ASSERT_FALSE(rows.empty()) << link;
    EXPECT_EQ(rows[0].name, "TerrariaServer.bin.x86_64") << link;
    EXPECT_EQ(rows[0].explanation, "泰拉瑞亚服务器") << link;
  }
}

// The kernel ends "comm" with a line break and cuts it at 15 bytes, so this is the whole name only
// for a test program whose name fits.
std::string OwnName() {
  std::string name = app::testing::ReadFile("/proc/self/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// A socket on 127.0.0.1 with a port of the system's choosing; closed at the end.
struct OwnSocket {
  explicit OwnSocket(int type) {
    std::uint16_t number = 0;
    // Only a stream socket is asked to listen, since a TCP port that is merely bound is not in the
    // listening state; a datagram socket has no such step.
    socket = net::test::RawSocket::Bound(type, type == SOCK_STREAM, &number);
    port = std::to_string(number);
  }
  net::test::RawSocket socket;
  std::string port;
};

TEST(PortPickerTest, ThisProcesssOwnSocketsAreListedWithItsNameAndExplanation) {
  const OwnSocket tcp(SOCK_STREAM);
  const OwnSocket udp(SOCK_DGRAM);
  const std::string name = OwnName();
  // The unrelated entry in front checks that the lookup does not simply take the first one.
  const std::string table = "zzz[无关]" + name + "[测试程序]";
  for (const auto& [kind, port] :
       {std::pair<app::Protocol, std::string>{app::Protocol::kTcp, tcp.port},
        {app::Protocol::kUdp, udp.port}}) {
    SCOPED_TRACE(app::ProtocolText(kind));
    const std::vector<PickerRow> rows = ListListeningPrograms(kind, table);
    // The real process table is read here, so other programs of the machine may be listed as well;
    // the port is what singles out this test's row.
    auto it =
        std::find_if(rows.begin(), rows.end(), [&](const PickerRow& r) { return r.port == port; });
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(it->name, name);
    EXPECT_EQ(it->address, "127.0.0.1");
    EXPECT_EQ(it->explanation, "测试程序");
    EXPECT_EQ(it->sort_key, 1);
    // Explained rows come first.
    for (auto before = rows.begin(); before != it; ++before) EXPECT_EQ(before->sort_key, 1);
  }
}

TEST(LocalProbeTest, PortTextAndTheConnectOfTheLocalService) {
  // A port is digits only, from 1 to 65535: signs, trailing letters, an empty text and both values
  // just outside the range are refused.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"1", true}, {"65535", true}, {"0", false},  {"65536", false},
               {"", false}, {"80a", false},  {"-1", false}, {"+80", false}};
  for (const Case& c : cases) EXPECT_EQ(LocalPortOf(c.text).has_value(), c.valid) << c.text;

  const OwnSocket up(SOCK_STREAM);
  const LocalProbeResult ok = ProbeLocalService("127.0.0.1", std::stoi(up.port));
  EXPECT_TRUE(ok.up);
  // The delay differs from run to run, so the expected sentence is built from the measured value
  // in the same result.
  EXPECT_EQ(ok.text, "连接内网服务器正常，测试延迟 " + ok.ms + " ms");
  // TCP and UDP ports are separate, so holding a UDP port reserves a number without accepting TCP
  // connections on it.
  const OwnSocket bound_only(SOCK_DGRAM);  // nothing listens on this TCP port
  const LocalProbeResult down = ProbeLocalService("127.0.0.1", std::stoi(bound_only.port), 300);
  EXPECT_FALSE(down.up);
  EXPECT_EQ(down.text, kLocalServiceDown);
}

TEST(LocalProbeTest, AddressChoicesRecommendLoopback) {
  const std::vector<LocalAddressChoice> v4 = LocalAddressChoices(false);
  auto loopback = std::find_if(
      v4.begin(), v4.end(), [](const LocalAddressChoice& c) { return c.address == "127.0.0.1"; });
  ASSERT_NE(loopback, v4.end());
  EXPECT_EQ(loopback->caption, "127.0.0.1（推荐首选）");
  for (const LocalAddressChoice& c : v4) EXPECT_EQ(c.address.find(':'), std::string::npos);
  // A machine without IPv6 addresses has nothing to add, so the longer choice is only required not
  // to be shorter.
  EXPECT_GE(LocalAddressChoices(true).size(), v4.size());
}

}  // namespace
}  // namespace portlyn::mapping
