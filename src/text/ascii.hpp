#pragma once
// ASCII text helpers shared by parsers of files, headers and URLs: comparisons without
// regard to letter case and trimming of white space, both byte-wise and locale-free.
#include <string_view>
#include <vector>

namespace vorn::text {

// True when a and b are equal after folding ASCII upper case to lower case.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view Trim(std::string_view s);
// The runs of `s` between ASCII white space, in order (none for a blank text).
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace vorn::text
