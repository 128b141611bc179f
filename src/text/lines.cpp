/*
 * Cuts a text at each "\n" and passes the pieces on as views; Lines() collects them through
 * EachLine().
 */
#include "text/lines.hpp"

namespace vorn::text {

void EachLine(std::string_view text, const std::function<bool(std::string_view)>& fn) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (!fn(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    // "a\n" leaves nothing here and gives one line; "a\n\n" gives two.
    text.remove_prefix(nl + 1);
  }
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  EachLine(text, [&](std::string_view line) {
    out.push_back(line);
    return true;
  });
  return out;
}

}  // namespace vorn::text
