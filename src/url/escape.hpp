#pragma once
// Percent-escaping as Go's net/url does it. Escapes use upper-case hex. Unescaping refuses a
// "%" not followed by two hex digits ("invalid URL escape \"%zz\"").
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::url {

extern const ErrorKind InvalidURL;

// One path segment: everything but letters, digits, "-._~" and ":@&=+$" is escaped, "/"
// included. PathUnescape keeps "+" as "+".
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// A whole path: "/" stays, "?" and what no path may hold are escaped (the form
// URL::escapedPath() writes for a path without a raw form).
std::string EscapeFullPath(std::string_view path);

// A query key or value: a blank becomes "+", everything but letters, digits and "-._~" is
// escaped. QueryUnescape turns "+" into a blank.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

namespace detail {

// The URL parts whose escaping rules differ.
enum class Part { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool shouldEscape(unsigned char c, Part part);
std::string escape(std::string_view s, Part part);
Result<std::string> unescape(std::string_view s, Part part);
// True when s needs no escaping beyond what it has (for keeping a raw path or fragment).
bool validEncoded(std::string_view s, Part part);

}  // namespace detail
}  // namespace vorn::url
