#pragma once
// Line iteration over a text held whole (a file read with files::ReadFile, a command's output).
#include <functional>
#include <string_view>
#include <vector>

namespace vorn::text {

// Calls `fn` with each line of `text`, without its "\n" (a "\r" stays); the last line need not
// end in "\n", and an empty text has no lines. Stops early when `fn` returns false.
void EachLine(std::string_view text, const std::function<bool(std::string_view)>& fn);
// The same lines, as views into `text`.
std::vector<std::string_view> Lines(std::string_view text);

}  // namespace vorn::text
