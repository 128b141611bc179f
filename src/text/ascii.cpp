/*
 * Compares, folds, splits and trims text byte by byte, and parses integers. Functions that return
 * views point into the caller's text, which has to outlive them.
 */
#include "text/ascii.hpp"

#include <charconv>

namespace vorn::text {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && Space.find(s[i]) != std::string_view::npos) ++i;
    size_t start = i;
    while (i < s.size() && Space.find(s[i]) == std::string_view::npos) ++i;
    // White space at the end leaves an empty run, which is dropped: " a  b " gives "a" and "b".
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view chars) { return TrimRight(TrimLeft(s, chars), chars); }

std::optional<long long> Atoi(std::string_view s) {
  // from_chars accepts "-" but not "+", so the plus is taken off here. "+-5" is refused at once
  // and "++5" by the next test.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty() || s[0] == '+') return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow sets `ec`; "12x" parses as 12 but stops before the end, so it is refused too.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace vorn::text
