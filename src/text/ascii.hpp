#pragma once
// ASCII text helpers shared by parsers of files, headers and URLs: comparisons without
// regard to letter case, case folding and trimming, all byte-wise and locale-free.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::text {

// True when a and b are equal after folding ASCII upper case to lower case.
bool EqualFold(std::string_view a, std::string_view b);

// The runs of `s` between ASCII white space, in order (none for a blank text).
std::vector<std::string_view> Fields(std::string_view s);
// ASCII letters folded; every other byte as it is.
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
std::string Lower(std::string_view s);

// The ASCII white space of C's isspace: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view Space = " \t\n\v\f\r";

// `s` without leading and trailing bytes of `chars` (ASCII white space by default).
std::string_view Trim(std::string_view s, std::string_view chars = Space);
std::string_view TrimLeft(std::string_view s, std::string_view chars = Space);
std::string_view TrimRight(std::string_view s, std::string_view chars = Space);

// A decimal integer with an optional "+" or "-" and nothing else, as Go's strconv.Atoi
// reads it (leading zeros allowed); nothing when it does not parse or fit.
std::optional<long long> Atoi(std::string_view s);

}  // namespace vorn::text
