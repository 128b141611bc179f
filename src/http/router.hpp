#pragma once
// Method-and-pattern routing. A pattern is "[METHOD ][HOST]/path", where a path segment may
// be a wildcard "{name}", the last one "{name...}" (the rest of the path) or "{$}" (the path
// ends here); a path ending in "/" matches its whole subtree. The most specific pattern
// wins; a GET pattern answers HEAD too; a path known only for other methods answers 405 with
// Allow; unclean paths are redirected to their clean form, "/tree" to "/tree/" when only the
// subtree exists; nothing matching is 404 "404 page not found".
// "OPTIONS *" is answered 200 with no body.
// Registering a pattern twice, or two patterns that match some request alike (neither more
// specific), is a programming error: handle() throws std::logic_error.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace vorn::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void handle(std::string_view pattern, Handler handler);
  // Routes one request (sets its path values).
  void serve(ResponseWriter& w, Request& r) const;
  // A handler that routes through this router; the router must outlive it.
  Handler handler() const;
  // Every registered pattern as it was given, in registration order.
  std::vector<std::string> patterns() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Removes `prefix` from the request path before calling `next`; a path without the prefix
// gets 404.
Handler StripPrefix(std::string prefix, Handler next);

}  // namespace vorn::http
