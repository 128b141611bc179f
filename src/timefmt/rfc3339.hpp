#pragma once
// RFC 3339 time texts, read and written the way Go's time package does for its RFC3339 and
// RFC3339Nano layouts. Times are system_clock time points with nanosecond precision, which
// reach from 1677 to 2262; Go's zero time (0001-01-01T00:00:00Z) lies outside that range and
// is carried as the ZeroTime value.
#include <chrono>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::timefmt {

using TimePoint = std::chrono::system_clock::time_point;

extern const ErrorKind InvalidTime;

// Go's zero time. Parsing "0001-01-01T00:00:00Z" (or the same instant at any offset) gives
// it, and every formatter writes it as "0001-01-01T00:00:00Z".
inline constexpr TimePoint ZeroTime = TimePoint::min();
inline constexpr bool IsZero(TimePoint t) { return t == ZeroTime; }

// A parsed time with the offset it was written in (seconds east of UTC; 0 for "Z").
struct ZonedTime {
  TimePoint time;
  std::chrono::seconds offset{0};
};

// "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.999999999+05:30": four-digit year, two-digit
// fields, upper-case "T", seconds 00-59 (no leap second), an optional fraction of any number
// of digits (beyond nine truncated), then "Z" or ±hh:mm with hh 00-23 and mm 00-59. The day
// must exist in its month. Nothing may follow. Like Go's RFC 3339 fast path; the looser
// fall-back forms of time.Parse (one-digit hours, a comma before the fraction) are refused.
Result<TimePoint> ParseRFC3339(std::string_view text);
Result<ZonedTime> ParseRFC3339Zoned(std::string_view text);

// Whole seconds (the fraction is truncated) in UTC: "2006-01-02T15:04:05Z".
std::string FormatRFC3339(TimePoint t);
// With the fraction, its trailing zeros dropped and no point when it is zero.
std::string FormatRFC3339Nano(TimePoint t);

// The same in a fixed offset from UTC (seconds east, whole minutes written; 0 writes "Z").
std::string FormatRFC3339(TimePoint t, std::chrono::seconds offset);
std::string FormatRFC3339Nano(TimePoint t, std::chrono::seconds offset);

// The offset of the process's local time zone (TZ, else /etc/localtime) at that moment.
std::chrono::seconds LocalOffset(TimePoint t);

}  // namespace vorn::timefmt
