// What a node's texts do to the client's log files: a mapping name too long for a
// file name, and a status text with line breaks of its own. Each test plays the node
// with the real framing and cipher; the control server is the real one.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "hostile/scripted_node.h"

namespace portlyn::hostile {
namespace {

std::vector<std::string> FileLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();  // the files end their lines in CR LF
    lines.push_back(line);
  }
  return lines;
}

int LinesWith(const std::filesystem::path& path, std::string_view text) {
  int n = 0;
  for (const std::string& line : FileLines(path)) n += line.find(text) != std::string::npos;
  return n;
}

class NodeLogTest : public HostileNodeTest {
 protected:
  std::filesystem::path FileOf(const std::string& name) {
    return client_->log().log_dir() /
           std::filesystem::u8path(app::LogFileName(name, std::time(nullptr)));
  }
};

// A mapping whose name is too long for a file name logs into a file with a cut name
// and a hash; no line waits for a file that can never be made, and the log of
// the mapping beside it goes on growing.
TEST_F(NodeLogTest, AMappingNameLongerThanAFileNameStillGetsItsLog) {
  EchoService echo;
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "映";  // 300 bytes
  const std::string long_id = AddServerMapping(long_name, "TCP", "black_", echo.port());
  const std::string other_id = AddServerMapping("beside", "TCP", "black_", echo.port());
  StartWith({});
  ASSERT_FALSE(HasFatalFailure());
  client_->log().SetRepeatInterval(std::chrono::milliseconds(0));
  const int threads_before = Threads();
  const int fds_before = OpenDescriptors();
  const ConnId long_link = RunMapping(long_id, "long-1", long_name, echo.port());
  const ConnId other_link = RunMapping(other_id, "beside-1", "beside", echo.port());
  ASSERT_NE(long_link, 0u);
  ASSERT_NE(other_link, 0u);

  constexpr int kLines = 20;
  for (int i = 0; i < kLines; ++i) {
    Announce(long_link, "long-1", "long-" + std::to_string(i), "WSjoin_TCP", "繁忙");
    Announce(other_link, "beside-1", "beside-" + std::to_string(i), "WSjoin_TCP", "繁忙");
  }
  const std::filesystem::path long_file = FileOf(long_name);
  EXPECT_LE(long_file.filename().string().size(), 255u);
  EXPECT_NE(long_file.filename().string().find('~'), std::string::npos);
  EXPECT_TRUE(WaitFor([&] {
    client_->log().Flush(std::chrono::seconds(1));
    return LinesWith(long_file, "[0] 繁忙，连接IP：203.0.113.9") == kLines &&
           LinesWith(FileOf("beside"), "[0] 繁忙，连接IP：203.0.113.9") == kLines;
  })) << LinesWith(long_file, "繁忙")
      << " and " << LinesWith(FileOf("beside"), "繁忙");
  EXPECT_EQ(client_->log().held_lines(), 0u);

  ExpectServed(long_link, "long-1", "long-visitor");
  ExpectServed(other_link, "beside-1", "beside-visitor");
  std::printf("long name: %d threads (%d before), %d fds (%d before), RSS %zu KB\n", Threads(),
              threads_before, OpenDescriptors(), fds_before, ResidentBytes() / 1024);
  EXPECT_LE(Threads(), threads_before + 4);
}

// A status text with CR and LF (and other control characters) is written out in
// its line: it cannot start a line of its own that looks like the client's.
TEST_F(NodeLogTest, AStatusWithLineBreaksCannotForgeALogLine) {
  EchoService echo;
  const std::string nnid = AddServerMapping("forged", "TCP", "black_", echo.port());
  StartWith({});
  ASSERT_FALSE(HasFatalFailure());
  client_->log().SetRepeatInterval(std::chrono::milliseconds(0));
  const ConnId link = RunMapping(nnid, "forged-1", "forged", echo.port());
  ASSERT_NE(link, 0u);
  const std::string forged = "2026-01-01 00:00:00   -   SYSTEM   -   [1] 已登录";
  // The control characters a JSON text can carry decoded: CR, LF, tab, backspace and
  // form feed.
  Announce(link, "forged-1", "forged-0", "WSjoin_TCP", "繁忙\r\n" + forged + "\t\b\f\n");
  Announce(link, "forged-1", "forged-1", "WSjoin_TCP", "繁忙");
  const std::filesystem::path file = FileOf("forged");
  ASSERT_TRUE(WaitFor([&] {
    client_->log().Flush(std::chrono::seconds(1));
    return LinesWith(file, "繁忙") == 2;
  })) << LinesWith(file, "繁忙");

  const std::vector<std::string> lines = FileLines(file);
  EXPECT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("2026-01-01 00:00:00", 0), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\b'), std::string::npos) << line;
  }
  EXPECT_EQ(LinesWith(file, "繁忙\\r\\n2026-01-01 00:00:00"), 1);
  EXPECT_EQ(LinesWith(file, "[1] 已登录\\t\\x08\\x0C\\n，连接IP：203.0.113.9"), 1);
  ExpectServed(link, "forged-1", "forged-visitor");
}

}  // namespace
}  // namespace portlyn::hostile
