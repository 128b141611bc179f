/*
 * Parses the variable once and keeps the result; an unset, overflowing or below-1 value, or
 * trailing text as in "2x", gives 1.
 */
#include "support/time_scale.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vorn::testing {

int timeScale() {
  static const int scale = [] {
    const char* text = std::getenv("VORN_TEST_TIME_SCALE");
    int v = 1;
    if (text) {
      auto [end, ec] = std::from_chars(text, text + std::strlen(text), v);
      if (ec != std::errc() || *end != '\0' || v < 1) v = 1;
    }
    return v;
  }();
  return scale;
}

}  // namespace vorn::testing
