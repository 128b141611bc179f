/*
 * Holds the ASCII text helpers to fixed inputs: folding, trimming and integer parsing act on ASCII
 * characters alone, and bytes above that range come through unchanged.
 */
#include "text/ascii.hpp"

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

TEST(Ascii, EqualFoldFoldsOnlyAsciiLetters) {
  // The pairs "[" and "{", and "@" and the backtick, differ by 0x20 just as "A" and "a" do, so
  // folding without a letter range check would call them equal.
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
  // A set of its own, at one end or both.
  EXPECT_EQ(Trim("\v 1-2 \r\n", " \t\r\n"), "\v 1-2");
  EXPECT_EQ(TrimLeft("\r\n x \r\n", " \t"), "\r\n x \r\n");
  EXPECT_EQ(TrimRight(" x \r\n", " \t\r\n"), " x");
}

TEST(Ascii, LowerAndUpperFoldOnlyAsciiLetters) {
  EXPECT_EQ(Lower("MD5-Sess \xC3\x84"), "md5-sess \xC3\x84");
  EXPECT_EQ(Upper('q'), 'Q');
  EXPECT_EQ(Upper('{'), '{');
  EXPECT_EQ(Lower('@'), '@');
}

TEST(Ascii, AtoiReadsSignedDecimalsOnly) {
  EXPECT_EQ(Atoi("200"), 200);
  EXPECT_EQ(Atoi("+7"), 7);
  EXPECT_EQ(Atoi("-12"), -12);
  EXPECT_EQ(Atoi("0042"), 42);
  // The last text has twenty digits and overflows a 64-bit integer; it must give no value rather
  // than a wrapped or clamped one.
  for (const char* bad : {"", "+", "-", "++1", "+-1", "1 ", " 1", "1e3", "0x10", "99999999999999999999"})
    EXPECT_EQ(Atoi(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vorn::text
