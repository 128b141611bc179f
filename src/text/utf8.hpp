#pragma once
// UTF-8 validity as Go judges it: the JSON reader and writer, WebSocket text messages.
#include <cstddef>
#include <string_view>

namespace vorn::text {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid
// (overlong forms, surrogates and values past U+10FFFF are not valid).
inline std::size_t Utf8Length(std::string_view s, std::size_t i, unsigned& rune) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  std::size_t n;
  unsigned min;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; rune = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; rune = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; rune = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (cc & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

// True when all of `s` is valid UTF-8.
inline bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    unsigned rune;
    std::size_t n = Utf8Length(s, i, rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// True when `pred` holds for a character of `s`. Bytes that are not valid UTF-8 are seen as
// U+FFFD, as a decoder that replaces them would see them.
template <class Pred>
bool AnyRune(std::string_view s, Pred pred) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned rune = c;
    std::size_t n = 1;
    if (c >= 0x80) {
      n = Utf8Length(s, i, rune);
      if (n == 0) {
        rune = 0xFFFD;
        n = 1;
      }
    }
    if (pred(rune)) return true;
    i += n;
  }
  return false;
}

}  // namespace vorn::text
