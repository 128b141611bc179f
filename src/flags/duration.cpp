/*
 * Turns duration texts into nanoseconds and back. Parsing adds up number-and-unit pairs as an
 * unsigned magnitude and applies the sign last; formatting also works on the magnitude and builds
 * the text from the smallest part up.
 */
#include "flags/duration.hpp"

#include <cstdint>
#include <optional>

namespace vorn::flags {
namespace {

// 2^63 is the magnitude of INT64_MIN, one more than the largest positive count.
constexpr std::uint64_t Limit = std::uint64_t(1) << 63;

Error invalid(std::string_view orig) { return Error("time: invalid duration \"" + std::string(orig) + "\""); }

std::optional<std::uint64_t> unitOf(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign (U+00B5) and the Greek mu (U+03BC) look alike, so both are taken.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Writes v / 10^prec with its fraction, trailing zeros (and a bare point) left out.
std::string withFraction(std::uint64_t& v, int prec) {
  // Digits come off the low end and v is left as the whole part: 1500 with prec 3 gives ".5" and
  // leaves 1.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), char('0' + digit));
    v /= 10;
  }
  return print ? "." + frac : "";
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid(orig);
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(orig);
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying: v * 10 then stays within 2^63, so adding a digit cannot wrap
      // 64 bits.
      if (v > Limit / 10) return invalid(orig);
      v = v * 10 + std::uint64_t(s[i] - '0');
      if (v > Limit) return invalid(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t k = 0;
      for (; k < s.size() && isDigit(s[k]); ++k) {
        // Digits beyond what f can hold are consumed but ignored; they cost precision, not an
        // error.
        if (overflow) continue;
        if (f > (Limit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + std::uint64_t(s[k] - '0');
        if (y > Limit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // A lone point, as in ".s", has digits on neither side.
    if (!pre && !post) return invalid(orig);
    std::size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || isDigit(s[u]))) ++u;
    if (u == 0) return Error("time: missing unit in duration \"" + std::string(orig) + "\"");
    auto unit = unitOf(s.substr(0, u));
    if (!unit) {
      return Error("time: unknown unit \"" + std::string(s.substr(0, u)) + "\" in duration \"" + std::string(orig) + "\"");
    }
    s.remove_prefix(u);
    // Dividing the limit tests the product without computing one that might wrap.
    if (v > Limit / *unit) return invalid(orig);
    v *= *unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10, so 5 * (1000000000 / 10) adds 500000000 to v.
      v += std::uint64_t(double(f) * (double(*unit) / scale));
      if (v > Limit) return invalid(orig);
    }
    d += v;
    if (d > Limit) return invalid(orig);
  }
  // A magnitude of 2^63 fits only as INT64_MIN; negating it as a signed number would overflow.
  if (neg) return std::chrono::nanoseconds(d == Limit ? INT64_MIN : -std::int64_t(d));
  if (d > Limit - 1) return invalid(orig);
  return std::chrono::nanoseconds(std::int64_t(d));
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  std::int64_t n = dur.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Unsigned subtraction gives the magnitude even for INT64_MIN, which has no positive
  // counterpart.
  std::uint64_t u = neg ? std::uint64_t(0) - std::uint64_t(n) : std::uint64_t(n);
  std::string out;
  if (u < 1000000000) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      std::string frac = withFraction(u, 3);
      out = std::to_string(u) + frac + "\xC2\xB5s";
    } else {
      std::string frac = withFraction(u, 6);
      out = std::to_string(u) + frac + "ms";
    }
  } else {
    std::string frac = withFraction(u, 9);
    // Seconds stay in the text even when zero, as in "2m0s". 90.5 seconds becomes "30.5s" here and
    // "1m30.5s" below.
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace vorn::flags
