/*
 * Converts between system clock times and the textual dates of HTTP, always in UTC. Parsing tries
 * three layouts in turn, each with a fresh cursor over the whole text, and the first layout that
 * consumes all of it decides the result. The numbers it read then go through build, which checks
 * their ranges and turns them into a time; a failure there is final and no further layout is
 * tried.
 */
#include "http/http_time.hpp"

#include <ctime>

#include <array>
#include <cstdio>

namespace vorn::http {
namespace {

constexpr std::array<const char*, 7> Days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> Months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> LongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};

// Consumes text from the front. A failed step clears ok and nothing sets it again, so a caller can
// run its whole sequence of steps and test ok once at the end.
struct Cursor {
  std::string_view s;
  bool ok = true;

  bool lit(std::string_view t) {
    // substr clamps at the end of the text, so a text that is too short simply fails to match.
    if (ok && s.substr(0, t.size()) == t) {
      s.remove_prefix(t.size());
      return true;
    }
    ok = false;
    return false;
  }
  // Exactly `width` digits, or 1..width when `width` is negative-free `flexible`.
  int num(int width, bool padSpace = false) {
    if (!ok) return 0;
    int v = 0;
    for (int i = 0; i < width; ++i) {
      if (s.empty()) { ok = false; return 0; }
      char c = s.front();
      // A leading space takes up one of the places: " 2" gives 2, while two spaces fail on the
      // second.
      if (padSpace && i == 0 && c == ' ') { s.remove_prefix(1); continue; }
      if (c < '0' || c > '9') { ok = false; return 0; }
      v = v * 10 + (c - '0');
      s.remove_prefix(1);
    }
    return v;
  }
  int month() {
    for (int i = 0; i < 12; ++i) {
      if (s.substr(0, 3) == Months[std::size_t(i)]) {
        s.remove_prefix(3);
        // The result counts from zero, as tm_mon does, so "Jan" is 0.
        return i;
      }
    }
    ok = false;
    return 0;
  }
  int weekday(bool longForm) {
    for (int i = 0; i < 7; ++i) {
      std::string_view d = longForm ? LongDays[std::size_t(i)] : Days[std::size_t(i)];
      if (s.substr(0, d.size()) == d) {
        s.remove_prefix(d.size());
        return i;
      }
    }
    ok = false;
    return 0;
  }
};

std::optional<WallTime> build(int year, int mon, int day, int h, int m, int sec) {
  if (mon < 0 || mon > 11 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  time_t t = timegm(&tm);
  // timegm normalises the fields in place: 31 Apr turns into 1 May, so tm_mday comes back as 1
  // instead of 31.
  if (tm.tm_mday != day) return std::nullopt;  // 31 Feb and the like
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::string FormatHttpTime(WallTime t) {
  // Rounding down keeps times before 1970 right as well: half a second before the epoch prints as
  // 23:59:59.
  time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", Days[std::size_t(tm.tm_wday)],
                tm.tm_mday, Months[std::size_t(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<WallTime> ParseHttpTime(std::string_view text) {
  {  // Mon, 02 Jan 2006 15:04:05 GMT
    Cursor c{text};
    c.weekday(false);
    c.lit(", ");
    int day = c.num(2);
    c.lit(" ");
    int mon = c.month();
    c.lit(" ");
    int year = c.num(4);
    c.lit(" ");
    int h = c.num(2);
    c.lit(":");
    int m = c.num(2);
    c.lit(":");
    int s = c.num(2);
    c.lit(" GMT");
    if (c.ok && c.s.empty()) return build(year, mon, day, h, m, s);
  }
  {  // Monday, 02-Jan-06 15:04:05 GMT
    Cursor c{text};
    c.weekday(true);
    c.lit(", ");
    int day = c.num(2);
    c.lit("-");
    int mon = c.month();
    c.lit("-");
    int year = c.num(2);
    c.lit(" ");
    int h = c.num(2);
    c.lit(":");
    int m = c.num(2);
    c.lit(":");
    int s = c.num(2);
    c.lit(" GMT");
    // Two-digit years split at 69: 69 becomes 1969 and 68 becomes 2068.
    year += year >= 69 ? 1900 : 2000;
    if (c.ok && c.s.empty()) return build(year, mon, day, h, m, s);
  }
  {  // Mon Jan  2 15:04:05 2006
    Cursor c{text};
    c.weekday(false);
    c.lit(" ");
    int mon = c.month();
    c.lit(" ");
    int day = c.num(2, true);
    c.lit(" ");
    int h = c.num(2);
    c.lit(":");
    int m = c.num(2);
    c.lit(":");
    int s = c.num(2);
    c.lit(" ");
    int year = c.num(4);
    if (c.ok && c.s.empty()) return build(year, mon, day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace vorn::http
