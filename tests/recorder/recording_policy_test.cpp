/*
 * Pins how the recording window and the retention days are parsed, and when a parsed policy counts
 * as active. Each row of the first table goes through both loadPolicy and ValidatePolicy, which
 * must agree on acceptance and on the error sentence. The second test feeds policies from
 * loadPolicy with wall times built by localAt, so the time zone has to be in force before those
 * times are made.
 */
#include "recorder/recording_policy.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "support/time_zone.hpp"

namespace vorn::recorder {
namespace {
using namespace std::chrono;

const char* const WindowError = "VORN_RECORD_WINDOW must be HH:MM-HH:MM with different endpoints";
const char* const DaysError = "VORN_RETENTION_DAYS must be between 0 and 3650";

TEST(LoadPolicy, AcceptsAndRefusesAsTheHelperExpects) {
  struct Case {
    const char* window;
    const char* days;
    const char* error;  // nullptr: accepted
    // The defaults describe a policy without window or retention, so a row that ends at nullptr
    // expects exactly that.
    int start = 0, end = 0;
    bool scheduled = false;
    int retentionDays = 0;
  };
  // Window ends are minutes of the day: 22:00 is 22 * 60 = 1320 and 06:00 is 360, and an end
  // before the start is valid. The hour may have one digit, the minute may not.
  const Case cases[] = {
      {"", "", nullptr},
      {"22:00-06:00", "", nullptr, 1320, 360, true},
      {"8:00-17:00", "", nullptr, 480, 1020, true},
      {"0:00-23:59", "30", nullptr, 0, 1439, true, 30},
      {"08:00-08:00", "", WindowError},
      {"0800-1700", "", WindowError},
      {"08:0-17:00", "", WindowError},
      {"08:00 - 17:00", "", WindowError},
      {"08:00-", "", WindowError},
      {"24:00-06:00", "", WindowError},
      {"08:60-09:00", "", WindowError},
      {"123:00-09:00", "", WindowError},
      {"08:00-09:00-10:00", "", WindowError},
      {"", "3650", nullptr, 0, 0, false, 3650},
      {"", "0", nullptr},
      {"", "+7", nullptr, 0, 0, false, 7},
      {"", "3651", DaysError},
      {"", "-1", DaysError},
      {"", "7d", DaysError},
      {"", " 7", DaysError},
      {"", "99999999999999999999", DaysError},
      // The window is checked first.
      {"bad", "bad", WindowError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " / " + c.days);
    auto p = loadPolicy(c.window, c.days);
    auto v = ValidatePolicy(c.window, c.days);
    if (c.error) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().text(), c.error);
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_TRUE(v.ok());
    EXPECT_EQ(p->scheduled, c.scheduled);
    EXPECT_EQ(p->start, c.start);
    EXPECT_EQ(p->end, c.end);
    EXPECT_EQ(p->retention, hours(24) * c.retentionDays);
  }
}

// A wall time at hh:mm:ss of 1 June 2026 in the zone in force.
system_clock::time_point localAt(int h, int m, int s) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 126 and 5 give June 2026.
  tm.tm_year = 126;
  tm.tm_mon = 5;
  tm.tm_mday = 1;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // A negative value lets mktime work out daylight saving itself.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// POSIX zone strings count westward as positive, so XST-05:30 is 5 h 30 min ahead of UTC. 22:00
// local is 16:30 UTC, which a reading in UTC would put outside the overnight window.
TEST(RecordingPolicy, WindowEdgesInLocalTime) {
  // A zone far from UTC, so that reading the window in UTC would fail the table.
  vorn::testing::ScopedTimeZone zone("XST-05:30");
  auto overnight = *loadPolicy("22:00-06:00", "");
  auto day = *loadPolicy("08:00-17:00", "");
  auto always = *loadPolicy("", "");
  struct Case {
    const RecordingPolicy* policy;
    int h, m, s;
    bool active;
  };
  // The start belongs to the window and the end does not: overnight is active at 22:00:00 and
  // 05:59:59 but no longer at 06:00:00. A policy without a window is active at any hour.
  const Case cases[] = {
      {&overnight, 21, 59, 59, false}, {&overnight, 22, 0, 0, true},  {&overnight, 0, 0, 0, true},
      {&overnight, 5, 59, 59, true},   {&overnight, 6, 0, 0, false},  {&overnight, 12, 0, 0, false},
      {&day, 7, 59, 59, false},        {&day, 8, 0, 0, true},         {&day, 16, 59, 59, true},
      {&day, 17, 0, 0, false},         {&always, 3, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + ":" + std::to_string(c.m) + ":" + std::to_string(c.s));
    EXPECT_EQ(c.policy->active(localAt(c.h, c.m, c.s)), c.active);
  }
}

}  // namespace
}  // namespace vorn::recorder
