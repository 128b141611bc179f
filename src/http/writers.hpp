#pragma once
// Small answer writers shared by every handler.
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace vorn::http {

// A plain-text failure: `text` and a line feed, "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff"; any Content-Length set before is dropped.
void WriteError(ResponseWriter& w, int status, std::string_view text);
// 404 "404 page not found".
void NotFound(ResponseWriter& w);
// JSON text written as given, with Content-Type "application/json" and Cache-Control "no-store".
void WriteJson(ResponseWriter& w, int status, std::string_view jsonText);
// A redirect to `location` (made absolute against the request path when relative); GET gets
// a short HTML body with the link.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);
// &, <, >, " and ' as HTML entities.
std::string HtmlEscape(std::string_view s);

}  // namespace vorn::http
