/*
 * Splits URL text into the fields of a URL and joins them again. Parse cuts the fragment off first
 * and ParseRequestURI does not; both then run parse, which peels off scheme, query, authority and
 * path in that order, each step working on what the previous one left. Text is split at its
 * delimiters before it is decoded, so an escaped delimiter stays data. Printing starts from the
 * decoded fields and uses the raw path or fragment only while it still agrees with them.
 */
#include "url/url.hpp"

#include "text/ascii.hpp"

namespace vorn::url {

using detail::Part;

namespace {

Error parseError(Error cause) { return Error("parse URL", std::move(cause), &InvalidURL); }
Error fault(std::string text) { return Error(std::move(text), &InvalidURL); }

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Splits off "scheme:". A text whose first character cannot start a scheme, or that meets
// any other character before ":", has no scheme.
Result<std::string_view> takeScheme(std::string_view& rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return fault("missing protocol scheme");
      const std::string_view scheme = rest.substr(0, i);
      // Moves the caller's view past the colon: "a+b:x" returns "a+b" and leaves "x".
      rest.remove_prefix(i + 1);
      return scheme;
    }
    // The caller's view is untouched here, so "foo/bar:baz" stops at "/" and stays whole, to be
    // read as a path.
    return std::string_view();
  }
  return std::string_view();
}

// Looks at the form only: an empty text, ":" and ":99999" all pass.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Go quotes the text after the host here; a login typed without "@" would put a password
// there, so the sentence stays fixed.
Error badPort() { return fault("invalid port after host"); }

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return fault("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return badPort();
    // The zone is decoded by other rules than the address, so the text is cut in three:
    // "[fe80::1%25en0]:80" gives "[fe80::1", "%25en0" and "]:80", which join to
    // "[fe80::1%en0]:80".
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = detail::unescape(host.substr(0, zone), Part::Host);
      if (!h1.ok()) return h1.error();
      auto h2 = detail::unescape(host.substr(zone, close - zone), Part::Zone);
      if (!h2.ok()) return h2.error();
      auto h3 = detail::unescape(host.substr(close), Part::Host);
      if (!h3.ok()) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    // Cut at the first colon, so that a second one lands in the port text and fails the digit
    // check: "a:1:2" leaves ":1:2".
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return badPort();
  }
  return detail::unescape(host, Part::Host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status parseAuthority(std::string_view authority, URL& u) {
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  // Stored before the user information is checked; when that fails, parse returns the error and
  // drops the half-filled URL.
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return fault("invalid userinfo");
  const auto colon = info.find(':');
  // Without a colon the length is npos and the name takes the whole text. Splitting before
  // decoding lets "a%3Ab:c" give the name "a:b" and the password "c".
  auto name = detail::unescape(info.substr(0, colon), Part::UserPassword);
  if (!name.ok()) return name.error();
  // No password and an empty password stay distinct: "u@" has none and prints without a colon,
  // "u:@" has an empty one and prints with it.
  if (colon == std::string_view::npos) {
    u.user = Userinfo::User(std::move(*name));
    return {};
  }
  auto password = detail::unescape(info.substr(colon + 1), Part::UserPassword);
  if (!password.ok()) return password.error();
  u.user = Userinfo::UserPassword(std::move(*name), std::move(*password));
  return {};
}

Status setPath(URL& u, std::string_view p) {
  auto path = detail::unescape(p, Part::Path);
  if (!path.ok()) return path.error();
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b", so the written form has to be kept.
  // "/a%20b" comes back unchanged and leaves rawPath empty.
  u.rawPath = detail::escape(u.path, Part::Path) == p ? std::string() : std::string(p);
  return {};
}

Status setFragment(URL& u, std::string_view f) {
  auto frag = detail::unescape(f, Part::Fragment);
  if (!frag.ok()) return frag.error();
  u.fragment = std::move(*frag);
  u.rawFragment = detail::escape(u.fragment, Part::Fragment) == f ? std::string() : std::string(f);
  return {};
}

Result<URL> parse(std::string_view raw, bool viaRequest) {
  if (hasControlByte(raw)) return fault("invalid control character in URL");
  if (raw.empty() && viaRequest) return fault("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }

  std::string_view rest = raw;
  auto scheme = takeScheme(rest);
  if (!scheme.ok()) return scheme.error();
  u.scheme = text::Lower(*scheme);

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      u.opaque = std::string(rest);
      // Host and path stay empty, but the query is already split off: "mailto:x@y?z" has the
      // opaque text "x@y" and the raw query "z".
      return u;
    }
    if (viaRequest) return fault("invalid URI for request");
    // "cache_object:foo/bar" is no relative path: its first segment would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return fault("first path segment in URL cannot contain colon");
  }

  const bool twoSlashes = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  const bool threeSlashes = twoSlashes && rest.size() >= 3 && rest[2] == '/';
  if ((!u.scheme.empty() || (!viaRequest && !threeSlashes)) && twoSlashes) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st.ok()) return st.error();
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omitHost = true;
  }

  if (auto st = setPath(u, rest); !st.ok()) return st.error();
  return u;
}

// Go's splitHostPort for URL hosts: a trailing ":digits" is the port, brackets are dropped.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  // An IPv6 literal holds several colons, so the last one is tried. In "[::1]:80" it starts the
  // port; in "[::1]" it is followed by "1]", which is no port, so the text stays whole until the
  // brackets are dropped.
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string Userinfo::string() const {
  std::string s = detail::escape(username_, Part::UserPassword);
  if (password_) s += ':' + detail::escape(*password_, Part::UserPassword);
  return s;
}

Result<URL> Parse(std::string_view rawURL) {
  const auto hash = rawURL.find('#');
  // Cutting at "#" first keeps a "?" or ":" in the fragment from being taken for a delimiter.
  // Without a "#" the length is npos and the whole text is parsed.
  auto u = parse(rawURL.substr(0, hash), false);
  if (!u.ok()) return parseError(u.error());
  // A lone trailing "#" leaves the fragment empty, and string() does not write it back.
  if (hash == std::string_view::npos || hash + 1 == rawURL.size()) return u;
  if (auto st = setFragment(*u, rawURL.substr(hash + 1)); !st.ok()) return parseError(st.error());
  return u;
}

Result<URL> ParseRequestURI(std::string_view rawURL) {
  auto u = parse(rawURL, true);
  if (!u.ok()) return parseError(u.error());
  return u;
}

std::string URL::escapedPath() const {
  // The fields are public, so path may have changed since parsing. With rawPath "/a%2Fb" and path
  // set to "/c", the raw text decodes to "/a/b", does not match, and "/c" is escaped afresh.
  if (!rawPath.empty() && detail::validEncoded(rawPath, Part::Path)) {
    auto p = detail::unescape(rawPath, Part::Path);
    if (p.ok() && *p == path) return rawPath;
  }
  // The path rules would turn this into "%2A".
  if (path == "*") return "*";
  return detail::escape(path, Part::Path);
}

std::string URL::escapedFragment() const {
  if (!rawFragment.empty() && detail::validEncoded(rawFragment, Part::Fragment)) {
    auto f = detail::unescape(rawFragment, Part::Fragment);
    if (f.ok() && *f == fragment) return rawFragment;
  }
  return detail::escape(fragment, Part::Fragment);
}

std::string URL::string() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        authority = !host.empty() || !path.empty() || user;
        if (authority) buf += "//";
        if (user) {
          buf += user->string();
          buf += '@';
        }
        if (!host.empty()) buf += detail::escape(host, Part::Host);
      }
    }
    const std::string p = escapedPath();
    // A path set by hand may lack its slash; host "a" and path "b" would otherwise run together as
    // "ab".
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    // Without an authority a path "//x" would read back as the host x ("///x" reads as a
    // path): "/.//x" keeps it a path.
    if (!authority && p.starts_with("//") && !p.starts_with("///")) buf += "/.";
    if (buf.empty()) {
      // A first segment with ":" would read as a scheme: "./this:that".
      if (std::string_view(p).substr(0, p.find('/')).find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    buf += '?';
    buf += rawQuery;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += escapedFragment();
  }
  return buf;
}

std::string URL::redacted() const {
  // A user name without a password has nothing to hide, so the plain form is returned.
  if (!user || !user->password()) return string();
  URL copy = *this;
  copy.user = Userinfo::UserPassword(user->username(), "xxxxx");
  return copy.string();
}

std::string URL::hostname() const { return std::string(splitHostPort(host).first); }
std::string URL::port() const { return std::string(splitHostPort(host).second); }

Values URL::query() const {
  Values v;
  (void)ParseQuery(rawQuery, v);
  return v;
}

std::string URL::requestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = escapedPath();
    if (result.empty()) result = "/";
  } else if (result.rfind("//", 0) == 0) {
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

}  // namespace vorn::url
