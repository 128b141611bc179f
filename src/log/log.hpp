#pragma once
// The process-wide logger: one line per event, "YYYY/MM/DD HH:MM:SS " and the text,
// to standard error. No levels. Safe from many threads.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace vorn::log {

// Writes one Line (a trailing line feed is added unless present).
void Line(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture output by replacing the sink; an empty function restores stderr.
// The sink receives whole lines, prefix included.
void SetSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace vorn::log
