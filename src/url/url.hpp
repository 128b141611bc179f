#pragma once
// URLs parsed and printed with Go net/url behaviour, so that stored and compared URL texts
// read as the rest of the appliance's ecosystem writes them.
//
// Parse matches Go's url.Parse:
//  - the fragment is cut at the first "#" and percent-decoded; the rest may hold no control
//    byte (below 0x20, or 0x7f);
//  - a scheme is letters, then letters, digits, "+-."; it is lower-cased; ":" first fails;
//  - after a scheme, text that does not start with "/" is opaque ("mailto:x@y");
//  - "//" starts the authority: user information up to the last "@" (each of user and
//    password percent-decoded), then the host with an optional ":port" of digits; an IPv6
//    literal sits in brackets, with "%25" before a zone;
//  - the path is percent-decoded into `path`, and `rawPath` keeps the text as written when
//    escaping `path` again would give a different text;
//  - the query after the first "?" stays raw; a lone trailing "?" sets `forceQuery`.
// One stricter rule than older Go releases, as in current ones: a host outside brackets may
// hold only one ":" ("http://a:1:2/" and "http://::1/" fail).
// Errors read "parse URL: <cause>" and never repeat the URL or its port text, which may
// carry a password.
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "url/escape.hpp"
#include "url/values.hpp"

namespace vorn::url {

// A user name and an optional password, held decoded.
class Userinfo {
 public:
  static Userinfo User(std::string username) { return Userinfo(std::move(username), std::nullopt); }
  static Userinfo UserPassword(std::string username, std::string password) {
    return Userinfo(std::move(username), std::move(password));
  }
  const std::string& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  // "user" or "user:password", escaped for the user-information part.
  std::string string() const;
  bool operator==(const Userinfo&) const = default;

 private:
  Userinfo(std::string u, std::optional<std::string> p) : username_(std::move(u)), password_(std::move(p)) {}
  std::string username_;
  std::optional<std::string> password_;
};

struct URL {
  std::string scheme;               // lower case
  std::string opaque;               // rootless text after "scheme:"
  std::optional<Userinfo> user;
  std::string host;                 // "host" or "host:port"; IPv6 literals keep their brackets
  std::string path;                 // decoded
  std::string rawPath;              // the path as written, when it differs from the default escaping
  bool omitHost = false;            // "scheme:/path", written back without "//"
  bool forceQuery = false;          // a "?" with nothing after it
  std::string rawQuery;             // without the "?"
  std::string fragment;             // decoded, without the "#"
  std::string rawFragment;

  // The stable text form Go's URL.String prints.
  std::string string() const;
  // string() with a password replaced by "xxxxx", for logs.
  std::string redacted() const;
  // The host without the port and without IPv6 brackets.
  std::string hostname() const;
  // The port digits, or "" when none is given.
  std::string port() const;
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // The raw query parsed; malformed pairs are left out.
  Values query() const;
  // The path and query as sent in an HTTP request line ("/" when the path is empty).
  std::string requestURI() const;
  bool isAbs() const { return !scheme.empty(); }
};

Result<URL> Parse(std::string_view rawURL);
// For a request target: no fragment is split off, and the text must be absolute ("/...")
// or carry a scheme; "*" is accepted as a path.
Result<URL> ParseRequestURI(std::string_view rawURL);

}  // namespace vorn::url
