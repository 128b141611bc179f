#pragma once
// The date form of HTTP headers ("Mon, 02 Jan 2006 15:04:05 GMT").
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::http {

using WallTime = std::chrono::system_clock::time_point;

// IMF-fixdate in UTC, whole seconds.
std::string FormatHttpTime(WallTime t);
// Accepts IMF-fixdate, the obsolete RFC 850 form and the asctime form; nullopt otherwise.
std::optional<WallTime> ParseHttpTime(std::string_view text);

}  // namespace vorn::http
