#pragma once
// When a camera records: an optional daily window of local time, and how long its
// completed clips are kept. The helper checks a camera's settings with ValidatePolicy
// before it writes them, so both sides refuse the same texts.
#include <chrono>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::recorder {

struct RecordingPolicy {
  int start = 0;                       // first minute of the window after local midnight (0..1439)
  int end = 0;                         // minute at which the window closes
  bool scheduled = false;              // false: record at every time of day
  std::chrono::nanoseconds retention{0};  // 0: no age limit

  // Whether the window admits `now` in the local time zone (seconds ignored).
  bool active(std::chrono::system_clock::time_point now) const;
};

// `window` "HH:MM-HH:MM" (empty: all day), `days` decimal 0..3650 (empty: no limit). The
// window is checked first; its error is the one returned.
Result<RecordingPolicy> loadPolicy(std::string_view window, std::string_view days);
Status ValidatePolicy(std::string_view window, std::string_view days);

}  // namespace vorn::recorder
