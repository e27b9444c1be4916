// portlyn-cli's relay commands on a running client: the connection table of TCP and
// UDP mappings, disconnecting one visitor and all of them, the card's statistics,
// and what a disconnected UDP visitor leaves behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "relay_e2e/relay_world.h"

namespace portlyn::relay_e2e {
namespace {

// The rows of a multi-line answer, each split at its tabs; nullopt unless the
// first line is "ok N" with N rows after it.
std::optional<std::vector<std::vector<std::string>>> Rows(const std::string& answer) {
  std::istringstream in(answer);
  std::string head;
  std::getline(in, head);
  std::smatch m;
  if (!std::regex_match(head, m, std::regex(R"(ok (\d+))"))) return std::nullopt;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    rows.push_back(std::move(fields));
  }
  if (rows.size() != std::stoul(m[1])) return std::nullopt;
  return rows;
}

// The members of a "stats" answer.
std::optional<common::JsonDoc> Stats(const std::string& answer) {
  common::JsonDoc doc;
  if (answer.rfind("ok ", 0) != 0 || !doc.Parse(answer.substr(3))) return std::nullopt;
  return doc;
}

// Open sockets of the process (the log writer keeps its files open: they do not count).
int OpenSocketCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("socket:")) {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

class RelayCommandsTest : public RelayWorld {};

TEST_F(RelayCommandsTest, VisitorsKickKickallAndStats) {
  LocalTcpService local;
  MappingParams params;
  params.local_port = local.port();
  RunningMapping m = Start(params);
  ASSERT_TRUE(m.ok());
  const std::string row = std::to_string(m.row);

  StreamVisitor visitors[2];
  for (auto& v : visitors) {
    ASSERT_TRUE(v.Connect(m.public_port));
    ASSERT_TRUE(v.Send(std::string(1000, 'q')));
    ASSERT_EQ(v.Read(1000).size(), 1000u);
  }
  // Both visitors with their traffic (the counters follow the sends).
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(WaitUntil([&] {
    auto got = Rows(Command("visitors " + row));
    if (!got || got->size() != 2) return false;
    rows = *got;
    for (const auto& r : rows) {
      if (r.size() != 6 || r[4] != "1000 B" || r[5] != "1000 B") return false;
    }
    return true;
  })) << Command("visitors " + row);
  for (const auto& r : rows) {
    EXPECT_TRUE(std::regex_match(r[0], std::regex(R"(\d+)"))) << r[0];
    EXPECT_EQ(r[1], "127.0.0.1");
    EXPECT_FALSE(r[2].empty());
    EXPECT_TRUE(std::regex_match(r[3], std::regex(R"(\d\d:\d\d:\d\d:\d\d)"))) << r[3];
  }

  auto stats = Stats(Command("stats " + row));
  ASSERT_TRUE(stats) << Command("stats " + row);
  // One line a person reads as it stands: no escaped slashes.
  EXPECT_NE(Command("stats " + row).find("\"connections\":\"2 / 2000\""), std::string::npos);
  EXPECT_EQ(stats->GetText("online"), "2");
  EXPECT_EQ(stats->GetText("connections"), "2 / 2000");
  EXPECT_EQ(stats->GetText("traffic_bytes"), "4000");
  EXPECT_EQ(stats->GetText("traffic"), "3.91 KB");
  EXPECT_EQ(stats->GetText("requests"), "2 次");
  EXPECT_EQ(stats->GetText("turned_away"), "0 次");
  EXPECT_EQ(stats->GetText("compression"), "未启用");
  EXPECT_EQ(stats->GetText("encryption"), "未启用");
  EXPECT_TRUE(
      std::regex_match(stats->GetText("running_time"), std::regex(R"(\d\d:\d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(stats->GetText("speed"), std::regex(R"([\d.]+ (B|KB|MB)/s)")))
      << stats->GetText("speed");

  // One visitor goes; the other stays.
  const std::string kicked = rows[0][0];
  EXPECT_EQ(Command("kick " + row + " " + kicked), "ok");
  EXPECT_TRUE(Informed("连接信息：127.0.0.1，断开连接成功！"));
  ASSERT_TRUE(WaitUntil([&] {
    auto got = Rows(Command("visitors " + row));
    return got && got->size() == 1 && (*got)[0][0] == rows[1][0];
  }));
  EXPECT_FALSE(WaitLogLine(m, "[" + kicked + "] 远程客户已退出").empty());
  int closed = 0;
  for (auto& v : visitors) closed += v.WaitClosed(std::chrono::milliseconds(200)) ? 1 : 0;
  EXPECT_EQ(closed, 1);

  EXPECT_EQ(Command("kickall " + row), "ok");
  EXPECT_TRUE(Informed("发送断开所有连接指令成功！"));
  EXPECT_TRUE(WaitUntil([&] { return Command("visitors " + row) == "ok 0"; }));
  for (auto& v : visitors) EXPECT_TRUE(v.WaitClosed());
  // The mapping still takes new visitors.
  StreamVisitor late;
  ASSERT_TRUE(late.Connect(m.public_port));
  ASSERT_TRUE(late.Send("again"));
  EXPECT_EQ(late.Read(5), "again");
}

TEST_F(RelayCommandsTest, RefusedArguments) {
  LocalTcpService local;
  MappingParams params;
  params.local_port = local.port();
  RunningMapping m = Start(params);
  ASSERT_TRUE(m.ok());
  const std::string row = std::to_string(m.row);
  const struct {
    std::string line, answer;
  } cases[] = {
      {"visitors 7", "error no row 7"},
      {"visitors x", "error no row x"},
      {"stats -1", "error no row -1"},
      {"kickall 7", "error no row 7"},
      {"kick " + row + " 123456", "error no visitor 123456"},
      {"kick " + row + " abc", "error no visitor abc"},
      {"visitors", "error usage: visitors ROW"},
      {"kick " + row, "error usage: kick ROW ID"},
  };
  for (const auto& c : cases) EXPECT_EQ(Command(c.line), c.answer) << c.line;

  EXPECT_EQ(Command("stop " + row), "ok");
  ASSERT_TRUE(WaitUntil([&] { return !engine().HasInstance(m.token); }));
  for (const char* command : {"visitors ", "stats ", "kickall "}) {
    EXPECT_EQ(Command(std::string(command) + row), "error row " + row + " is not running")
        << command;
  }
}

// A UDP visitor is listed like a TCP one; disconnected, it writes its exit line and
// its UDP client goes (no socket of it stays open).
TEST_F(RelayCommandsTest, UdpVisitorListedAndReleased) {
  LocalUdpService local;
  MappingParams params;
  params.protocol = "UDP";
  params.local_port = local.port();
  RunningMapping m = Start(params);
  ASSERT_TRUE(m.ok());
  const std::string row = std::to_string(m.row);
  const int baseline = OpenSocketCount();
  {
    UdpVisitor visitor(m.public_port);
    ASSERT_TRUE(visitor.Send("ping"));
    ASSERT_EQ(visitor.Receive(), "ping");
  }
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(WaitUntil([&] {
    auto got = Rows(Command("visitors " + row));
    if (!got || got->size() != 1 || (*got)[0].size() != 6 || (*got)[0][5] != "4 B") return false;
    rows = *got;
    return true;
  })) << Command("visitors " + row);
  EXPECT_EQ(rows[0][1], "127.0.0.1");
  EXPECT_EQ(rows[0][4], "4 B");
  EXPECT_GT(OpenSocketCount(), baseline);  // the visitor link and its UDP client

  EXPECT_EQ(Command("kick " + row + " " + rows[0][0]), "ok");
  const std::string exit = WaitLogLine(m, "[" + rows[0][0] + "] 远程客户已退出");
  EXPECT_NE(exit.find("   -   UDP   -   "), std::string::npos) << exit;
  EXPECT_NE(exit.find("接收流量：4 B，发送流量：4 B"), std::string::npos) << exit;
  EXPECT_TRUE(WaitUntil([&] { return OpenSocketCount() <= baseline; }))
      << OpenSocketCount() << " open, " << baseline << " before the visitor";
  EXPECT_EQ(Command("visitors " + row), "ok 0");
}

}  // namespace
}  // namespace portlyn::relay_e2e
