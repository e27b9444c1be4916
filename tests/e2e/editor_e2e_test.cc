// The mapping editor against the real service: the node catalogue measured with
// the real probe (one node on a black-hole address), the automatic pick, a random
// remote port and its check, submitting and seeing the mapping start; editing
// with no change, a new name only and a new port; the templates, the local probe
// and the port picker with the service's known-process table.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/json_doc.h"
#include "e2e_fixture.h"
#include "net/black_hole.h"
#include "server/config.h"
#include "tests/support/cli_process.h"

namespace portlyn::e2e {
namespace {

using mapping::EditorSubPage;
using mapping::NodeListKind;
using mapping::NodePageView;
using mapping::SubmitOutcome;
using support::Cli;
using support::SplitTabs;

constexpr auto kWait = std::chrono::seconds(20);

// The highest public port of the lines: below the ports the kernel hands out to
// outgoing connections, so that a port picked at random is not one that a
// connection of another program on this machine holds at that moment (the node
// could not listen on it and would refuse the start).
int HighestLinePort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (!(range >> low >> high) || low <= 11000) return 60000;
  return std::min(60000, low - 1);
}

std::string LinePorts() { return "10000-" + std::to_string(HighestLinePort()); }

std::string OwnName() {
  std::string name = app::testing::ReadFile("/proc/self/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Four TCP lines on the node this service runs: one measured at a black hole,
// one above the account's level, two that answer.
class EditorTest : public EndToEndTest {
 protected:
  void AdjustService() override {
    const std::string path = server::DataPath(data_dir_, server::kConfigFileName);
    const std::string ports = LinePorts();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << "[node.local]\n"
           "[line.1]\nname = 海外线路\nprotocol = TCP\nnode = local\nopen_ports = "
        << ports
        << "\n"
           "money = 0.2 元 / GB\nprobe = 127.0.0.1:"
        << black_hole_.port()
        << "\n"
           "[line.2]\nname = 电信线路\nprotocol = TCP\nnode = local\nopen_ports = "
        << ports
        << "\n"
           "money = 0.8 元 / GB\nfm_price = 50 %\n"
           "[line.3]\nname = 联通线路\nprotocol = TCP\nnode = local\nopen_ports = "
        << ports
        << "\n"
           "money = 1 元 / GB\nflow_star = 1\n"
           "[line.4]\nname = 会员线路\nprotocol = TCP\nnode = local\nopen_ports = "
        << ports
        << "\n"
           "star = 2\n"
           "[line.5]\nname = 电信线路\nprotocol = UDP\nnode = local\nopen_ports = "
        << ports << "\n";
  }

  // The client measures lines with TCP connects of 300 ms at most (loopback answers
  // every ICMP echo, so the black hole would look alive).
  static void WriteProbeSettings(const std::filesystem::path& run_dir) {
    std::filesystem::create_directories(run_dir);
    std::ofstream(run_dir / "portlyn.ini", std::ios::binary)
        << "[服务设置]\n线路测速超时=300\n线路测速 ICMP=假\n";
  }
  void StartEditorClient() {
    WriteProbeSettings(dir_.path() / "client");
    mapping::MappingListOptions options;
    options.nodes.stage_pause = std::chrono::milliseconds(0);
    StartClient(std::move(options));
    Login();
  }

  mapping::NodeCatalogue& nodes() { return parts_.list->nodes(); }
  mapping::EditorPage& page() { return parts_.list->editor_page(); }
  mapping::MappingEditor& editor() { return parts_.list->editor(); }
  bool Built() {
    return nodes().WaitUntil([](const NodePageView& v) { return v.builds > 0 && !v.busy; }, kWait);
  }
  std::string PortCheckCaption() {
    return client_->model().Read([](const app::Views& v) { return v.pending.port_check_caption; });
  }
  // The answer to a port check of the editor's fields; the button is idle again.
  std::string Check() {
    const std::uint64_t seen = page().LastPortCheck().count;
    if (!page().CheckRemotePort()) return "<not sent>";
    if (!page().WaitForPortCheck(seen, kWait)) return "<no answer>";
    EXPECT_TRUE(WaitFor([&] { return PortCheckCaption() == "检测是否可用"; }));
    return page().LastPortCheck().msg;
  }
  void SetRemote(const std::string& port) {
    mapping::EditorFields f = editor().fields();
    f.remote_port = port;
    editor().SetFields(f);
  }

  // A mapping of the account in the service's storage, on a line, with a port.
  void AddStoredMapping(const std::string& name, const std::string& line, std::uint16_t port) {
    server::Mapping m;
    m.account_id = account_id_;
    m.nat_name = name;
    m.protocol = "TCP";
    m.n_ip = "127.0.0.1";
    m.n_port = 9;
    m.w_port = port;
    m.server = line;
    ASSERT_TRUE(service_->storage()->AddMapping(&m));
  }

  net::test::BlackHole black_hole_;
};

TEST_F(EditorTest, AutomaticPickRandomPortCheckAndSubmitStartTheMapping) {
  StartEditorClient();
  ASSERT_TRUE(parts_.list->OpenEditor(-1));
  ASSERT_TRUE(Built());
  NodePageView v = nodes().View();
  const auto& all = v.lists[static_cast<int>(NodeListKind::kAll)];
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back().name, "海外线路");
  EXPECT_EQ(all.back().latency, "测试失败");
  EXPECT_EQ(all.back().ip, "127.0.0.1");
  EXPECT_EQ(all.back().port, std::to_string(black_hole_.port()));
  EXPECT_EQ(
      v.summary,
      "当前协议：TCP，在线节点：4 个，自己可用节点：3 个，无限流量节点：1 个，VIP 节点：1 个");

  ASSERT_TRUE(nodes().AutoPick());
  ASSERT_TRUE(nodes().WaitUntil([](const NodePageView& p) { return p.picks == 1; }, kWait));
  v = nodes().View();
  const auto& own = v.lists[static_cast<int>(NodeListKind::kOwn)];
  ASSERT_EQ(own.size(), 3u);  // the level-2 line is not the account's
  for (const auto& row : own) EXPECT_NE(row.name, "会员线路");
  EXPECT_TRUE(v.picked_line == "电信线路" || v.picked_line == "联通线路") << v.picked_line;
  EXPECT_EQ(v.picked_latency, own.front().latency);
  EXPECT_NE(v.picked_latency, "测试失败");
  EXPECT_EQ(own.back().name, "海外线路");
  const mapping::EditorView e = editor().View();
  EXPECT_EQ(e.fields.line, v.picked_line);
  EXPECT_EQ(e.page, EditorSubPage::kEditor);
  EXPECT_EQ(e.remote_hint, "外网端口填写范围：" + LinePorts());
  EXPECT_EQ(e.limited_text, v.picked_line == "电信线路"
                                ? "静态 + 动态模式，10 + 20 Mbps，流量 0.8 元 / GB"
                                : "静态 + 动态模式，10 + 20 Mbps，流量 0 元 / GB");

  ASSERT_TRUE(page().RandomRemotePort());
  const std::string port = editor().fields().remote_port;
  EXPECT_GE(common::TextToInt(port), 10000);
  EXPECT_LE(common::TextToInt(port), HighestLinePort());
  EXPECT_EQ(Check(), "该外网端口可以使用");

  // A port another mapping on the same node uses is taken.
  // Only stored, never listened on: any port of the lines but the one picked.
  const std::uint16_t taken = port == "20000" ? 20001 : 20000;
  AddStoredMapping("other", "联通线路", taken);
  SetRemote(std::to_string(taken));
  EXPECT_EQ(Check(), "该外网端口已被占用，请更换端口");

  SetRemote(port);
  mapping::EditorFields f = editor().fields();
  f.local_port = "9";
  f.name = "picked";
  editor().SetFields(f);
  const SubmitOutcome outcome = parts_.list->SubmitMapping();
  ASSERT_EQ(outcome.kind, SubmitOutcome::Kind::kSent);
  ASSERT_TRUE(WaitFor([&] { return parts_.list->table().FirstRowNamed("picked") >= 0; }));
  const std::string nnid =
      parts_.list->table().NnidAt(parts_.list->table().FirstRowNamed("picked"));
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);
  EXPECT_EQ(parts_.list->table().Row(Row(nnid))->server, v.picked_line);
  EXPECT_FALSE(editor().open());
  EXPECT_EQ(editor().View().exit, mapping::EditorExit::kCardsFirstPage);
  EXPECT_TRUE(front_end_.Noticed("添加映射成功"));
  EXPECT_TRUE(front_end_.Noticed("该外网端口可以使用"));
}

TEST_F(EndToEndTest, EditingSendsNothingUnchangedAndRestartsOnlyForConnectionFields) {
  const std::string nnid = AddServerMapping("web", "TCP", "black_");
  StartAndLogin();
  ASSERT_TRUE(WaitFor([&] { return Running(nnid); })) << Info(nnid);
  const std::string link = State(mapping::kNatId, nnid);

  // No change: nothing is sent and the editor goes back.
  ASSERT_TRUE(parts_.list->OpenEditor(0));
  SubmitOutcome outcome = parts_.list->SubmitMapping();
  EXPECT_EQ(outcome.kind, SubmitOutcome::Kind::kUnchanged);
  EXPECT_TRUE(outcome.request.empty());
  EXPECT_EQ(parts_.list->editor().View().exit, mapping::EditorExit::kPrevious);

  // A new name: an amend without "restart"; the mapping keeps its node link.
  ASSERT_TRUE(parts_.list->OpenEditor(0));
  mapping::EditorFields f = parts_.list->editor().fields();
  f.name = "web2";
  parts_.list->editor().SetFields(f);
  outcome = parts_.list->SubmitMapping();
  ASSERT_EQ(outcome.kind, SubmitOutcome::Kind::kSent);
  common::JsonDoc request;
  ASSERT_TRUE(request.Parse(outcome.request));
  EXPECT_EQ(request.GetText("type"), "amend_nat");
  EXPECT_FALSE(request.Has("restart"));
  ASSERT_TRUE(WaitFor([&] { return parts_.list->table().Row(0)->nat_name == "web2"; }));
  EXPECT_TRUE(front_end_.Noticed("修改映射成功"));
  // The service saw one amend: the unchanged submit before it sent nothing.
  EXPECT_EQ(service_log_.Count({"changed mapping " + nnid}), 1);
  EXPECT_EQ(State(mapping::kNatId, nnid), link);
  EXPECT_TRUE(Running(nnid));

  // A new remote port: an amend with "restart"; the mapping comes back on it.
  ASSERT_TRUE(parts_.list->OpenEditor(0));
  f = parts_.list->editor().fields();
  f.remote_port = std::to_string(server::testing::FreePort());
  parts_.list->editor().SetFields(f);
  outcome = parts_.list->SubmitMapping();
  ASSERT_EQ(outcome.kind, SubmitOutcome::Kind::kSent);
  ASSERT_TRUE(request.Parse(outcome.request));
  EXPECT_EQ(request.GetText("restart"), "1");
  ASSERT_TRUE(WaitFor([&] {
    return Info(nnid) == "127.0.0.1:" + f.remote_port && State(mapping::kNatId, nnid) != link &&
           Running(nnid);
  })) << Info(nnid);
  EXPECT_EQ(service_log_.Count({"changed mapping " + nnid}), 2);
}

TEST_F(EndToEndTest, TemplatesLocalProbeAndThePortPickerWithTheKnownProcessTable) {
  const std::string name = OwnName();
  ASSERT_TRUE(
      service_->storage()->SetConstant("process_info", "sshd[SSH]" + name + "[端到端测试程序]"));
  StartAndLogin();
  ASSERT_TRUE(WaitFor([&] { return !parts_.list->process_info().empty(); }));
  ASSERT_TRUE(parts_.list->OpenEditor(-1));
  mapping::EditorPage& page = parts_.list->editor_page();

  // Templates: the service's defaults, TCP first; picking one fills the editor.
  const std::uint64_t seen = page.Templates().replies;
  ASSERT_TRUE(page.ShowTemplates());
  EXPECT_EQ(parts_.list->editor().View().page, EditorSubPage::kTemplates);
  ASSERT_TRUE(page.WaitForTemplates(seen, kWait));
  const mapping::TemplatePageView templates = page.Templates();
  ASSERT_FALSE(templates.rows.empty());
  EXPECT_EQ(templates.rows.front().protocol, app::Protocol::kTcp);
  EXPECT_EQ(templates.rows.back().protocol, app::Protocol::kHttp);
  EXPECT_EQ(templates.summary.rfind("模板数量：6 个，TCP：4 个", 0), 0u) << templates.summary;
  EXPECT_FALSE(page.PickTemplate(-1));
  const auto udp = std::find_if(templates.rows.begin(), templates.rows.end(),
                                [](const auto& t) { return t.protocol == app::Protocol::kUdp; });
  ASSERT_TRUE(page.PickTemplate(static_cast<int>(udp - templates.rows.begin())));
  mapping::EditorView e = parts_.list->editor().View();
  EXPECT_EQ(e.fields.protocol, app::Protocol::kUdp);
  EXPECT_EQ(e.fields.name.rfind(udp->name + "_", 0), 0u);
  EXPECT_EQ(e.fields.local_port, udp->local_port);
  EXPECT_EQ(e.page, EditorSubPage::kEditor);

  // The local probe: no probe for UDP, a malformed port, then a listening service.
  ASSERT_FALSE(page.ProbeLocalService());
  std::uint16_t tcp_port = 0;
  const net::test::RawSocket tcp = net::test::RawSocket::Bound(SOCK_STREAM, true, &tcp_port);
  std::uint16_t udp_port = 0;
  const net::test::RawSocket udp_socket = net::test::RawSocket::Bound(SOCK_DGRAM, false, &udp_port);
  page.SelectProtocol(app::Protocol::kTcp);
  mapping::EditorFields f = parts_.list->editor().fields();
  f.local_port = "65536";
  parts_.list->editor().SetFields(f);
  ASSERT_FALSE(page.ProbeLocalService());
  f.local_port = std::to_string(tcp_port);
  parts_.list->editor().SetFields(f);
  ASSERT_TRUE(page.ProbeLocalService());
  ASSERT_TRUE(WaitFor([&] {
    return parts_.list->editor().View().local_probe_caption == "检测内网状态" &&
           !front_end_.notices().empty() &&
           front_end_.notices().back().rfind("连接内网服务器正常，测试延迟 ", 0) == 0;
  }));
  EXPECT_EQ(front_end_.informed(),
            (std::vector<std::string>{"UDP 协议无连接，无法进行检测", "内网端口格式错误"}));

  // The picker: this process's sockets with its name and the table's explanation.
  for (const auto& [protocol, port] :
       {std::pair<std::string, std::uint16_t>{"TCP", tcp_port}, {"UDP", udp_port}}) {
    SCOPED_TRACE(protocol);
    page.SelectProtocol(*app::ParseProtocol(protocol));
    const std::uint64_t fills = page.Picker().fills;
    ASSERT_TRUE(page.ShowPicker());
    EXPECT_EQ(parts_.list->editor().View().page, EditorSubPage::kPicker);
    ASSERT_TRUE(page.WaitForPicker(fills, kWait));
    const mapping::PickerView picker = page.Picker();
    EXPECT_EQ(app::ProtocolText(picker.protocol), protocol);
    EXPECT_EQ(picker.known_programs.empty(), protocol == "UDP");
    const auto it = std::find_if(picker.rows.begin(), picker.rows.end(),
                                 [&](const auto& r) { return r.port == std::to_string(port); });
    ASSERT_NE(it, picker.rows.end());
    EXPECT_EQ(it->name, name);
    EXPECT_EQ(it->explanation, "端到端测试程序");
    EXPECT_EQ(picker.summary, "当前协议：" + protocol + "，本机正在监听端口的进程数量：" +
                                  std::to_string(picker.rows.size()) + " 个");
    ASSERT_TRUE(page.PickProgram(static_cast<int>(it - picker.rows.begin())));
    e = parts_.list->editor().View();
    EXPECT_EQ(e.fields.local_ip, "127.0.0.1");
    EXPECT_EQ(e.fields.local_port, std::to_string(port));
    EXPECT_EQ(e.page, EditorSubPage::kEditor);
  }
  EXPECT_FALSE(page.PickProgram(-1));
  EXPECT_TRUE(WaitFor([&] { return front_end_.Noticed("请选择一个进程信息"); }));
  EXPECT_TRUE(front_end_.Noticed("请选择一个预设模板"));
}

// Rows after a multi-line answer, split at tabs.
std::vector<std::vector<std::string>> Rows(Cli& cli, std::size_t count) {
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<std::string> line = cli.NextLine();
    if (!line) break;
    rows.push_back(SplitTabs(*line));
  }
  return rows;
}

TEST_F(EditorTest, CliMeasuresPicksChecksAddsAndReadsTheTools) {
  const std::string name = OwnName();
  ASSERT_TRUE(service_->storage()->SetConstant("process_info", name + "[端到端测试程序]"));
  const std::filesystem::path run_dir = dir_.path() / "cli";
  WriteProbeSettings(run_dir);
  Cli cli({"--run-dir", run_dir.string(), "--server", "127.0.0.1:" + std::to_string(ports_.control),
           "--control-key", server::DataPath(data_dir_, server::kControlPublicKeyFile),
           "--node-key", server::DataPath(data_dir_, server::kNodePublicKeyFile), "--probe",
           "127.0.0.1:1", "--yes"});
  ASSERT_TRUE(cli.LineStartingWith("panel normal"));
  EXPECT_EQ(cli.Ask("login alice secret1"), "ok sent");
  ASSERT_EQ(cli.LineStartingWith("page "), "page main");

  EXPECT_EQ(
      cli.Ask("lines TCP"),
      "ok 4 当前协议：TCP，在线节点：4 个，自己可用节点：3 个，无限流量节点：1 个，VIP 节点：1 个");
  const auto lines = Rows(cli, 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3][0], "海外线路");
  EXPECT_EQ(lines[3][1], "测试失败");
  EXPECT_EQ(lines[3][10], std::to_string(black_hole_.port()));
  EXPECT_EQ(lines[0][1], std::to_string(common::TextToInt(lines[0][1])) + " ms");
  EXPECT_EQ(cli.Ask("lines SCTP"), "error PROTOCOL is TCP, UDP or HTTP");

  const std::string pick = cli.Ask("autoline TCP");
  EXPECT_TRUE(pick.rfind("ok 电信线路 ", 0) == 0 || pick.rfind("ok 联通线路 ", 0) == 0) << pick;
  EXPECT_EQ(pick.substr(pick.size() - 3), " ms");

  const std::string random = cli.Ask("randomport TCP 电信线路");
  ASSERT_EQ(random.rfind("ok ", 0), 0u) << random;
  const std::string port = random.substr(3);
  EXPECT_GE(common::TextToInt(port), 10000);
  EXPECT_LE(common::TextToInt(port), HighestLinePort());
  EXPECT_EQ(cli.Ask("randomport TCP 不存在的线路"),
            "error 映射线路不存在，无法进行随机，你可以尝试刷新一下节点数据");
  EXPECT_EQ(cli.Ask("checkport new TCP 电信线路 " + port), "ok 该外网端口可以使用");
  // Only stored, never listened on: any port of the lines but the one picked.
  const std::uint16_t taken = port == "20000" ? 20001 : 20000;
  AddStoredMapping("other", "联通线路", taken);
  EXPECT_EQ(cli.Ask("checkport new TCP 电信线路 " + std::to_string(taken)),
            "ok 该外网端口已被占用，请更换端口");
  EXPECT_EQ(cli.Ask("checkport new TCP 电信线路 70000"),
            "ok 外网端口不在该线路的开放范围内（" + LinePorts() + "）");
  EXPECT_EQ(cli.Ask("checkport new TCP 不存在的线路 20000"), "error not sent (see the message)");
  EXPECT_TRUE(cli.Saw("inform 映射线路不存在，无法进行检测，你可以尝试刷新一下节点数据"));
  EXPECT_EQ(cli.Ask("checkport 5 TCP 电信线路 20000"), "error no row 5");

  // A mapping on the line picked for it, on a random port of that line.
  EXPECT_EQ(cli.Ask("add cliweb TCP 127.0.0.1 9 random auto"), "ok sent");
  std::vector<std::string> row;
  ASSERT_TRUE(cli.WaitRow([&](const auto& r) {
    row = r;
    return r.size() == 9 && r[7] == "已启动" && !r[8].empty();
  })) << cli.Transcript();
  EXPECT_TRUE(row[6] == "电信线路" || row[6] == "联通线路") << row[6];
  EXPECT_EQ(cli.Ask("checkport 0 TCP " + row[6] + " " + row[5]), "ok 该外网端口可以使用");
  EXPECT_EQ(cli.Ask("edit 0 name=cliweb2 line=auto"), "ok sent");
  ASSERT_TRUE(cli.WaitRow([](const auto& r) { return r[2] == "cliweb2"; }));

  EXPECT_EQ(cli.Ask("templates"), "ok 6 模板数量：6 个，TCP：4 个，UDP：1 个，HTTP：1 个");
  const auto templates = Rows(cli, 6);
  ASSERT_EQ(templates.size(), 6u);
  EXPECT_EQ(templates[0][1], "TCP");
  EXPECT_EQ(templates[5][1], "HTTP");

  std::uint16_t tcp_port = 0;
  const net::test::RawSocket tcp = net::test::RawSocket::Bound(SOCK_STREAM, true, &tcp_port);
  std::uint16_t udp_port = 0;
  const net::test::RawSocket udp = net::test::RawSocket::Bound(SOCK_DGRAM, false, &udp_port);
  const std::string probe = cli.Ask("localprobe 127.0.0.1 " + std::to_string(tcp_port));
  EXPECT_EQ(probe.rfind("ok ", 0), 0u) << probe;
  EXPECT_NE(probe.find(" 连接内网服务器正常，测试延迟 "), std::string::npos) << probe;
  EXPECT_EQ(cli.Ask("localprobe 127.0.0.1 0"), "error 内网端口格式错误");

  // The picker's rows: this test's own sockets, named and explained.
  for (const auto& [protocol, socket_port] :
       {std::pair<std::string, std::uint16_t>{"TCP", tcp_port}, {"UDP", udp_port}}) {
    const std::string head = cli.Ask("ports " + protocol);
    ASSERT_EQ(head.rfind("ok ", 0), 0u) << head;
    EXPECT_NE(head.find("当前协议：" + protocol), std::string::npos) << head;
    const auto rows = Rows(cli, static_cast<std::size_t>(common::TextToInt(head.substr(3))));
    EXPECT_NE(std::find(rows.begin(), rows.end(),
                        std::vector<std::string>{name, "127.0.0.1", std::to_string(socket_port),
                                                 "端到端测试程序"}),
              rows.end())
        << protocol;
  }

  // A white list given on standard input, up to a line holding only ".". The edit above
  // may have restarted the mapping: its lists are there once its node link is back.
  ASSERT_TRUE(WaitFor([&] { return cli.Ask("acl 0 white").rfind("ok ", 0) == 0; }))
      << cli.Transcript();
  cli.Send("acl 0 white set -");
  cli.Send("127.0.0.* 本机");
  cli.Send("127.0.0.* 本机");
  EXPECT_EQ(cli.Ask("."), "ok saved 有效 IP：1 条，关键词：1 个");
  EXPECT_EQ(cli.Ask("acl 0 white"), "ok 2 有效 IP：1 条，关键词：1 个");
  EXPECT_EQ(Rows(cli, 2), (std::vector<std::vector<std::string>>{{"127.0.0.*"}, {"本机"}}));
  EXPECT_EQ(cli.Ask("quit"), "ok");
  EXPECT_EQ(cli.Wait(), 0);
}

}  // namespace
}  // namespace portlyn::e2e
