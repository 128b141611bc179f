#include "text/ascii.hpp"

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

TEST(Ascii, EqualFoldFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"RTSP", "rtsp", true},   {"Minutes", "minutes", true}, {"", "", true},
      {"sub", "subs", false},   {"[", "{", false},            {"\xc3\x84", "\xc3\xa4", false},
      {"@", "`", false},
  };
  for (auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Ascii, TrimTakesAsciiWhiteSpaceFromBothEnds) {
  EXPECT_EQ(Trim(" \t15\r\n"), "15");
  EXPECT_EQ(Trim("a b"), "a b");
  EXPECT_EQ(Trim(" \v\f "), "");
  EXPECT_EQ(Trim("\xc2\xa0x"), "\xc2\xa0x");  // no-break space is not ASCII white space
}

}  // namespace
}  // namespace vorn::text
