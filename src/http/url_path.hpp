#pragma once
// Lexical path cleaning of the server side; decoding and escaping are the url facility's.
// Internal to the http library.
#include <string>
#include <string_view>

namespace vorn::http::detail {

// Lexical cleaning: no "//", "/./" or "/../"; starts with "/"; "" becomes "/".
std::string cleanPath(std::string_view p);
// cleanPath that keeps a trailing slash (the router's form).
std::string cleanPathKeepSlash(std::string_view p);
// "host:port" -> host ("[::1]:80" -> "::1"); a value without a port is returned as is.
std::string_view stripHostPort(std::string_view hostport);

}  // namespace vorn::http::detail
