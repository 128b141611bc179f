/*
 * Turns registered patterns into a tree of nodes and walks that tree for each request.
 * Registration parses the text, compares it with the earlier patterns and throws on a conflict, so
 * a lookup can take the first hit in a fixed order without ranking candidates. The tree branches
 * by host, then method, then path segment; an empty host or method key means no restriction.
 * Serving cleans the path, looks it up, and then redirects, refuses or calls the handler. Nothing
 * is locked, so registration has to be complete before other threads serve requests.
 */
#include "http/router.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"
#include "http/url_path.hpp"
#include "url/escape.hpp"
#include "http/writers.hpp"

namespace vorn::http {
namespace {

// One parsed path segment. A literal is stored decoded, so "/%61" and "/a" are the same segment. A
// trailing slash becomes a wild, multi segment with an empty name, which matches like "{name...}"
// but records no value.
struct Segment {
  std::string s;  // literal text, wildcard name, or "/" for {$}
  bool wild = false;
  bool multi = false;
};

struct Pattern {
  std::string text;
  std::string method;
  std::string host;
  std::vector<Segment> segments;
  Handler handler;
  const Segment& last() const { return segments.back(); }
};

enum class Relation { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Relation inverse(Relation r) {
  if (r == Relation::MoreGeneral) return Relation::MoreSpecific;
  if (r == Relation::MoreSpecific) return Relation::MoreGeneral;
  return r;
}

// Merges the relations of two independent parts, such as method and path, into one for the whole.
// Being wider in one part and narrower in the other gives Overlaps: "GET /a/{x}" against "/a/b"
// has the narrower method but the wider path, so neither wins for "GET /a/b".
Relation combine(Relation r1, Relation r2) {
  switch (r1) {
    case Relation::Equivalent:
      return r2;
    case Relation::Disjoint:
      return Relation::Disjoint;
    case Relation::Overlaps:
      return r2 == Relation::Disjoint ? Relation::Disjoint : Relation::Overlaps;
    case Relation::MoreGeneral:
    case Relation::MoreSpecific:
      if (r2 == Relation::Equivalent) return r1;
      if (r2 == inverse(r1)) return Relation::Overlaps;
      return r2;
  }
  return Relation::Disjoint;
}

Relation compareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Relation::Equivalent;
  if (p1.method.empty()) return Relation::MoreGeneral;
  if (p2.method.empty()) return Relation::MoreSpecific;
  // A GET pattern also serves HEAD, so it covers an explicit HEAD pattern for the same path; both
  // may be registered, and HEAD requests then go to their own.
  if (p1.method == "GET" && p2.method == "HEAD") return Relation::MoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Relation::MoreSpecific;
  return Relation::Disjoint;
}

Relation compareSegments(const Segment& s1, const Segment& s2) {
  if (s1.multi && s2.multi) return Relation::Equivalent;
  if (s1.multi) return Relation::MoreGeneral;
  if (s2.multi) return Relation::MoreSpecific;
  if (s1.wild && s2.wild) return Relation::Equivalent;
  if (s1.wild) return s2.s == "/" ? Relation::Disjoint : Relation::MoreGeneral;  // a wildcard never matches the final slash
  if (s2.wild) return s1.s == "/" ? Relation::Disjoint : Relation::MoreSpecific;
  return s1.s == s2.s ? Relation::Equivalent : Relation::Disjoint;
}

Relation comparePaths(const Pattern& p1, const Pattern& p2) {
  if (p1.segments.size() != p2.segments.size() && !p1.last().multi && !p2.last().multi) {
    return Relation::Disjoint;
  }
  Relation rel = Relation::Equivalent;
  std::size_t i = 0;
  for (; i < p1.segments.size() && i < p2.segments.size(); ++i) {
    rel = combine(rel, compareSegments(p1.segments[i], p2.segments[i]));
    if (rel == Relation::Disjoint) return rel;
  }
  if (i == p1.segments.size() && i == p2.segments.size()) return rel;
  if (p1.segments.size() < p2.segments.size() && p1.last().multi) return combine(rel, Relation::MoreGeneral);
  if (p2.segments.size() < p1.segments.size() && p2.last().multi) return combine(rel, Relation::MoreSpecific);
  // The shorter pattern has no multi segment at its end, so it cannot reach the extra segments:
  // "/a" and "/a/" share no path.
  return Relation::Disjoint;
}

// Tells whether two patterns cannot be ranked. relOut is set only once the hosts are equal and the
// methods can meet, so read it only after a true result.
bool conflicts(const Pattern& p1, const Pattern& p2, Relation* relOut) {
  // Different hosts never meet; a pattern with a host beats one without by rule.
  if (p1.host != p2.host) return false;
  Relation m = compareMethods(p1, p2);
  if (m == Relation::Disjoint) return false;
  Relation rel = combine(m, comparePaths(p1, p2));
  *relOut = rel;
  return rel == Relation::Equivalent || rel == Relation::Overlaps;
}

bool validWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string pathUnescape(std::string_view s) {
  auto u = url::PathUnescape(s);
  return u ? std::move(*u) : std::string(s);
}

[[noreturn]] void invalid(std::string_view pattern, std::string_view why) {
  throw std::logic_error("http: invalid pattern \"" + std::string(pattern) + "\": " + std::string(why));
}

// Reads from left to right: an optional method up to the first space or tab, the host up to the
// first "/", then the segments. "GET h/b/{id}/" gives method GET, host "h" and the segments "b", a
// wildcard id and the unnamed subtree. Errors throw through invalid(), before handle() has changed
// anything.
Pattern parsePattern(std::string_view s) {
  if (s.empty()) invalid(s, "empty pattern");
  Pattern p;
  p.text = std::string(s);
  std::string_view rest = s;
  if (auto i = s.find_first_of(" \t"); i != std::string_view::npos) {
    p.method = std::string(s.substr(0, i));
    rest = s.substr(i + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (p.method.empty()) invalid(s, "invalid method");
    for (unsigned char c : p.method) {
      if (!IsTokenChar(c)) invalid(s, "invalid method \"" + p.method + "\"");
    }
  }
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) invalid(s, "host/path missing /");
  p.host = std::string(rest.substr(0, slash));
  if (p.host.find('{') != std::string::npos) invalid(s, "host contains '{' (missing initial '/'?)");
  rest = rest.substr(slash);
  // serve() redirects an unclean path before it calls a handler, except for CONNECT, so such a
  // pattern would be dead. A pattern without a method is let through, since it can also serve
  // CONNECT.
  if (!p.method.empty() && p.method != "CONNECT" && std::string(rest) != detail::cleanPathKeepSlash(rest)) {
    invalid(s, "non-CONNECT pattern with unclean path can never match");
  }
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the leading "/"
    if (rest.empty()) {
      p.segments.push_back(Segment{"", true, true});  // trailing slash: the whole subtree
      break;
    }
    auto end = rest.find('/');
    std::string_view seg = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    auto brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segments.push_back(Segment{pathUnescape(seg), false, false});
      continue;
    }
    if (brace != 0) invalid(s, "bad wildcard segment (must start with '{')");
    if (seg.back() != '}') invalid(s, "bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    // {$} is stored as the literal "/", the key that firstSegment() returns for a path's final
    // slash.
    if (name == "$") {
      if (!rest.empty()) invalid(s, "{$} not at end");
      p.segments.push_back(Segment{"/", false, false});
      break;
    }
    bool multi = name.size() >= 3 && name.substr(name.size() - 3) == "...";
    if (multi) {
      name.remove_suffix(3);
      if (!rest.empty()) invalid(s, "{...} wildcard not at end");
    }
    if (name.empty()) invalid(s, "empty wildcard");
    if (!validWildcardName(name)) invalid(s, "bad wildcard name \"" + std::string(name) + "\"");
    if (!names.emplace(name).second) invalid(s, "duplicate wildcard name \"" + std::string(name) + "\"");
    p.segments.push_back(Segment{std::string(name), true, multi});
  }
  return p;
}

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One step in the tree. The pattern is borrowed from Impl::patterns and set only where a
// registration ends; nodes on the way there have a null one.
struct Node {
  const Pattern* pattern = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>> children;  // "" = one wildcard
  std::unique_ptr<Node> multi;

  Node* child(std::string_view key) const {
    auto it = children.find(key);
    return it == children.end() ? nullptr : it->second.get();
  }
  Node* addChild(std::string_view key) {
    auto& c = children[std::string(key)];
    if (!c) c = std::make_unique<Node>();
    return c.get();
  }
};

// The first segment of a path that starts with "/": "/" alone is the final-slash segment.
std::string_view firstSegment(std::string_view path, std::string_view* rest) {
  if (path == "/") {
    *rest = {};
    return "/";
  }
  path.remove_prefix(1);
  auto i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  *rest = path.substr(i);
  return path.substr(0, i);
}

// Walks one segment per call and backtracks when a branch leads nowhere. With "/a/b/c" and
// "/{x}/b/d" registered, "/a/b/d" first goes down the literal "a", fails at "d", and then succeeds
// with x = "a". matches gets the decoded values in pattern order; a failed call leaves it as it
// was.
const Node* matchPath(const Node* n, std::string_view path, std::vector<std::string>& matches) {
  if (!n) return nullptr;
  if (path.empty()) return n->pattern ? n : nullptr;
  std::string_view rest;
  std::string_view raw = firstSegment(path, &rest);
  std::string decoded;
  std::string_view seg = raw;
  // Splitting comes before decoding, so "%2F" stays inside its segment: "/a%2Fb" is one segment
  // with the value "a/b".
  if (raw.find('%') != std::string_view::npos) {
    decoded = pathUnescape(raw);
    seg = decoded;
  }
  // Literals first, then one wildcard, then the rest-of-path wildcard: registration has made
  // sure this order is the order of specificity. A wildcard never takes the final slash.
  bool finalSlash = raw == "/";
  // An encoded slash as a whole segment decodes to "/" as well. It must not reach the child kept
  // for {$}, so it is left to the wildcards.
  if (finalSlash || seg != "/") {
    if (const Node* m = matchPath(n->child(seg), rest, matches)) return m;
  }
  if (!finalSlash) {
    if (const Node* c = n->child("")) {
      matches.emplace_back(seg);
      if (const Node* m = matchPath(c, rest, matches)) return m;
      matches.pop_back();
    }
  }
  if (n->multi) {
    // The unnamed subtree records nothing, and serve() skips it in the same way. A named one takes
    // the whole rest without its first slash: "/x/y" gives "x/y".
    if (!n->multi->pattern->last().s.empty()) matches.push_back(pathUnescape(path.substr(1)));
    return n->multi.get();
  }
  return nullptr;
}

// Tells whether the match is as tight as the path allows, which decides about the added-slash
// redirect. "/tree/" has two segments and the path "/tree/" two slashes, so that is exact; "/" has
// one segment and is not exact for "/tree/", so a catch-all triggers no redirect.
bool exactMatch(const Node* n, std::string_view path) {
  if (!n) return false;
  if (!n->pattern->last().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return n->pattern->segments.size() == std::size_t(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct Router::Impl {
  // Each pattern has its own allocation, so the pointers in the tree stay valid when this vector
  // grows.
  std::vector<std::unique_ptr<Pattern>> patterns;
  Node root;

  // Tries the request's method, then GET for HEAD, then patterns without a method: the order of
  // specificity that compareMethods() defines.
  const Node* matchMethodAndPath(const Node* hostNode, std::string_view method, std::string_view path,
                                 std::vector<std::string>& matches) const {
    if (!hostNode) return nullptr;
    matches.clear();
    if (const Node* m = matchPath(hostNode->child(method), path, matches)) return m;
    if (method == "HEAD") {
      matches.clear();
      if (const Node* m = matchPath(hostNode->child("GET"), path, matches)) return m;
    }
    matches.clear();
    return matchPath(hostNode->child(""), path, matches);
  }

  const Node* match(std::string_view host, std::string_view method, std::string_view path,
                    std::vector<std::string>& matches) const {
    if (!host.empty()) {
      if (const Node* m = matchMethodAndPath(root.child(host), method, path, matches)) return m;
    }
    return matchMethodAndPath(root.child(""), method, path, matches);
  }

  void methodsFor(const Node* hostNode, std::string_view path, std::set<std::string>& out) const {
    if (!hostNode) return;
    std::vector<std::string> scratch;
    for (const auto& [method, child] : hostNode->children) {
      if (method.empty()) continue;
      scratch.clear();
      if (matchPath(child.get(), path, scratch)) out.insert(method);
    }
  }

  std::set<std::string> matchingMethods(std::string_view host, std::string path) const {
    std::set<std::string> out;
    // The second round adds a final slash, so a path whose subtree exists only for other methods
    // yields 405 rather than 404, as for POST to "/tree" with only "GET /tree/" registered.
    for (int pass = 0; pass < 2; ++pass) {
      if (!host.empty()) methodsFor(root.child(host), path, out);
      methodsFor(root.child(""), path, out);
      if (!path.empty() && path.back() == '/') break;
      path.push_back('/');
    }
    if (out.count("GET")) out.insert("HEAD");
    return out;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

// Checks for errors and conflicts before it touches the tree, so a rejected pattern leaves the
// router as it was.
void Router::handle(std::string_view patternText, Handler handler) {
  if (!handler) throw std::logic_error("http: nil handler for pattern \"" + std::string(patternText) + "\"");
  auto p = std::make_unique<Pattern>(parsePattern(patternText));
  for (const auto& other : impl_->patterns) {
    Relation rel{};
    if (conflicts(*p, *other, &rel)) {
      std::string why = rel == Relation::Equivalent ? "they match the same requests"
                                                    : "each matches requests the other does not, and some alike";
      throw std::logic_error("http: pattern \"" + p->text + "\" conflicts with pattern \"" + other->text +
                             "\": " + why);
    }
  }
  p->handler = std::move(handler);
  Node* n = impl_->root.addChild(p->host)->addChild(p->method);
  for (std::size_t i = 0; i < p->segments.size(); ++i) {
    const Segment& seg = p->segments[i];
    if (seg.multi) {
      n->multi = std::make_unique<Node>();
      n = n->multi.get();
    } else {
      n = n->addChild(seg.wild ? std::string_view() : std::string_view(seg.s));
    }
  }
  n->pattern = p.get();
  impl_->patterns.push_back(std::move(p));
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  out.reserve(impl_->patterns.size());
  for (const auto& p : impl_->patterns) out.push_back(p->text);
  return out;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  // Answered here, not by the server, so whatever wraps the router (a guard) sees it first.
  if (r.method() == "OPTIONS" && r.target() == "*") {
    w.header().set("Content-Length", "0");
    w.writeHeader(StatusOK);
    return;
  }
  std::string_view host = detail::stripHostPort(r.host());
  const std::string& escaped = r.escapedPath();
  std::vector<std::string> matches;
  const Node* n = nullptr;
  // A CONNECT path is looked up as sent, with no cleaning and no redirects.
  if (r.method() == "CONNECT") {
    n = impl_->match(host, r.method(), escaped, matches);
  } else {
    std::string path = detail::cleanPathKeepSlash(escaped);
    n = impl_->match(host, r.method(), path, matches);
    // "/tree" with only "/tree/" registered: send the client to the subtree.
    if (!exactMatch(n, path) && (path.empty() || path.back() != '/')) {
      std::vector<std::string> scratch;
      std::string withSlash = path + "/";
      if (exactMatch(impl_->match(host, r.method(), withSlash, scratch), withSlash)) {
        // Cleaning and the added slash happen in one redirect, which is why this step comes before
        // the plain cleaning redirect below.
        std::string to = url::EscapeFullPath(detail::cleanPathKeepSlash(r.path()) + "/");
        if (!r.rawQuery().empty()) to += "?" + r.rawQuery();
        Redirect(w, r, to, StatusMovedPermanently);
        return;
      }
    }
    // This comes before the 404 and 405 answers, so an unclean path is redirected even if nothing
    // matches it.
    if (path != escaped) {
      std::string to = path;
      if (!r.rawQuery().empty()) to += "?" + r.rawQuery();
      Redirect(w, r, to, StatusMovedPermanently);
      return;
    }
    if (!n) {
      auto methods = impl_->matchingMethods(host, path);
      if (!methods.empty()) {
        std::string allow;
        for (const auto& m : methods) {
          if (!allow.empty()) allow += ", ";
          allow += m;
        }
        w.header().set("Allow", allow);
        WriteError(w, StatusMethodNotAllowed, "Method Not Allowed");
        return;
      }
    }
  }
  if (!n) {
    NotFound(w);
    return;
  }
  // Values set by a router further out are dropped first. Then matches is dealt out to the named
  // wildcards in order: "/b/{id}/{rest...}" with "/b/7/x/y" has "7" and "x/y", which become id and
  // rest.
  r.clearPathValues();
  std::size_t k = 0;
  for (const Segment& seg : n->pattern->segments) {
    if (!seg.wild || seg.s.empty()) continue;
    if (k < matches.size()) r.setPathValue(seg.s, matches[k++]);
  }
  n->pattern->handler(w, r);
}

Handler Router::handler() const {
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

// Works on the decoded and the escaped path together. The escaped form is checked only when it is
// not the plain encoding of the path, as with "/static/a%2Fb": both must then start with the
// prefix, and both are cut, so the inner handler still sees "/a%2Fb".
Handler StripPrefix(std::string prefix, Handler next) {
  if (prefix.empty()) return next;
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    const std::string& p = r.path();
    const std::string& esc = r.escapedPath();
    bool rawDiffers = esc != url::EscapeFullPath(p);
    if (p.compare(0, prefix.size(), prefix) != 0 || (rawDiffers && esc.compare(0, prefix.size(), prefix) != 0)) {
      NotFound(w);
      return;
    }
    Request inner = r;
    std::string rest = p.substr(prefix.size());
    std::string restEscaped = rawDiffers ? esc.substr(prefix.size()) : url::EscapeFullPath(rest);
    inner.setPath(std::move(rest), std::move(restEscaped));
    next(w, inner);
  };
}

}  // namespace vorn::http
