/*
 * Turns the two settings texts into a policy and decides whether a moment falls inside its daily
 * window. Clock times become minutes after midnight, so the decision is plain integer comparison
 * against local time. Validation runs the same parser and drops the policy, which keeps the
 * accepted texts identical.
 */
#include "recorder/recording_policy.hpp"

#include <ctime>
#include <optional>

namespace vorn::recorder {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "15:04": an hour of one or two digits (0..23), ":", minutes of exactly two digits; no
// other character anywhere.
std::optional<int> parseClock(std::string_view s) {
  size_t i = 0;
  if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
  int hour = s[i++] - '0';
  // The second hour digit is optional: "7:05" gives 7 * 60 + 5 = 425, while "7:5" and "24:00" are
  // refused.
  if (i < s.size() && isDigit(s[i])) hour = hour * 10 + (s[i++] - '0');
  if (hour > 23) return std::nullopt;
  if (i >= s.size() || s[i++] != ':') return std::nullopt;
  if (i + 2 > s.size() || !isDigit(s[i]) || !isDigit(s[i + 1])) return std::nullopt;
  int minute = (s[i] - '0') * 10 + (s[i + 1] - '0');
  i += 2;
  if (minute > 59 || i != s.size()) return std::nullopt;
  return hour * 60 + minute;
}

// A decimal integer with an optional sign, as strconv.Atoi reads it.
std::optional<long long> parseInteger(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); i++) {
    if (!isDigit(s[i])) return std::nullopt;
    // Tested before multiplying, so v stays near 10^12 at most and cannot overflow, however many
    // digits follow.
    if (v > 100000000000LL) return std::nullopt;  // far past any accepted value
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

bool RecordingPolicy::active(std::chrono::system_clock::time_point now) const {
  if (!scheduled) return true;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  int m = local.tm_hour * 60 + local.tm_min;
  // The start minute is inside the window and the end minute is outside. A start later than the
  // end means the window crosses midnight: 22:00-06:00 is 1320 and 360, so 23:30 (1410) and 05:59
  // (359) are admitted, but 06:00 (360) is not.
  if (start < end) return start <= m && m < end;
  return m >= start || m < end;
}

Result<RecordingPolicy> loadPolicy(std::string_view window, std::string_view days) {
  RecordingPolicy policy;
  if (!window.empty()) {
    const Error bad("VORN_RECORD_WINDOW must be HH:MM-HH:MM with different endpoints");
    // Splitting at the first dash is enough: a further dash lands in the second part, where
    // parseClock refuses it.
    size_t dash = window.find('-');
    if (dash == std::string_view::npos) return bad;
    auto start = parseClock(window.substr(0, dash));
    auto end = parseClock(window.substr(dash + 1));
    // Equal endpoints would satisfy the midnight branch of active() at every minute, so they are
    // refused.
    if (!start || !end || *start == *end) return bad;
    policy.start = *start;
    policy.end = *end;
    policy.scheduled = true;
  }
  if (!days.empty()) {
    auto n = parseInteger(days);
    if (!n || *n < 0 || *n > 3650) return Error("VORN_RETENTION_DAYS must be between 0 and 3650");
    // The limit of 3650 days is about 3.2 * 10^17 ns, which fits the 64-bit nanosecond count.
    policy.retention = std::chrono::hours(24) * *n;
  }
  return policy;
}

Status ValidatePolicy(std::string_view window, std::string_view days) {
  auto p = loadPolicy(window, days);
  if (!p) return p.error();
  return {};
}

}  // namespace vorn::recorder
