#pragma once
// Path and query text rules of the server side: percent-decoding, the escaped form of a
// path, lexical cleaning. Internal to the http library.
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace vorn::http::detail {

// Decodes %XX; in query mode "+" is a blank. nullopt for a malformed escape.
std::optional<std::string> unescape(std::string_view s, bool query);
// The escaped form of a decoded path (everything but unreserved and "$&+,/:;=@").
std::string escapePath(std::string_view path);
// True when `raw` only holds characters a path may carry unescaped, and escapes.
bool validEncodedPath(std::string_view raw);
// Lexical cleaning: no "//", "/./" or "/../"; starts with "/"; "" becomes "/".
std::string cleanPath(std::string_view p);
// cleanPath that keeps a trailing slash (the router's form).
std::string cleanPathKeepSlash(std::string_view p);
// Calls f(key, value) for each well-formed pair of a raw query, decoded; pairs with ";"
// or bad escapes are skipped. f returns false to stop.
template <class F>
void eachQueryPair(std::string_view raw, F&& f) {
  (void)url::EachQueryPair(raw, [&](std::string& k, std::string& v) -> bool { return f(k, v); });
}
// The path and query of `u` as written in it ("/" for none), for a request line.
std::string targetAsWritten(const url::URL& u);
// "host:port" -> host ("[::1]:80" -> "::1"); a value without a port is returned as is.
std::string_view stripHostPort(std::string_view hostport);

}  // namespace vorn::http::detail
