#include "app/log_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <regex>

#include "app/client.h"
#include "common/text_codec.h"
#include "test_support.h"

namespace portlyn::app {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TestClient;
using testing::WaitFor;

std::vector<std::string> FileLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::string text = ReadFile(path);
  std::size_t pos = 0, end;
  while ((end = text.find("\r\n", pos)) != std::string::npos) {
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

std::string TextOf(const std::string& line) {
  std::size_t at = line.rfind("   -   ");
  return line.substr(at + 7);
}

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = std::make_unique<TestClient>(dir_.path());
    // Rows 0..11 of a mapping table named m0..m11.
    t_->client->log().SetRowLookup([](std::string_view source) {
      for (int i = 0; i < 12; ++i) {
        if (source == "m" + std::to_string(i)) return i;
      }
      return -1;
    });
    ASSERT_EQ(t_->client->Start(), Client::StartResult::kRunning);
  }
  LogWriter& log() { return t_->client->log(); }
  std::filesystem::path FileOf(std::string_view source) {
    return dir_.path() / "run" / "logs" / LogFileName(source, std::time(nullptr));
  }
  LogBox Box(int number) {
    return t_->client->model().Read([&](const Views& v) { return v.logs.boxes[number - 1]; });
  }
  // Waits for a line ending in text in the source's file.
  bool WaitForLine(std::string_view source, const std::string& text) {
    return WaitFor([&] {
      for (const auto& line : FileLines(FileOf(source))) {
        if (TextOf(line) == text) return true;
      }
      return false;
    });
  }

  TempDir dir_;
  std::unique_ptr<TestClient> t_;
};

TEST_F(LogWriterTest, LinesReachTheirFilesInQueueOrder) {
  constexpr int kLines = 200;
  for (int i = 0; i < kLines; ++i) {
    if (i % 3 == 0) {
      log().WriteStatusLine(7, "line " + std::to_string(i));
    } else {
      ASSERT_TRUE(log().WriteLogLine("TCP", "m1", "line " + std::to_string(i)));
    }
  }
  ASSERT_TRUE(WaitForLine("m1", "line 199"));
  ASSERT_TRUE(WaitForLine(kClientLogSource, "[7] line 198"));

  std::vector<std::string> client_lines = FileLines(FileOf(kClientLogSource));
  std::vector<std::string> mapping_lines = FileLines(FileOf("m1"));
  ASSERT_EQ(client_lines.size(), static_cast<std::size_t>((kLines + 2) / 3));
  ASSERT_EQ(mapping_lines.size(), static_cast<std::size_t>(kLines - (kLines + 2) / 3));
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d   -   (SYSTEM|TCP)   -   .+)");
  int c = 0, m = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string& line = i % 3 == 0 ? client_lines[c++] : mapping_lines[m++];
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_EQ(TextOf(line), (i % 3 == 0 ? "[7] line " : "line ") + std::to_string(i));
  }
  EXPECT_NE(client_lines[0].find("   -   SYSTEM   -   [7] line 0"), std::string::npos);
  // The file name carries the source and the day.
  EXPECT_TRUE(std::regex_match(FileOf("m1").filename().string(),
                               std::regex(R"(【m1】\d{4}-\d\d-\d\d\.log)")));
}

TEST_F(LogWriterTest, FilesAreForTheUserAlone) {
  // Whatever the umask lets through, a log file (visitors' addresses) is 0600.
  const mode_t old_umask = ::umask(0);
  ASSERT_TRUE(log().WriteLogLine("TCP", "m2", "visitor 203.0.113.7"));
  log().WriteStatusLine(4, "client line");
  const bool written =
      WaitForLine("m2", "visitor 203.0.113.7") && WaitForLine(kClientLogSource, "[4] client line");
  ::umask(old_umask);
  ASSERT_TRUE(written);
  for (const std::filesystem::path& file : {FileOf("m2"), FileOf(kClientLogSource)}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(LogWriterTest, SwitchOffDropsStatusLinesButNotDebugLines) {
  log().SetPersist(false);
  EXPECT_TRUE(log().WriteLogLine("SYSTEM", kClientLogSource, "[1] 连接成功"));
  log().WriteStatusLine(1, "停止服务");
  const std::string debug = BuildLogLine(std::time(nullptr), "DEBUG", "映射已关闭");
  log().QueueLogLine(debug, "m2");
  log().QueueLogLine(debug, kClientLogSource);  // queued after the status lines
  // The box is written after the file, and the last line queued after the others.
  ASSERT_TRUE(WaitFor([&] { return !Box(10).text.empty(); }));
  EXPECT_EQ(Box(10).text, debug + "\r\n");
  EXPECT_EQ(Box(3).text, debug + "\r\n");
  EXPECT_EQ(FileLines(FileOf(kClientLogSource)), std::vector<std::string>{debug});
  EXPECT_EQ(FileLines(FileOf("m2")), std::vector<std::string>{debug});
}

TEST_F(LogWriterTest, EmptyPartsDropTheLine) {
  EXPECT_FALSE(log().WriteLogLine("", "m1", "x"));
  EXPECT_FALSE(log().WriteLogLine("TCP", "", "x"));
  EXPECT_FALSE(log().WriteLogLine("TCP", "m1", ""));
  log().QueueLogLine("no source", "");
  log().WriteLogLine("TCP", "m1", "after");
  ASSERT_TRUE(WaitForLine("m1", "after"));
  EXPECT_EQ(FileLines(FileOf("m1")).size(), 1u);
}

TEST_F(LogWriterTest, RowsPickTheirBoxesAndTheTenthSharesBoxTen) {
  const std::pair<const char*, int> cases[] = {
      {"m0", 1}, {"m8", 9}, {"m9", 10}, {"m11", 10}, {"Portlyn_Client", 10}, {"unknown", 10},
  };
  for (const auto& [source, box] : cases) {
    const std::string text = std::string("to ") + source;
    ASSERT_TRUE(log().WriteLogLine("UDP", source, text));
    EXPECT_TRUE(WaitFor([&, box = box] {
      return Box(box).text.find(text + "\r\n") != std::string::npos;
    })) << source;
  }
  EXPECT_TRUE(Box(2).text.empty());
}

TEST_F(LogWriterTest, ABoxOverTheLimitIsEmptiedFirst) {
  // Chinese text counts two bytes a character, as the limit is measured in GBK.
  const std::string wide(3 * 1000, 'x');
  std::string chinese;
  for (int i = 0; i < 1000; ++i) chinese += "中";  // 3000 UTF-8 bytes, 2000 GBK bytes
  ASSERT_EQ(common::GbkLength(chinese), 2000u);

  for (int i = 0; i < 14; ++i) log().AppendToLogBox(4, chinese, false);
  LogBox box = Box(5);
  EXPECT_EQ(box.gbk_bytes, 14u * 2002u);  // 28028: under the limit though 42028 UTF-8 bytes
  EXPECT_EQ(box.text.size(), 14u * 3002u);
  const std::uint64_t generation = box.generation;

  log().AppendToLogBox(4, chinese, false);  // 30030 bytes: over, but only checked before a line
  EXPECT_EQ(Box(5).gbk_bytes, 15u * 2002u);
  log().AppendToLogBox(4, "newest", false);
  box = Box(5);
  EXPECT_EQ(box.text, "newest\r\n");
  EXPECT_EQ(box.gbk_bytes, 8u);
  EXPECT_GT(box.generation, generation);

  log().AppendToLogBox(-1, "a", false);
  log().AppendToLogBox(42, "b", false);
  log().AppendToLogBox(9, "c", true);  // the replace form
  EXPECT_EQ(Box(10).text, "c\r\n");
  log().AppendToLogBox(0, "芜湖，看见这条消息，说明你的映射启动成功啦！", true);
  EXPECT_EQ(Box(1).text, "芜湖，看见这条消息，说明你的映射启动成功啦！\r\n");
  EXPECT_FALSE(std::filesystem::exists(FileOf("m0")));  // boxes only
}

TEST_F(LogWriterTest, DeletedLogsFolderIsCreatedAgain) {
  log().WriteLogLine("TCP", "m1", "first");
  ASSERT_TRUE(WaitForLine("m1", "first"));
  std::filesystem::remove_all(dir_.path() / "run" / "logs");
  log().WriteLogLine("TCP", "m1", "second");
  ASSERT_TRUE(WaitForLine("m1", "second"));
  EXPECT_EQ(FileLines(FileOf("m1")).size(), 1u);
}

// A disk that takes nothing (here: the file is the system's always-full device)
// loses no line: the lines wait, in order, and go out once the disk takes them;
// past the memory bound the oldest are given up and a line counts them.
TEST_F(LogWriterTest, LinesWaitForAFullDiskInOrderAndLossIsCounted) {
  std::filesystem::create_directories(dir_.path() / "run" / "logs");
  std::filesystem::create_symlink("/dev/full", FileOf("m2"));
  for (const char* text : {"a", "b"}) log().WriteLogLine("TCP", "m2", text);
  ASSERT_TRUE(log().Flush(std::chrono::seconds(20)));
  EXPECT_EQ(log().held_lines(), 2u);
  std::filesystem::remove(FileOf("m2"));
  log().WriteLogLine("TCP", "m2", "c");
  ASSERT_TRUE(WaitForLine("m2", "c"));
  std::vector<std::string> texts;
  for (const auto& line : FileLines(FileOf("m2"))) texts.push_back(TextOf(line));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(log().held_lines(), 0u);

  // Beyond the bound: 6 MB of lines while the disk is full.
  std::filesystem::remove(FileOf("m2"));
  std::filesystem::create_symlink("/dev/full", FileOf("m2"));
  const std::string filler(1000, 'x');
  constexpr int kLines = 6000;
  for (int i = 0; i < kLines; ++i) log().WriteLogLine("TCP", "m2", std::to_string(i) + filler);
  ASSERT_TRUE(log().Flush(std::chrono::seconds(20)));
  const std::uint64_t lost = log().lost_lines();
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(log().held_lines() + lost, static_cast<std::size_t>(kLines));
  std::filesystem::remove(FileOf("m2"));
  log().WriteLogLine("TCP", "m2", "after");
  ASSERT_TRUE(WaitForLine("m2", "after"));
  const std::vector<std::string> lines = FileLines(FileOf("m2"));
  ASSERT_EQ(lines.size(), kLines - lost + 2);
  EXPECT_EQ(TextOf(lines[0]), "磁盘无法写入期间有 " + std::to_string(lost) + " 行日志未能保存");
  // The newest lines are the ones kept.
  EXPECT_EQ(TextOf(lines[1]), std::to_string(lost) + filler);
  EXPECT_EQ(TextOf(lines[lines.size() - 2]), std::to_string(kLines - 1) + filler);
}

// A line repeated within the interval is written once and followed by one line that
// counts the repeats, when a different line comes or once the interval ends.
TEST_F(LogWriterTest, RepeatedLinesAreSummarisedPerInterval) {
  log().SetRepeatInterval(std::chrono::seconds(3600));
  for (int i = 0; i < 500; ++i) log().WriteLogLine("TCP", "m3", "same");
  log().WriteLogLine("TCP", "m3", "other");
  ASSERT_TRUE(WaitForLine("m3", "other"));
  std::vector<std::string> texts;
  for (const auto& line : FileLines(FileOf("m3"))) texts.push_back(TextOf(line));
  EXPECT_EQ(texts, (std::vector<std::string>{"same", "上一行又重复了 499 次", "other"}));
  EXPECT_NE(Box(4).text.find("上一行又重复了 499 次"), std::string::npos);

  // With nothing after the repeats, the interval's end brings the summary.
  log().SetRepeatInterval(std::chrono::milliseconds(200));
  for (int i = 0; i < 50; ++i) log().WriteLogLine("TCP", "m4", "again");
  ASSERT_TRUE(WaitForLine("m4", "上一行又重复了 49 次"));
  EXPECT_EQ(FileLines(FileOf("m4")).size(), 2u);
}

// Past the folder's budget the files of earlier days go first, oldest first; when
// today's files alone fill it, the file being written ends with a note.
TEST_F(LogWriterTest, TheLogsFolderKeepsWithinItsBudget) {
  const std::filesystem::path logs = dir_.path() / "run" / "logs";
  std::filesystem::create_directories(logs);
  const std::string mb(1u << 20, 'o');
  for (const char* day : {"2020-01-02", "2020-01-01", "2021-05-05"}) {
    testing::WriteFile(logs / ("【m5】" + std::string(day) + ".log"), mb);
  }
  testing::WriteFile(logs / "updater.log", "kept");
  log().SetDirectoryBudget(4u << 20);
  const std::string line(1000, 'x');
  log().WriteLogLine("TCP", "m5", line);  // within: nothing removed
  ASSERT_TRUE(WaitForLine("m5", line));
  EXPECT_TRUE(std::filesystem::exists(logs / "【m5】2020-01-01.log"));
  for (int i = 0; i < 5000; ++i) log().WriteLogLine("TCP", "m5", std::to_string(i) + line);
  ASSERT_TRUE(log().Flush(std::chrono::seconds(20)));
  EXPECT_FALSE(std::filesystem::exists(logs / "【m5】2020-01-01.log"));
  EXPECT_FALSE(std::filesystem::exists(logs / "【m5】2020-01-02.log"));
  EXPECT_FALSE(std::filesystem::exists(logs / "【m5】2021-05-05.log"));
  EXPECT_TRUE(std::filesystem::exists(logs / "updater.log"));
  std::uintmax_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(logs)) total += e.file_size();
  EXPECT_LE(total, (4u << 20) + 4096);
  const std::vector<std::string> lines = FileLines(FileOf("m5"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(TextOf(lines.back()),
            "日志目录已达上限（4 MB），本文件今天不再记录，较早日期的日志已删除");
  EXPECT_EQ(log().capped_lines() + lines.size() - 1, 5001u);
}

TEST_F(LogWriterTest, SourceNamesStayInTheLogsFolder) {
  log().WriteLogLine("TCP", "../../escape", "contained");
  ASSERT_TRUE(WaitForLine("../../escape", "contained"));
  EXPECT_EQ(FileOf("../../escape").parent_path(), dir_.path() / "run" / "logs");
  EXPECT_NE(FileOf("../../escape").filename().string().find("【.._.._escape】"), std::string::npos);
}

// A source name too long for a file name gets a cut name with a hash, so its lines
// are kept; two long names alike in their first bytes keep files of their own; the
// other files go on growing meanwhile.
TEST_F(LogWriterTest, LongSourceNamesGetBoundedFileNames) {
  const std::string base(300, 'a');
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "映";
    return s;
  }();
  for (const std::string& source : {base + "1", base + "2", cjk}) {
    SCOPED_TRACE(source.size());
    const std::string name = LogFileName(source, std::time(nullptr));
    EXPECT_LE(name.size(), 255u);
    EXPECT_NE(name.find("~"), std::string::npos);
    ASSERT_TRUE(log().WriteLogLine("TCP", source, "kept " + std::to_string(source.size())));
  }
  // Cut between characters: the name is the leading whole characters.
  const std::string cut = LogFileName(cjk, 0);
  EXPECT_EQ((cut.find("~") - std::string("【").size()) % 3, 0u) << cut;
  EXPECT_NE(LogFileName(base + "1", 0), LogFileName(base + "2", 0));
  ASSERT_TRUE(log().WriteLogLine("TCP", "m1", "after"));
  ASSERT_TRUE(WaitForLine(base + "1", "kept 301"));
  ASSERT_TRUE(WaitForLine(base + "2", "kept 301"));
  ASSERT_TRUE(WaitForLine(cjk, "kept 300"));
  ASSERT_TRUE(WaitForLine("m1", "after"));
  EXPECT_EQ(log().held_lines(), 0u);
}

// A line whose file can never be made goes to the client's own log with a note, and
// nothing waits behind it.
TEST_F(LogWriterTest, ALineWhoseFileCannotBeMadeGoesToTheClientsLog) {
  std::filesystem::create_directories(FileOf("blocked"));  // a folder where the file would be
  ASSERT_TRUE(log().WriteLogLine("TCP", "blocked", "lost here"));
  ASSERT_TRUE(log().WriteLogLine("TCP", "m2", "next"));
  ASSERT_TRUE(WaitForLine("m2", "next"));
  ASSERT_TRUE(log().Flush(std::chrono::seconds(20)));
  bool found = false;
  for (const auto& line : FileLines(FileOf(kClientLogSource))) {
    if (line.find("lost here（日志文件 " + LogFileName("blocked", std::time(nullptr)) +
                  " 无法创建") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(log().held_lines(), 0u);
}

// Control characters of outside text are written out: a status with CR and LF
// cannot forge a line of its own.
TEST_F(LogWriterTest, ControlCharactersAreWrittenOut) {
  ASSERT_TRUE(log().WriteLogLine(
      "TCP", "m3", "[0] busy\r\n2026-01-01 00:00:00   -   SYSTEM   -   [1] forged\t\x01"));
  ASSERT_TRUE(WaitForLine("m3", "[1] forged\\t\\x01"));
  ASSERT_EQ(FileLines(FileOf("m3")).size(), 1u);
  EXPECT_NE(FileLines(FileOf("m3"))[0].find("[0] busy\\r\\n2026-01-01"), std::string::npos);
  EXPECT_EQ(EscapeControls("a\x7f\x1b"), "a\\x7F\\x1B");
}

TEST_F(LogWriterTest, OpenLogTellsOrOpens) {
  EXPECT_EQ(log().OpenLog("m3"), LogWriter::OpenLogResult::kNoFileToday);
  log().WriteLogLine("TCP", "m3", "visitor");
  ASSERT_TRUE(WaitForLine("m3", "visitor"));
  EXPECT_EQ(log().OpenLog("m3"), LogWriter::OpenLogResult::kOpened);
  log().SetPersist(false);
  EXPECT_EQ(log().OpenLog("m3"), LogWriter::OpenLogResult::kLoggingOff);

  const std::string today = LogFileName("m3", std::time(nullptr));
  EXPECT_EQ(
      t_->front_end.informed(),
      (std::vector<std::string>{"今天的日志文件" + today + " 还没有哦，可能还没有客户连接服务器！",
                                "保存连接日志功能未启用，当前没有日志文件"}));
  EXPECT_EQ(t_->front_end.opened(), std::vector<std::string>{FileOf("m3").string()});
}

TEST(LogTimeTest, FormatDateTimeAndEpochText) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(FormatDateTime(now, "yyyy-MM-dd ", "hh:mm:ss"), expected);
  std::strftime(expected, sizeof expected, "%Y-%m-%d", &tm);
  EXPECT_EQ(FormatDateTime(now, "yyyy-MM-dd", "hh"), expected);  // a short pattern is left out
  std::strftime(expected, sizeof expected, "%H:%M:%S", &tm);
  EXPECT_EQ(FormatDateTime(now, "", "HH:mm:ss"), expected);

  // The clock EpochText reads: time() may run a tick behind it near a second's edge.
  const auto wall = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = wall();
  const std::string seconds = EpochText(true);
  const std::string millis = EpochText(false);
  const auto after = wall();
  ASSERT_EQ(seconds.size(), 10u);
  ASSERT_EQ(millis.size(), 13u);
  EXPECT_GE(std::stoll(seconds), before);
  EXPECT_LE(std::stoll(seconds), after);
  EXPECT_GE(std::stoll(millis.substr(0, 10)), before);
}

}  // namespace
}  // namespace portlyn::app
