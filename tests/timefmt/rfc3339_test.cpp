/*
 * Checks that RFC 3339 texts and clock times turn into each other without loss down to the
 * nanosecond. Expected times are built from Unix seconds, so the tables do not lean on the parser
 * or formatter they test. Parsing, refusal and formatting have tables of their own, and a round
 * trip then joins the two directions. The zero time of year 1 lies far outside a 64-bit nanosecond
 * clock, so both directions treat it as a special value.
 */
#include "timefmt/rfc3339.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "support/time_zone.hpp"

namespace vorn::timefmt {
namespace {

using namespace std::chrono;

// Seconds and nanoseconds are added as nanoseconds before the cast, so the seconds must stay
// within about 9223372036 either side of zero. Negative nanos reach back before the epoch: at(0,
// -500000000) is 23:59:59.5 on the last day of 1969.
TimePoint at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return TimePoint(duration_cast<TimePoint::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

TEST(ParseRFC3339, ReadsValidTextsWithFractionAndOffset) {
  struct Case {
    const char* text;
    TimePoint want;
    int offset;
  };
  // The wanted time is in UTC, so the written offset is taken away from the clock reading:
  // 15:04:05-07:00 is 22:04:05Z, which is 1136214245 + 25200 = 1136239445.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", at(0), 0},
      {"2006-01-02T15:04:05Z", at(1136214245), 0},
      {"2006-01-02T15:04:05-07:00", at(1136239445), -25200},
      {"2026-12-21T13:55:00+05:30", at(1797841500), 19800},
      {"2006-01-02T15:04:05+00:00", at(1136214245), 0},
      {"2024-02-29T12:00:00Z", at(1709208000), 0},                 // leap day
      {"2000-02-29T23:59:59-23:59", at(951955139), -86340},        // largest offset
      {"2006-01-02T15:04:05.5Z", at(1136214245, 500000000), 0},
      {"2006-01-02T15:04:05.000000001Z", at(1136214245, 1), 0},
      {"2006-01-02T15:04:05.123456789987Z", at(1136214245, 123456789), 0},  // digits past nine dropped
      {"2006-01-02T15:04:05.25+01:00", at(1136210645, 250000000), 3600},
      {"1969-12-31T23:59:59.5Z", at(0, -500000000), 0},
      {"1677-09-21T00:12:45Z", at(-9223372035), 0},
      {"2262-04-11T23:47:15Z", at(9223372035), 0},
  };
  for (const auto& c : cases) {
    auto z = ParseRFC3339Zoned(c.text);
    ASSERT_TRUE(z.ok()) << c.text << ": " << z.error().text();
    EXPECT_EQ(z->time, c.want) << c.text;
    EXPECT_EQ(z->offset.count(), c.offset) << c.text;
    // The plain parser must agree with the zoned one; a failure here would show up as the epoch.
    EXPECT_EQ(ParseRFC3339(c.text).valueOr(TimePoint{}), c.want) << c.text;
  }
}

TEST(ParseRFC3339, RefusesMalformedAndImpossibleTexts) {
  const char* cases[] = {
      "",
      "2006-01-02T15:04:05",          // no zone
      "2006-01-02 15:04:05Z",         // blank for T
      "2006-01-02t15:04:05Z",         // lower-case t
      "2006-01-02T15:04:05z",         // lower-case z
      "2006-01-02T15:04:60Z",         // leap second
      "2006-01-02T24:00:00Z",
      "2006-01-02T15:60:05Z",
      "2006-13-02T15:04:05Z",
      "2006-00-02T15:04:05Z",
      "2006-01-00T15:04:05Z",
      "2006-04-31T15:04:05Z",         // April has 30 days
      "2023-02-29T15:04:05Z",         // not a leap year
      "2100-02-29T15:04:05Z",         // century rule
      "2006-01-02T15:04:05+0700",
      "2006-01-02T15:04:05+07:0",
      "2006-01-02T15:04:05+24:00",
      "2006-01-02T15:04:05+07:60",
      "2006-01-02T15:04:05 +07:00",
      "2006-01-02T15:04:05.Z",        // point without digits
      "2006-01-02T15:04:05,5Z",       // comma fraction
      "2006-01-02T5:04:05Z",          // one-digit hour
      "2006-1-02T15:04:05Z",
      "2006-01-02T15:04:05Zjunk",
      "2006-01-02T15:04:05ZZ",
      " 2006-01-02T15:04:05Z",
      "+006-01-02T15:04:05Z",
      "2006-01-02T15:04:05\xef\xbc\x90Z",
  };
  for (const char* c : cases) {
    auto r = ParseRFC3339(c);
    // The assertion has to come before the error is read, because a successful result holds none.
    ASSERT_FALSE(r.ok()) << c;
    EXPECT_TRUE(r.error().is(InvalidTime)) << c;
  }
}

TEST(ParseRFC3339, YearsOutsideTheClockFailExceptGoZeroTime) {
  // A signed 64-bit nanosecond count ends near -9223372036.85 seconds. 1677-09-21T00:12:43Z is
  // second -9223372037 and falls outside, while 00:12:45 in the table above still fits. One
  // nanosecond past the zero time is refused too, since the exception covers that exact instant
  // and not its neighbours.
  for (const char* c : {"1600-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00.000000001Z",
                        "1677-09-21T00:12:43Z"}) {
    auto r = ParseRFC3339(c);
    ASSERT_FALSE(r.ok()) << c;
    EXPECT_TRUE(r.error().is(InvalidTime));
  }
  // The zero time, also when written in another offset.
  for (const char* c : {"0001-01-01T00:00:00Z", "0001-01-01T05:30:00+05:30", "0000-12-31T23:00:00-01:00"}) {
    // The offset has to be applied before the comparison with the zero time: 23:00 on the last day
    // of year 0 at -01:00 is midnight UTC on the first day of year 1. Year 0 must therefore get
    // through the field checks.
    auto r = ParseRFC3339(c);
    ASSERT_TRUE(r.ok()) << c;
    EXPECT_TRUE(IsZero(*r)) << c;
  }
}

TEST(FormatRFC3339, WritesWholeSecondsAndNanosecondsLikeGo) {
  struct Case {
    TimePoint t;
    int offset;
    const char* whole;
    const char* nano;
  };
  // Fractions are cut, not rounded, and the nanosecond form drops trailing zeros. Times before the
  // epoch go down to the earlier second, so -0.5 s is 23:59:59 and not 00:00:00. An offset moves
  // the clock reading by its full seconds but is written in hours and minutes: 30 seconds gives
  // 00:00:30 with Z. The zero time ignores the offset.
  const Case cases[] = {
      {at(1136214245), 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {at(1136214245, 123456789), 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123456789Z"},
      {at(1136214245, 999999999), 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.999999999Z"},  // truncated
      {at(1136214245, 120000000), 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.12Z"},
      {at(1136214245, 1), 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000000001Z"},
      {at(0, -500000000), 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {at(1797841500), 19800, "2026-12-21T13:55:00+05:30", "2026-12-21T13:55:00+05:30"},
      {at(1136239445, 5000), -25200, "2006-01-02T15:04:05-07:00", "2006-01-02T15:04:05.000005-07:00"},
      {at(0), -1800, "1969-12-31T23:30:00-00:30", "1969-12-31T23:30:00-00:30"},
      {at(0), -3661, "1969-12-31T22:58:59-01:01", "1969-12-31T22:58:59-01:01"},  // seconds of offset not written
      {at(0), 30, "1970-01-01T00:00:30Z", "1970-01-01T00:00:30Z"},
      {at(1709164800), 0, "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {at(-9223372035), 0, "1677-09-21T00:12:45Z", "1677-09-21T00:12:45Z"},
      {at(9223372035, 854775807), 0, "2262-04-11T23:47:15Z", "2262-04-11T23:47:15.854775807Z"},
      {ZeroTime, 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {ZeroTime, 3600, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t, seconds(c.offset)), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(c.t, seconds(c.offset)), c.nano);
    // The forms without an offset write UTC, so they can be compared just for the rows whose
    // offset is zero.
    if (c.offset == 0) {
      EXPECT_EQ(FormatRFC3339(c.t), c.whole);
      EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    }
  }
}

TEST(FormatRFC3339, NanoFormRoundTripsThroughTheParser) {
  // The fractions here end in a non-zero digit, because the formatter would shorten .990 to .99
  // and the texts would no longer match.
  for (const char* text : {"2006-01-02T15:04:05.000000001+05:30", "1999-12-31T23:59:59.99-08:00",
                           "2026-03-01T08:15:00Z", "0001-01-01T00:00:00Z"}) {
    auto z = ParseRFC3339Zoned(text);
    ASSERT_TRUE(z.ok()) << text;
    const seconds offset = IsZero(z->time) ? seconds(0) : z->offset;
    EXPECT_EQ(FormatRFC3339Nano(z->time, offset), text);
  }
}

TEST(LocalOffset, FollowsTheProcessTimeZoneIncludingDaylightSaving) {
  testing::ScopedTimeZone zone("XST-5:30");
  EXPECT_EQ(LocalOffset(at(1797841500)).count(), 19800);
  // Daylight saving runs from the second Sunday in March to the first Sunday in November, so the
  // offset depends on the instant asked about: five hours west in January, four in July.
  zone.set("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(LocalOffset(at(1136214245)).count(), -18000);  // January
  EXPECT_EQ(LocalOffset(at(1152000000)).count(), -14400);  // July
  EXPECT_EQ(FormatRFC3339Nano(at(1136214245, 10), LocalOffset(at(1136214245))), "2006-01-02T10:04:05.00000001-05:00");
}

}  // namespace
}  // namespace vorn::timefmt
