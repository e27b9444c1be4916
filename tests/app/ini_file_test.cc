/*
 * Table-driven cases run IniText on strings in memory, then IniFile is run on real files in a
 * TempDir. The text cases cover lookup, editing in place and refusal; the file cases add what a
 * string cannot show: permission bits, symbolic links and several threads writing through one
 * object. Every file test makes its own directory, so the tests share no state and may run in any
 * order.
 */
#include "app/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "test_support.h"

namespace portlyn::app {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// expected tells a missing key (nullopt) from a key that is present with nothing after its = (an
// empty string).
struct GetCase {
  const char* name;
  std::string text;
  std::string section;
  std::string key;
  std::optional<std::string> expected;
};

TEST(IniTextTest, ReadsOneKey) {
  // A line splits at its first =, so k=x=y gives k the value x=y. Sections of the same name are
  // not merged: in [a] x=1 [a] k=2 the lookup of k ends with the first [a] and gives nullopt.
  const GetCase cases[] = {
      {"plain", "[a]\nk=v\n", "a", "k", "v"},
      {"blanks trimmed", "[ a ]\n  k  =  v w  \n", "a", "k", "v w"},
      {"crlf", "[a]\r\nk=v\r\n", "a", "k", "v"},
      {"no final break", "[a]\nk=v", "a", "k", "v"},
      {"empty value", "[a]\nk=\n", "a", "k", ""},
      {"value with =", "[a]\nk=x=y\n", "a", "k", "x=y"},
      {"ascii case ignored", "[Sec]\nKey=v\n", "sec", "KEY", "v"},
      {"chinese names", "[常用设置]\n暗黑模式 UI=真\n", "常用设置", "暗黑模式 UI", "真"},
      {"bom", "\xEF\xBB\xBF[a]\nk=v\n", "a", "k", "v"},
      {"first key wins", "[a]\nk=1\nk=2\n", "a", "k", "1"},
      {"first section wins", "[a]\nx=1\n[a]\nk=2\n", "a", "k", std::nullopt},
      {"other section", "[a]\nk=1\n[b]\nk=2\n", "b", "k", "2"},
      {"comment", "[a]\n;k=1\n#k=2\n", "a", "k", std::nullopt},
      {"key before any section", "k=1\n[a]\n", "a", "k", std::nullopt},
      {"missing section", "[a]\nk=1\n", "b", "k", std::nullopt},
      {"missing key", "[a]\nk=1\n", "a", "x", std::nullopt},
      {"empty text", "", "a", "k", std::nullopt},
      {"line without =", "[a]\nk\n", "a", "k", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IniText(c.text).Get(c.section, c.key), c.expected) << c.name;
  }
}

// expected is the whole text after the edit, so a byte changed anywhere else fails the case too.
struct SetCase {
  const char* name;
  std::string text;
  std::string section;
  std::string key;
  std::string value;
  std::string expected;
};

TEST(IniTextTest, WritesOneKeyAndKeepsEveryOtherLine) {
  // An added line takes the line ending the text already uses and goes above the blank lines that
  // close its section. A last line without a break stays so when replaced, but gets one when a
  // line is added after it. A name matched in another case is rewritten as the caller spelled it:
  // KEY=1 becomes key=2, while the header [A] stays.
  const SetCase cases[] = {
      {"new file", "", "a", "k", "v", "[a]\nk=v\n"},
      {"replace", "[a]\nk=old\nj=1\n", "a", "k", "new", "[a]\nk=new\nj=1\n"},
      {"replace keeps crlf", "[a]\r\nk=old\r\nj=1\r\n", "a", "k", "n", "[a]\r\nk=n\r\nj=1\r\n"},
      {"replace last line without break", "[a]\nk=old", "a", "k", "n", "[a]\nk=n"},
      {"add to section before blank lines", "[a]\nj=1\n\n[b]\nx=2\n", "a", "k", "v",
       "[a]\nj=1\nk=v\n\n[b]\nx=2\n"},
      {"add to empty section", "[a]\n[b]\n", "a", "k", "v", "[a]\nk=v\n[b]\n"},
      {"add after last line without break", "[a]\nj=1", "a", "k", "v", "[a]\nj=1\nk=v\n"},
      {"add section after text without break", "; note", "a", "k", "v", "; note\n[a]\nk=v\n"},
      // A file cut between CR and LF: the new line is not glued to the last one.
      {"add after last line ending in a lone cr", "[a]\r\nj=1\r", "a", "k", "v",
       "[a]\r\nj=1\r\nk=v\r\n"},
      {"add section after text ending in a lone cr", "[b]\r\nx=1\r", "a", "k", "v",
       "[b]\r\nx=1\r\n[a]\r\nk=v\r\n"},
      {"add section with crlf", "[b]\r\nx=1\r\n", "a", "k", "v", "[b]\r\nx=1\r\n[a]\r\nk=v\r\n"},
      {"comments and unknown keys stay", "; top\n[a]\n# c\nzz=9\nk=1\n", "a", "k", "2",
       "; top\n[a]\n# c\nzz=9\nk=2\n"},
      {"case of stored name", "[A]\nKEY=1\n", "a", "key", "2", "[A]\nkey=2\n"},
      {"bom first key", "\xEF\xBB\xBF[a]\nk=1\n", "a", "k", "2", "\xEF\xBB\xBF[a]\nk=2\n"},
      {"empty value", "[a]\nk=1\n", "a", "k", "", "[a]\nk=\n"},
      {"chinese", "", "登录信息", "账号", "QUJD", "[登录信息]\n账号=QUJD\n"},
  };
  for (const auto& c : cases) {
    IniText ini(c.text);
    ASSERT_TRUE(ini.Set(c.section, c.key, c.value)) << c.name;
    EXPECT_EQ(ini.text(), c.expected) << c.name;
    EXPECT_EQ(ini.Get(c.section, c.key), c.value) << c.name;
  }
}

TEST(IniTextTest, RefusesWhatWouldChangeOtherLines) {
  // Each of these would read back as something else: key k=x with value v would become k with
  // value x=v, ;k would be a comment, and " v" would lose its blank to trimming. The text and
  // expected fields are not used here.
  const SetCase cases[] = {
      {"value with line break", "", "a", "k", "v\n[b]", ""},
      {"value with carriage return", "", "a", "k", "v\rx", ""},
      {"key with =", "", "a", "k=x", "v", ""},
      {"key opening a section", "", "a", "[k", "v", ""},
      {"key as comment", "", "a", ";k", "v", ""},
      {"empty key", "", "a", "", "v", ""},
      {"section with ]", "", "a]b", "k", "v", ""},
      {"empty section", "", "", "k", "v", ""},
      {"value with outer blanks", "", "a", "k", " v", ""},
  };
  for (const auto& c : cases) {
    // The start text already holds k, so a refused value that was partly written would show as a
    // change to k=1.
    IniText ini("[a]\nk=1\n");
    EXPECT_FALSE(ini.Set(c.section, c.key, c.value)) << c.name;
    EXPECT_EQ(ini.text(), "[a]\nk=1\n") << c.name;
  }
}

TEST(IniFileTest, CreatesThePrivateFileAndKeepsAnExistingMode) {
  TempDir dir;
  IniFile fresh(dir.path() / "fresh.ini");
  // This has to come before the first Write: a file that does not exist reads like a missing key.
  EXPECT_EQ(fresh.Read("a", "k"), std::nullopt);
  ASSERT_TRUE(fresh.Write("a", "k", "v"));
  struct stat st;
  ASSERT_EQ(::stat(fresh.path().c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(fresh.path()), "[a]\nk=v\n");

  // The mode is set by hand to 0640, which differs from the 0600 of a new file, so the check below
  // proves that the mode was carried over.
  WriteFile(dir.path() / "shared.ini", "; hand-written\n[a]\nk=1\n");
  ::chmod((dir.path() / "shared.ini").c_str(), 0640);
  IniFile shared(dir.path() / "shared.ini");
  ASSERT_TRUE(shared.Write("b", "x", "2"));
  ASSERT_EQ(::stat(shared.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(shared.path()), "; hand-written\n[a]\nk=1\n[b]\nx=2\n");
  // No temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2);
}

TEST(IniFileTest, SameValueIsNotWrittenAgainAndLinksStay) {
  TempDir dir;
  IniFile file(dir.path() / "s.ini");
  ASSERT_TRUE(file.Write("a", "k", "v"));
  struct stat before, after;
  ::stat(file.path().c_str(), &before);
  // Writing the value already stored still counts as success.
  ASSERT_TRUE(file.Write("a", "k", "v"));
  ::stat(file.path().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a rewrite would replace the file

  std::filesystem::create_symlink(dir.path() / "s.ini", dir.path() / "link.ini");
  IniFile link(dir.path() / "link.ini");
  // The value must differ from the stored one, or the write would be skipped and the link never
  // put to the test.
  ASSERT_TRUE(link.Write("a", "k", "w"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.ini"));
  // Reading through the target's own path shows that the write followed the link.
  EXPECT_EQ(file.Read("a", "k"), "w");
}

TEST(IniFileTest, ConcurrentWritersLoseNoKey) {
  TempDir dir;
  IniFile file(dir.path() / "s.ini");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; file is
    // shared by reference, and the joins below keep it alive long enough.
    writers.emplace_back([&file, t] {
      for (int i = 0; i < 25; ++i) {
        // The four threads write 100 different keys, k0_0 to k3_24, into one section. Two writers
        // starting from the same text would lose a key, and a failed Write would also show up as a
        // missing key below.
        file.Write("s", "k" + std::to_string(t) + "_" + std::to_string(i), std::to_string(i));
      }
    });
  }
  for (auto& w : writers) w.join();
  IniText ini = file.Load();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(ini.Get("s", "k" + std::to_string(t) + "_" + std::to_string(i)), std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace portlyn::app
