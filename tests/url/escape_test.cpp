#include "url/escape.hpp"

#include <gtest/gtest.h>

#include "url/values.hpp"

namespace vorn::url {
namespace {

TEST(Escape, QueryAndPathComponentsLikeGo) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"k=v&x+y", "k%3Dv%26x%2By", "k=v&x+y"},
      {";,:@$", "%3B%2C%3A%40%24", "%3B%2C:@$"},
      {"100%", "100%25", "100%25"},
      {"\xc3\xbc\x01", "%C3%BC%01", "%C3%BC%01"},
      {"camera-1 main", "camera-1+main", "camera-1%20main"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.query).valueOr("<error>"), c.in);
    EXPECT_EQ(PathUnescape(c.path).valueOr("<error>"), c.in);
  }
}

TEST(Unescape, PlusIsABlankOnlyInQueries) {
  EXPECT_EQ(QueryUnescape("a+b%20c").valueOr("<error>"), "a b c");
  EXPECT_EQ(PathUnescape("a+b%20c").valueOr("<error>"), "a+b c");
  EXPECT_EQ(PathUnescape("%2f%2F").valueOr("<error>"), "//");
  for (const char* bad : {"%", "%g1", "%1", "a%", "%%41"}) {
    auto q = QueryUnescape(bad);
    ASSERT_FALSE(q.ok()) << bad;
    EXPECT_TRUE(q.error().is(InvalidURL));
    EXPECT_FALSE(PathUnescape(bad).ok()) << bad;
  }
  EXPECT_EQ(QueryUnescape("%g1").error().text(), "invalid URL escape \"%g1\"");
}

TEST(Values, ParseQueryKeepsOrderPerKeyAndReportsTheFirstFault) {
  Values v;
  EXPECT_TRUE(ParseQuery("a=1&b=2&a=3&k&=v&a+b=c+d&&e=", v).ok());
  EXPECT_EQ(v.all().at("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(v.get("b"), "2");
  EXPECT_EQ(v.get("k"), "");
  EXPECT_TRUE(v.has("k"));
  EXPECT_TRUE(v.has("e"));
  EXPECT_EQ(v.get(""), "v");
  EXPECT_EQ(v.get("a b"), "c d");
  EXPECT_FALSE(v.has("missing"));
  EXPECT_EQ(v.get("missing"), "");

  Values bad;
  auto st = ParseQuery("x=%zz&a;b=1&y=1", bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "invalid URL escape \"%zz\"");
  EXPECT_FALSE(bad.has("x"));
  EXPECT_EQ(bad.get("y"), "1");
  Values semi;
  EXPECT_EQ(ParseQuery("a=1;b=2", semi).error().text(), "invalid semicolon separator in query");
  EXPECT_TRUE(semi.empty());
}

TEST(Values, PairsOneAtATimeInTextOrderUntilStopped) {
  std::vector<std::string> seen;
  auto st = EachQueryPair("b=2&x=%zz&a=1&a;c&stop=1&after=1", [&](std::string& k, std::string& v) {
    seen.push_back(k + "=" + v);
    return k != "stop";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"b=2", "a=1", "stop=1"}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "invalid URL escape \"%zz\"");
}

TEST(Values, EncodeSortsKeysAndEscapes) {
  Values v;
  v.add("src", "rtsp://u:p@cam/x?subtype=0&channel=1");
  v.add("name", "camera-1");
  v.add("b", "x y");
  v.add("a", "1");
  v.add("a", "&");
  EXPECT_EQ(v.encode(), "a=1&a=%26&b=x+y&name=camera-1&src=rtsp%3A%2F%2Fu%3Ap%40cam%2Fx%3Fsubtype%3D0%26channel%3D1");
  v.set("a", "2");
  v.del("src");
  v.del("none");
  EXPECT_EQ(v.encode(), "a=2&b=x+y&name=camera-1");
  EXPECT_EQ(Values().encode(), "");

  Values back;
  ASSERT_TRUE(ParseQuery(v.encode(), back).ok());
  EXPECT_EQ(back.all(), v.all());
}

}  // namespace
}  // namespace vorn::url
