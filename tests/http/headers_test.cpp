/*
 * Checks how field names are put into canonical form, which ones count as valid tokens, and that
 * adding, setting and looking up agree whatever case the caller writes.
 */
#include "http/headers.hpp"

#include <gtest/gtest.h>

namespace vorn::http {
namespace {

TEST(Headers, CanonicalNamesAndTokens) {
  // The first letter and each letter after a hyphen become upper case, the others lower. An
  // underscore starts no new word, so x_y gives X_y. A name that is no token comes back unchanged.
  struct Case {
    std::string_view in, canonical;
    bool token;
  } cases[] = {
      {"content-type", "Content-Type", true},   {"CONTENT-LENGTH", "Content-Length", true},
      {"Content-Type", "Content-Type", true},   {"x-forwarded-for", "X-Forwarded-For", true},
      {"sec-websocket-key", "Sec-Websocket-Key", true}, {"a--b", "A--B", true},
      {"etag", "Etag", true},                   {"x_y", "X_y", true},
      {"bad name", "bad name", false},          {"bad:name", "bad:name", false},
      {"ümlaut", "ümlaut", false},              {"", "", false},
      {"line\r\nbreak", "line\r\nbreak", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Headers::canonicalName(c.in), c.canonical) << c.in;
    EXPECT_EQ(ValidFieldName(c.in), c.token) << c.in;
  }
  Headers h;
  h.add("x-multi", "one");
  h.add("X-MULTI", "two");
  h.set("x-Single", "1");
  EXPECT_EQ(h.values("X-Multi"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(h.fields().front().first, "X-Multi");
  EXPECT_EQ(h.get("X-SINGLE"), "1");
}

}  // namespace
}  // namespace vorn::http
