/*
 * Checks cookie reading from request headers against a table of cases, and the exact Set-Cookie
 * lines written to a recording writer.
 */
#include "http/cookies.hpp"

#include <gtest/gtest.h>

#include "http/server_harness.hpp"

namespace vorn::http {
namespace {

TEST(Cookies, ReadsTheFirstValidCookieOfAName) {
  struct Case {
    std::vector<const char*> fields;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"a=1; sid=abc; b=2"}, "abc"},
      {{"sid=\"quoted\""}, "quoted"},
      {{"  sid = x"}, std::nullopt},  // a space before "=" makes another name
      {{"sid=bad\\value; sid=good"}, "good"},
      {{"other=1", "sid=second-field"}, "second-field"},
      {{"SID=upper"}, std::nullopt},
      {{"sid="}, ""},
      {{"sidx=1;sid=2"}, "2"},
  };
  // An absent cookie gives nullopt, while "sid=" gives an empty string. The backslash makes
  // "bad\value" invalid, so reading goes on to "good".
  for (const Case& c : cases) {
    Request r("GET", "/");
    for (const char* f : c.fields) r.headers().add("Cookie", f);
    EXPECT_EQ(Cookie(r, "sid"), c.want) << (c.fields.empty() ? "" : c.fields[0]);
  }
}

TEST(Cookies, WritesAttributesAndRefusesBadBytes) {
  testing::RecordingWriter w;
  // The fourth value turns on HttpOnly, as the two expected lines show.
  EXPECT_TRUE(AddSetCookie(w, {"korvel_vorn_user", "tok-_1", "/", true, false, SameSite::Lax}));
  EXPECT_TRUE(AddSetCookie(w, {"korvel_vorn_role", "ADMIN", "/", false, false, SameSite::Lax}));
  EXPECT_FALSE(AddSetCookie(w, {"bad name", "x"}));
  EXPECT_FALSE(AddSetCookie(w, {"n", "a;b"}));
  auto values = w.header().values("Set-Cookie");
  // Four calls but two headers: a refused cookie must leave nothing behind.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "korvel_vorn_user=tok-_1; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(values[1], "korvel_vorn_role=ADMIN; Path=/; SameSite=Lax");
}

}  // namespace
}  // namespace vorn::http
