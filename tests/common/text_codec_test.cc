/*
 * Converts text between UTF-8 and GBK in both directions and checks that GbkLength predicts the
 * converted size. What can't be converted becomes a question mark rather than an error, so a round
 * trip is exact only for text that GBK can hold.
 */
#include "common/text_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace portlyn::common {
namespace {

TEST(TextCodecTest, RoundTrips) {
  struct Case {
    const char* utf8;
    const char* gbk;
  } cases[] = {
      {"", ""},
      {"plain ascii {\"type\":\"auth\"}", "plain ascii {\"type\":\"auth\"}"},
      {"中文", "\xD6\xD0\xCE\xC4"},
      {"端口映射", "\xB6\xCB\xBF\xDA\xD3\xB3\xC9\xE4"},
      {"待启动 ok", "\xB4\xFD\xC6\xF4\xB6\xAF ok"},
      {"€", "\x80"},  // code page 936's single-byte euro sign
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk) << c.utf8;
    EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8) << c.utf8;
    EXPECT_EQ(GbkLength(c.utf8), std::string(c.gbk).size()) << c.utf8;
  }
}

// One question mark stands for a whole bad sequence: the two bytes E4 B8 give one, and the valid
// "z" after them survives.
TEST(TextCodecTest, UnrepresentableAndMalformedBecomeQuestionMarks) {
  struct Case {
    std::string utf8;
    std::string gbk;
  } cases[] = {
      {"a😀b", "a?b"},  // emoji: outside GBK
      {"😀😀", "??"},
      {"x\xFFy", "x?y"},            // not UTF-8 at all
      {"\xE4\xB8", "?"},            // cut-off character at the end
      {"\xE4\xB8z", "?z"},          // cut-off character in the middle
      {"ok\xED\xA0\x80!", "ok?!"},  // an encoded surrogate
      {"中\xF0\x9F\x98\x80文", "\xD6\xD0?\xCE\xC4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk) << c.utf8;
    EXPECT_EQ(GbkLength(c.utf8), c.gbk.size()) << c.utf8;
  }
  // The literal is split because "\xFFb" would be read as a single, too large hex escape.
  EXPECT_EQ(GbkToUtf8("a\xFF"
                      "b"),
            "a?b");
  EXPECT_EQ(GbkToUtf8("\xD6\xD0\xD6"), "中?");  // lead byte without its partner
}

// Conversion state shared between threads would mix up their texts; the thread number in each
// string helps to show that.
TEST(TextCodecTest, ThreadsConvertIndependently) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong, t] {
      std::string text = "线程" + std::to_string(t) + "😀映射";
      std::string expected = GbkToUtf8(Utf8ToGbk("线程")) + std::to_string(t) + "?映射";
      for (int i = 0; i < 2000; ++i) {
        if (GbkToUtf8(Utf8ToGbk(text)) != expected) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TextCodecTest, LongTextGrowsTheOutput) {
  std::string utf8;
  for (int i = 0; i < 5000; ++i) utf8 += "映射😀a";
  std::string gbk = Utf8ToGbk(utf8);
  // Each repeat is 2 + 2 + 1 + 1 bytes in GBK, with the emoji as one question mark.
  EXPECT_EQ(gbk.size(), 5000u * 6);
  std::string back = GbkToUtf8(gbk);
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "映射?a";
  EXPECT_EQ(back, expected);
}

}  // namespace
}  // namespace portlyn::common
