/*
 * Builds short, complete answers on a ResponseWriter: plain-text errors, JSON and redirects. Each
 * answer sets its header fields, then calls writeHeader, then writes any body, in that order. A
 * relative redirect target is resolved against the request path first, and the same URL then goes
 * percent-escaped into Location and HTML-escaped into the link.
 */
#include "http/writers.hpp"

#include "http/status.hpp"
#include "http/url_path.hpp"

namespace vorn::http {
namespace {

// The first character that cannot belong to a scheme decides. "mailto:x" stops at the colon and
// counts; "a/b:c" stops at the slash and "1a:b" at the leading digit, so both are relative.
bool hasSchemeOrHost(std::string_view url) {
  if (url.substr(0, 2) == "//") return true;
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

std::string hexEscapeNonAscii(std::string_view s) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Byte 0xE9 becomes %E9. ASCII passes unchanged, the percent sign included, so escapes already
    // present are not doubled.
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(Hex[c >> 4]);
      out.push_back(Hex[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void WriteError(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text);
  body.push_back('\n');
  (void)w.write(body);
}

void NotFound(ResponseWriter& w) { WriteError(w, StatusNotFound, "404 page not found"); }

void WriteJson(ResponseWriter& w, int status, std::string_view jsonText) {
  Headers& h = w.header();
  h.set("Content-Type", "application/json");
  h.set("Cache-Control", "no-store");
  w.writeHeader(status);
  (void)w.write(jsonText);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  std::string url(location);
  if (!hasSchemeOrHost(url)) {
    std::string oldPath = r.path().empty() ? "/" : r.path();
    if (url.empty() || url.front() != '/') {
      // Keeps the request path through its last slash: "/docs/a" and "b?x=1" give "/docs/b?x=1".
      url = oldPath.substr(0, oldPath.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is set aside while the path is cleaned, so dots and slashes inside it stay as
    // written.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = detail::cleanPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  Headers& h = w.header();
  // Read before this function sets its own type: a type set by the caller is kept, and then no
  // link body is written.
  bool hadType = h.has("Content-Type");
  h.set("Location", hexEscapeNonAscii(url));
  if (!hadType && (r.method() == "GET" || r.method() == "HEAD")) {
    h.set("Content-Type", "text/html; charset=utf-8");
  }
  w.writeHeader(status);
  if (!hadType && r.method() == "GET") {
    std::string body = "<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
    (void)w.write(body);
  }
}

}  // namespace vorn::http
