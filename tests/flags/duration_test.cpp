/*
 * Tests reading and writing durations in Go's notation, in nanoseconds held as a signed 64-bit
 * count. The tables cover accepted spellings, exact error texts and formatted output, and each
 * formatted value is parsed again to show that nothing is lost.
 */
#include "flags/duration.hpp"

#include <gtest/gtest.h>

namespace vorn::flags {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(FlagDuration, ParsesGoForms) {
  // Parts add up, so "2m0.001s" is 120 s plus 1 ms, or 120001 ms. Digits below a nanosecond are
  // cut off, which makes "1.0000000001s" exactly 1 s. Microseconds may be written with "us", the
  // micro sign or the Greek mu.
  struct Case {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},          {"+0", 0ns},          {"-0", 0ns},      {"5s", 5s},
      {"300ms", 300ms},    {"-1.5h", -90min},    {"1h2m3s", 3723s}, {"1.5s", 1500ms},
      {".5s", 500ms},      {"1.s", 1s},          {"10us", 10us},   {"10\xC2\xB5s", 10us},
      {"10\xCE\xBCs", 10us}, {"7ns", 7ns},       {"2m0.001s", 120001ms},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"0.000000001s", 1ns}, {"1.0000000001s", 1s},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().text();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(FlagDuration, RefusesMalformed) {
  // Overflow is reported as an invalid duration: 3000000 h is 1.08e19 ns, above the limit of about
  // 9.22e18. The value 9223372036854775808 ns is accepted only with a minus sign.
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"-", "time: invalid duration \"-\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().text(), c.text);
  }
}

TEST(FlagDuration, FormatsShortestGoForm) {
  // Below one second a single unit is used, as in "2.2ms"; from a minute up the smaller units stay
  // even when zero, as in "1h0m0s". The lowest value is included because its magnitude does not
  // fit the signed type.
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},           {1100ns, "1.1\xC2\xB5s"}, {2200us, "2.2ms"},
      {500ms, "500ms"},   {1500ms, "1.5s"},       {5s, "5s"},               {90s, "1m30s"},
      {2min, "2m0s"},     {1h, "1h0m0s"},         {3723s, "1h2m3s"},        {-1500ms, "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
  // Formatting must be exact for this to hold, including the two-byte micro sign and the lowest
  // value.
  for (const auto& c : cases) {
    auto back = ParseDuration(FormatDuration(c.in));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.in);
  }
}

}  // namespace
}  // namespace vorn::flags
