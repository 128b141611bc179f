/*
 * Sends recorded requests through Router and checks which pattern answers. Handlers made by named
 * write their own name and path values, so the body tells which route won and what it captured.
 * serve runs one request and returns the status, body, Location and Allow. A fixture holds one
 * larger route table for the tests on precedence, 405 answers and redirects, while the others
 * build small routers for conflicts, missing routes and prefix stripping.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "server_harness.hpp"
#include "http/writers.hpp"

namespace vorn::http {
namespace {

using testing::RecordingWriter;

// A handler that answers its name followed by the path values it was given.
Handler named(std::string name, std::vector<std::string> values = {}) {
  // Captured by copy, because the handler is called long after this function has returned.
  return [name, values](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& v : values) out += ":" + std::string(r.pathValue(v));
    (void)w.write(out);
  };
}

struct Served {
  int status;
  std::string body;
  std::string location;
  std::string allow;
};

Served serve(const Router& router, std::string method, std::string target, std::string host = "127.0.0.1:8787") {
  Request r(std::move(method), target);
  r.setHost(host);
  RecordingWriter w;
  router.serve(w, r);
  return {w.status(), w.body, std::string(w.sent().get("Location")), std::string(w.sent().get("Allow"))};
}

class DashboardLikeRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    router.handle("GET /api/health", named("health"));
    router.handle("GET /api/cameras/{camera}/frame", named("frame", {"camera"}));
    router.handle("GET /api/cameras/bound", named("bound"));
    // A GET pattern of this shape could not be added: it and {camera}/frame would both match
    // /api/cameras/bound/frame with neither more specific, and handle would throw. The different
    // methods keep them apart.
    router.handle("PUT /api/cameras/bound/{id}", named("put-bound", {"id"}));
    router.handle("DELETE /api/cameras/bound/{id}", named("delete-bound", {"id"}));
    router.handle("GET /api/recordings/{camera}/{clip}/playback/{asset}", named("playback", {"camera", "clip", "asset"}));
    router.handle("GET /api/", named("api-not-found"));
    router.handle("GET /", named("files"));
    router.handle("GET /files/{path...}", named("rest", {"path"}));
    // {$} matches the bare trailing slash only, so /exact/more falls through to "GET /".
    router.handle("GET /exact/{$}", named("exact"));
    router.handle("GET /tree/", named("tree"));
    router.handle("POST /only", named("only"));
    router.handle("GET example.com/host", named("with-host"));
    router.handle("GET /host", named("without-host"));
  }
  Router router;
};

TEST_F(DashboardLikeRouter, PicksTheMostSpecificPattern) {
  // GET patterns also answer HEAD. GET /api/cameras/bound/x1 has only PUT and DELETE at that depth
  // and so falls back to the subtree "GET /api/". Path values arrive decoded: b%2Fc is one segment
  // when matched, but reads as b/c. An empty host stands for the default one.
  struct Case {
    std::string method, target, host;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/health", "", 200, "health"},
      {"HEAD", "/api/health", "", 200, "health"},
      {"GET", "/api/cameras/front-door/frame", "", 200, "frame:front-door"},
      {"GET", "/api/cameras/a%20b/frame", "", 200, "frame:a b"},
      {"GET", "/api/cameras/bound", "", 200, "bound"},
      {"PUT", "/api/cameras/bound/x1", "", 200, "put-bound:x1"},
      {"DELETE", "/api/cameras/bound/x1", "", 200, "delete-bound:x1"},
      {"GET", "/api/cameras/bound/x1", "", 200, "api-not-found"},
      {"GET", "/api/nothing/here", "", 200, "api-not-found"},
      {"GET", "/api/recordings/cam/clip-1/playback/seg.ts", "", 200, "playback:cam:clip-1:seg.ts"},
      {"GET", "/index.js", "", 200, "files"},
      {"GET", "/", "", 200, "files"},
      {"GET", "/files/a/b%2Fc", "", 200, "rest:a/b/c"},
      {"GET", "/files/", "", 200, "rest:"},
      {"GET", "/exact/", "", 200, "exact"},
      {"GET", "/exact/more", "", 200, "files"},
      {"GET", "/tree/sub/leaf", "", 200, "tree"},
      {"GET", "/host", "example.com:8080", 200, "with-host"},
      {"GET", "/host", "other.example:8080", 200, "without-host"},
      {"POST", "/only", "", 200, "only"},
  };
  for (const auto& c : cases) {
    auto s = serve(router, c.method, c.target, c.host.empty() ? "127.0.0.1:8787" : c.host);
    EXPECT_EQ(s.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(s.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(DashboardLikeRouter, AnswersOtherMethodsWithAllow) {
  // Allow gathers the methods of all patterns that match the path, sorted, with HEAD wherever GET
  // is. For bound/x1, PUT and DELETE come from the {id} routes and GET from the wider "GET /api/"
  // and "GET /".
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"POST", "/api/health", "GET, HEAD"},
      {"PATCH", "/api/cameras/bound/x1", "DELETE, GET, HEAD, PUT"},
      {"POST", "/api/health/dashboard-ready", "GET, HEAD"},
      {"DELETE", "/", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    auto s = serve(router, c.method, c.target);
    EXPECT_EQ(s.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(s.allow, c.allow) << c.method << " " << c.target;
    EXPECT_EQ(s.body, "Method Not Allowed\n");
  }
}

TEST_F(DashboardLikeRouter, RedirectsUncleanPathsAndBareSubtrees) {
  // Cleaning and the added slash come before the catch-all "GET /", which would otherwise answer
  // /a//b or /exact itself. The query is carried over to the new location.
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/a//b", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/x/../api/health?q=1", "/api/health?q=1"},
      {"/api/health/", "/api/health/"},  // clean already: no redirect
      {"/files", "/files/"},
      {"/exact", "/exact/"},
      {"/tree?x=1", "/tree/?x=1"},
  };
  for (const auto& c : cases) {
    auto s = serve(router, "GET", c.target);
    // Equal target and location mark a row that must be served and not redirected; /api/health/ is
    // answered by "GET /api/".
    if (c.target == c.location) {
      EXPECT_EQ(s.status, 200) << c.target;
      continue;
    }
    EXPECT_EQ(s.status, 301) << c.target;
    EXPECT_EQ(s.location, c.location) << c.target;
  }
}

TEST(Router, AnswersNotFoundWhenNothingMatches) {
  Router router;
  router.handle("GET /api/health", named("health"));
  auto s = serve(router, "GET", "/api/other");
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.body, "404 page not found\n");
  Request r("GET", "/nothing");
  RecordingWriter w;
  router.serve(w, r);
  EXPECT_EQ(w.sent().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent().get("X-Content-Type-Options"), "nosniff");
  // Added after the router has already served requests. The path now matches under another method,
  // so the answer is 405 and no longer 404.
  router.handle("POST /only", named("only"));
  auto other = serve(router, "GET", "/only");
  EXPECT_EQ(other.status, 405);
  EXPECT_EQ(other.allow, "POST");
}

TEST(Router, MethodlessPatternsMatchEveryMethodBelowSpecificOnes) {
  Router router;
  router.handle("/any", named("any"));
  router.handle("POST /any", named("post-any"));
  EXPECT_EQ(serve(router, "DELETE", "/any").body, "any");
  EXPECT_EQ(serve(router, "GET", "/any").body, "any");
  EXPECT_EQ(serve(router, "POST", "/any").body, "post-any");
}

TEST(Router, RefusesDuplicateConflictingAndMalformedPatterns) {
  // Two patterns conflict when some request fits both and neither is narrower. /a/{x} and /{y}/b
  // both match /a/b; "GET /" is narrower by method but "/x" by path. "GET /a/{x}" with "GET /a/b"
  // is fine, as the literal is the narrower one. Wildcard names do not count, so {x} and {y} are
  // duplicates.
  struct Case {
    std::string first, second;
    bool refused;
  } cases[] = {
      {"GET /a", "GET /a", true},
      {"/a/{x}", "/{y}/b", true},
      {"GET /", "/x", true},
      {"GET /a/", "GET /a/{rest...}", true},
      {"GET /a/{x}", "GET /a/{y}", true},
      {"GET /a/{x}", "GET /a/b", false},
      {"GET /a/{$}", "GET /a/", false},
      {"GET /x", "HEAD /x", false},
      {"GET /x", "POST /x", false},
      {"example.com/x", "/x", false},
      {"GET /a/{x}/c", "GET /a/b/{y}", true},
  };
  for (const auto& c : cases) {
    Router router;
    router.handle(c.first, named("first"));
    if (c.refused) {
      EXPECT_THROW(router.handle(c.second, named("second")), std::logic_error) << c.first << " vs " << c.second;
    } else {
      EXPECT_NO_THROW(router.handle(c.second, named("second"))) << c.first << " vs " << c.second;
    }
  }
  // Malformed patterns are refused at registration with the same exception type as conflicts.
  for (std::string bad : {"", "GET", "GET /a/{b", "GET /{a}/{a}", "GET /a/{x...}/b", "GET /a/b{c}", "GET /a/../b",
                          "GET /{$}/x", "GET /{}"}) {
    Router router;
    EXPECT_THROW(router.handle(bad, named("bad")), std::logic_error) << bad;
  }
}

// Route tables are built once at start-up, where nothing catches: the message reaches stderr.
TEST(RouterDeathTest, RegisteringTwiceEndsTheProgram) {
  // An exception that leaves a noexcept function calls std::terminate, which gives the same end as
  // an uncaught one at start-up.
  auto buildTable = []() noexcept {
    Router router;
    router.handle("GET /api/health", named("a"));
    router.handle("GET /api/health", named("b"));
  };
  // The statement runs in a child process, and the text is a regular expression matched against
  // its stderr.
  EXPECT_DEATH(buildTable(),
      "pattern \"GET /api/health\" conflicts with pattern \"GET /api/health\"");
}

TEST(Router, StripPrefixHandsTheRestToTheInnerHandler) {
  Router inner;
  inner.handle("GET /api/health", named("health"));
  Router outer;
  // The pattern ends in a slash but the prefix does not, so the inner router sees "/api/health"
  // with its leading slash intact.
  outer.handle("GET /v1/desktop/web/", StripPrefix("/v1/desktop/web", inner.handler()));
  EXPECT_EQ(serve(outer, "GET", "/v1/desktop/web/api/health").body, "health");
  Request r("GET", "/elsewhere");
  RecordingWriter w;
  // A path without the prefix is answered with 404.
  StripPrefix("/v1", inner.handler())(w, r);
  EXPECT_EQ(w.status(), 404);
}

}  // namespace
}  // namespace vorn::http
