/*
 * Looks up a request cookie by name and builds a Set-Cookie field for an answer. Reading is
 * lenient: a pair that does not fit is skipped and the search goes on into later pairs and fields.
 * Writing is strict: name and value are checked before the answer's headers are touched. Both
 * directions use the same two byte checks.
 */
#include "http/cookies.hpp"

#include "http/headers.hpp"

namespace vorn::http {
namespace {

bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// The bytes a cookie value may hold (RFC 6265 cookie-octet, plus space and comma as Go allows).
bool valueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::optional<std::string> parseValue(std::string_view v) {
  // The length test keeps a lone quote from passing as a pair; it then fails the byte check below.
  // Two quotes give an empty value.
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v)
    if (!valueByte(c)) return std::nullopt;
  return std::string(v);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> Cookie(const Request& r, std::string_view name) {
  for (std::string_view line : r.headers().values("Cookie")) {
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view part = trimSpace(line.substr(0, semi));
      // The last pair needs its own case: npos + 1 wraps to 0, so the same line would be scanned
      // forever.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view n = part.substr(0, eq);
      if (n != name || !validName(n)) continue;
      // A matching name with a bad value does not end the search; a later pair can still win.
      if (auto v = parseValue(part.substr(eq + 1))) return v;
    }
  }
  return std::nullopt;
}

bool AddSetCookie(ResponseWriter& w, const SetCookie& c) {
  if (!validName(c.name)) return false;
  for (unsigned char ch : c.value)
    if (!valueByte(ch)) return false;
  std::string line = c.name + "=" + c.value;
  if (!c.path.empty()) line += "; Path=" + c.path;
  if (c.httpOnly) line += "; HttpOnly";
  if (c.secure) line += "; Secure";
  switch (c.sameSite) {
    case SameSite::Unset: break;
    case SameSite::Lax: line += "; SameSite=Lax"; break;
    case SameSite::Strict: line += "; SameSite=Strict"; break;
    case SameSite::None: line += "; SameSite=None"; break;
  }
  w.header().add("Set-Cookie", line);
  return true;
}

}  // namespace vorn::http
