/*
 * Runs IsMappingName over accepted and refused names, including malformed UTF-8.
 */
#include "common/mapping_name.h"

#include <gtest/gtest.h>

namespace portlyn::common {
namespace {

TEST(MappingNameTest, TwoToThirtyTwoChineseLettersDigitsOrUnderscores) {
  // Length counts characters, not bytes: 32 Chinese characters take 96 bytes of UTF-8 and pass,
  // while one more fails.
  const std::pair<const char*, bool> cases[] = {
      {"web", true},
      {"我的_Web2", true},
      {"ab", true},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二", true},     // 32
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三", false},  // 33
      {"a", false},
      {"", false},
      {"my web", false},
      {"web-1", false},
      {"名字！", false},    // a full-width mark is no Chinese character
      {"\xE4\xB8", false},  // cut short
      {"😀😀", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(IsMappingName(name), ok) << name;
}

}  // namespace
}  // namespace portlyn::common
