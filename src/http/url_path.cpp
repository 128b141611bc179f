#include "http/url_path.hpp"

#include <vector>

namespace vorn::http::detail {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreservedOrPathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> unescape(std::string_view s, bool query) {
  if (s.find('%') == std::string_view::npos && (!query || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (unreservedOrPathSafe(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(Hex[c >> 4]);
      out.push_back(Hex[c & 15]);
    }
  }
  return out;
}

bool validEncodedPath(std::string_view raw) {
  for (unsigned char c : raw) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (!unreservedOrPathSafe(c)) return false;
    }
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Fast path: already clean.
  bool clean = p.front() == '/';
  for (std::size_t i = 0; clean && i < p.size(); ++i) {
    if (p[i] != '/') continue;
    if (i + 1 < p.size() && p[i + 1] == '/') clean = false;
    else if (p.substr(i + 1, 2) == "." && i + 2 == p.size()) clean = false;
    else if (p.substr(i + 1, 2) == "./") clean = false;
    else if (p.substr(i + 1, 3) == "../" || (p.substr(i + 1, 2) == ".." && i + 3 == p.size())) clean = false;
  }
  if (clean && p.size() > 1 && p.back() == '/') clean = false;
  if (clean) return std::string(p);

  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out = "/";
  return out;
}

std::string cleanPathKeepSlash(std::string_view p) {
  if (p.empty()) return "/";
  std::string np = cleanPath(p);
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string_view stripHostPort(std::string_view h) {
  if (h.empty()) return h;
  if (h.front() == '[') {
    auto end = h.find(']');
    if (end == std::string_view::npos) return h;
    if (end + 1 == h.size() || h[end + 1] != ':') return h;
    return h.substr(1, end - 1);
  }
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return h;
  if (h.find(':') != colon) return h;  // a bare IPv6 address
  return h.substr(0, colon);
}

}  // namespace vorn::http::detail
