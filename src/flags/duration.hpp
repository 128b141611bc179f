#pragma once
// Durations written as Go writes them: "300ms", "1.5s", "1h2m3s" (units ns, us, µs, ms,
// s, m, h; a bare "0" is zero). Used by duration flags and wherever such texts are read.
#include <chrono>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::flags {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The shortest Go form: "0s", "1.5µs", "500ms", "2m0s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vorn::flags
