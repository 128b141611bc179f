/*
 * Compares the path, escaped path and query of a Request with what url::ParseRequestURI gives,
 * first for a fixed list and then for random targets.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "http/request.hpp"
#include "url/url.hpp"

namespace vorn::http {
namespace {

// Plain targets skip the URL parser: every target must still give the path, escaped path
// and query the parser gives.
TEST(RequestTarget, PlainPathsReadAsTheParserReadsThem) {
  auto agree = [](const std::string& target) {
    auto u = url::ParseRequestURI(target);
    ASSERT_TRUE(u.ok()) << target;
    Request r("GET", target);
    // The parser may leave the path empty, where Request answers "/".
    EXPECT_EQ(r.path(), u->path.empty() ? "/" : u->path) << target;
    EXPECT_EQ(r.escapedPath(), u->path.empty() ? "/" : u->escapedPath()) << target;
    EXPECT_EQ(r.rawQuery(), u->rawQuery) << target;
  };
  for (std::string t : {"/", "/style.css", "/assets/hls/hls.light.js", "/a/b/", "/a/../b", "/./x", "/~user/._-",
                        "//x", "/a//b", "/a?b=1", "/a%41", "/a%2Fb", "/caf%C3%A9", "/a;b", "/a:b", "/a@b", "/a+b",
                        "/a,b", "/a=b", "/a&b", "/a$b", "/a*b", "/a!b", "/a'b", "/a(b)", "/a#b"})
    agree(t);
  // The fixed seed yields the same 5000 targets on each run, so a failure can be repeated.
  std::mt19937 rng(39);
  const std::string alphabet = "aZ09-_.~/%41?=&;:@+,$*!'()#";
  for (int i = 0; i < 5000; ++i) {
    std::string t = "/";
    for (int n = int(rng() % 12); n > 0; --n) t += alphabet[rng() % alphabet.size()];
    // Random text can hold a broken escape such as "%Z"; targets the parser refuses are skipped,
    // since agree requires it to succeed.
    if (url::ParseRequestURI(t).ok()) agree(t);
  }
}

}  // namespace
}  // namespace vorn::http
