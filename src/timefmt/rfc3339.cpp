/*
 * Converts between RFC 3339 text and time points by way of seconds since 1970 in UTC. Parsing
 * checks layout and ranges, takes the zone offset off and returns it beside the instant;
 * formatting adds an offset before splitting the count into date and clock. ZeroTime is handled
 * apart in both directions, because year 1 is out of reach of a signed 64-bit count of
 * nanoseconds.
 */
#include "timefmt/rfc3339.hpp"

#include <ctime>
#include <limits>

namespace vorn::timefmt {

const ErrorKind InvalidTime{"invalid time"};

namespace {

using namespace std::chrono;

constexpr std::int64_t ZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

Error invalid() { return Error("not an RFC 3339 time", &InvalidTime); }

// Does not check the length: the caller makes sure that pos + n lies within `s`.
bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  return sys_days(year_month_day(year(static_cast<int>(y)), month(m), day(d))).time_since_epoch().count();
}

std::string twoDigits(unsigned v) { return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

std::string format(TimePoint t, seconds offset, bool nano) {
  if (t == ZeroTime) return "0001-01-01T00:00:00Z";
  const nanoseconds since = duration_cast<nanoseconds>(t.time_since_epoch());
  // Shift in whole seconds first so that a large offset near the range's edge cannot
  // overflow the nanosecond count.
  const seconds secs = floor<seconds>(since) + offset;
  // floor, not truncation, keeps the fraction positive before 1970: -0.5 s becomes second -1 and
  // 500000000 ns.
  const auto frac = (since - floor<seconds>(since)).count();
  // Floored as well, so second -1 is 23:59:59 of the day before rather than a negative clock time.
  const auto dayPoint = floor<days>(secs);
  const year_month_day ymd{sys_days(dayPoint)};
  const hh_mm_ss<seconds> hms{secs - dayPoint};

  std::string out;
  const int y = static_cast<int>(ymd.year());
  out += std::to_string(y / 1000 % 10) + std::to_string(y / 100 % 10) + twoDigits(static_cast<unsigned>(y % 100));
  out += '-' + twoDigits(static_cast<unsigned>(ymd.month())) + '-' + twoDigits(static_cast<unsigned>(ymd.day()));
  out += 'T' + twoDigits(static_cast<unsigned>(hms.hours().count())) + ':' +
         twoDigits(static_cast<unsigned>(hms.minutes().count())) + ':' +
         twoDigits(static_cast<unsigned>(hms.seconds().count()));
  if (nano && frac != 0) {
    std::string f = std::to_string(frac);
    // Leading zeros carry the scale: 5000000 ns becomes "005000000", then ".005". The trimming
    // loop ends because `frac` is not zero.
    f.insert(0, 9 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  const auto minutesEast = duration_cast<minutes>(offset).count();  // truncates like Go
  if (minutesEast == 0) return out + 'Z';
  // The sign is printed apart from the digits: -5400 s is -90 minutes, so 90 splits into "-01:30".
  const auto m = minutesEast < 0 ? -minutesEast : minutesEast;
  out += minutesEast < 0 ? '-' : '+';
  out += twoDigits(static_cast<unsigned>(m / 60)) + ':' + twoDigits(static_cast<unsigned>(m % 60));
  return out;
}

}  // namespace

Result<ZonedTime> ParseRFC3339Zoned(std::string_view s) {
  // The date and clock take 19 bytes and the shortest zone, "Z", one more. This also keeps the
  // fixed positions read below in range.
  if (s.size() < 20) return invalid();
  int y, mo, d, h, mi, sec;
  if (!digitsAt(s, 0, 4, y) || !digitsAt(s, 5, 2, mo) || !digitsAt(s, 8, 2, d) || !digitsAt(s, 11, 2, h) ||
      !digitsAt(s, 14, 2, mi) || !digitsAt(s, 17, 2, sec))
    return invalid();
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return invalid();
  // Second 60, a leap second, is refused.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59) return invalid();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() knows the length of each month, so 2023-02-29 fails here.
  if (d < 1 || !ymd.ok()) return invalid();

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  // A dot without a digit after it is left in place and then fails as a zone.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, without rounding.
      if (kept < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    // Scales a short fraction to nanoseconds: ".25" gives 25, and seven more steps make it
    // 250000000.
    for (; kept < 9; ++kept) nanos *= 10;
  }

  const std::string_view zone = s.substr(pos);
  std::int64_t offset = 0;
  if (zone != "Z") {
    int oh, om;
    // The size is tested first, so the indexes after it are in range.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !digitsAt(zone, 1, 2, oh) ||
        !digitsAt(zone, 4, 2, om) || oh > 23 || om > 59)
      return invalid();
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  // Local time east of UTC runs ahead, so the offset is subtracted: 12:00+02:00 is 10:00 UTC.
  const std::int64_t unix = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                            h * 3600 + mi * 60 + sec - offset;
  // This has to come before the range check, which would refuse year 1.
  if (unix == ZeroUnixSeconds && nanos == 0) return ZonedTime{ZeroTime, seconds(offset)};
  // Inside the clock's range, with room for the fraction.
  constexpr std::int64_t maxNs = std::numeric_limits<std::int64_t>::max();
  // One second is kept free at each end: maxNs holds 9223372036 whole seconds, so `hi` is
  // 9223372035 and adding a fraction cannot overflow.
  constexpr std::int64_t lo = -(maxNs / 1'000'000'000) + 1, hi = maxNs / 1'000'000'000 - 1;
  if (unix < lo || unix > hi) return Error("RFC 3339 time outside the supported years", &InvalidTime);
  const nanoseconds since = seconds(unix) + nanoseconds(nanos);
  return ZonedTime{TimePoint(duration_cast<TimePoint::duration>(since)), seconds(offset)};
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto z = ParseRFC3339Zoned(text);
  if (!z.ok()) return z.error();
  return z->time;
}

std::string FormatRFC3339(TimePoint t) { return format(t, seconds(0), false); }
std::string FormatRFC3339Nano(TimePoint t) { return format(t, seconds(0), true); }
std::string FormatRFC3339(TimePoint t, seconds offset) { return format(t, offset, false); }
std::string FormatRFC3339Nano(TimePoint t, seconds offset) { return format(t, offset, true); }

seconds LocalOffset(TimePoint t) {
  if (t == ZeroTime) return seconds(0);
  const std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<seconds>(t)));
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return seconds(0);
  // tm_gmtoff is in seconds east of UTC and includes any daylight saving in force at `t`, so the
  // offset depends on the time asked about.
  return seconds(tm.tm_gmtoff);
}

}  // namespace vorn::timefmt
