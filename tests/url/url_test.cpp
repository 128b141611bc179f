#include "url/url.hpp"

#include <gtest/gtest.h>

namespace vorn::url {
namespace {

struct Want {
  std::string scheme, opaque, user, password, host, path, rawPath, rawQuery, fragment;
  bool hasUser = false, hasPassword = false, omitHost = false, forceQuery = false;
};

Want noUser(std::string scheme, std::string host, std::string path, std::string rawQuery = "",
            std::string fragment = "") {
  Want w;
  w.scheme = std::move(scheme);
  w.host = std::move(host);
  w.path = std::move(path);
  w.rawQuery = std::move(rawQuery);
  w.fragment = std::move(fragment);
  return w;
}

Want with(Want w, auto change) {
  change(w);
  return w;
}

TEST(Parse, SplitsAndDecodesLikeGo) {
  struct Case {
    std::string in;
    Want want;
    std::string out;  // String(); "" means the input itself
  };
  const Case cases[] = {
      {"http://www.google.com", noUser("http", "www.google.com", ""), ""},
      {"http://www.google.com/", noUser("http", "www.google.com", "/"), ""},
      {"http://www.google.com/file%20one%26two",
       with(noUser("http", "www.google.com", "/file one&two"), [](Want& w) { w.rawPath = "/file%20one%26two"; }), ""},
      {"http://user:p%40ss@[::1]:8554/x?y=1#f",
       with(noUser("http", "[::1]:8554", "/x", "y=1", "f"),
            [](Want& w) { w.hasUser = w.hasPassword = true, w.user = "user", w.password = "p@ss"; }),
       ""},
      {"rtsp://admin:pa%3Ass@192.168.1.64:554/Streaming/Channels/101?transportmode=unicast",
       with(noUser("rtsp", "192.168.1.64:554", "/Streaming/Channels/101", "transportmode=unicast"),
            [](Want& w) { w.hasUser = w.hasPassword = true, w.user = "admin", w.password = "pa:ss"; }),
       ""},
      {"http://j@ne:password@google.com",
       with(noUser("http", "google.com", ""),
            [](Want& w) { w.hasUser = w.hasPassword = true, w.user = "j@ne", w.password = "password"; }),
       "http://j%40ne:password@google.com"},
      {"http://user@host", with(noUser("http", "host", ""), [](Want& w) { w.hasUser = true, w.user = "user"; }), ""},
      {"http://:@host", with(noUser("http", "host", ""), [](Want& w) { w.hasUser = w.hasPassword = true; }), ""},
      {"http://us%20er:a%2Bb!@h/", with(noUser("http", "h", "/"), [](Want& w) {
         w.hasUser = w.hasPassword = true, w.user = "us er", w.password = "a+b!";
       }),
       "http://us%20er:a+b%21@h/"},
      {"mailto:webmaster@golang.org", with(Want{}, [](Want& w) { w.scheme = "mailto", w.opaque = "webmaster@golang.org"; }), ""},
      {"http:/x", with(noUser("http", "", "/x"), [](Want& w) { w.omitHost = true; }), ""},
      {"http:", with(Want{}, [](Want& w) { w.scheme = "http"; }), ""},
      {"file:///etc/passwd", noUser("file", "", "/etc/passwd"), ""},
      {"http://www.google.com/?", with(noUser("http", "www.google.com", "/"), [](Want& w) { w.forceQuery = true; }), ""},
      {"http://www.google.com/??", noUser("http", "www.google.com", "/", "?"), ""},
      {"http://www.google.com/?q=go+language", noUser("http", "www.google.com", "/", "q=go+language"), ""},
      {"http://www.google.com/a%2Fb", with(noUser("http", "www.google.com", "/a/b"), [](Want& w) { w.rawPath = "/a%2Fb"; }), ""},
      {"http://h/a b", with(noUser("http", "h", "/a b"), [](Want& w) { w.rawPath = "/a b"; }), "http://h/a%20b"},
      {"http://h/a;b,c:d@e", noUser("http", "h", "/a;b,c:d@e"), ""},
      {"HTTP://EXAMPLE.com/", noUser("http", "EXAMPLE.com", "/"), "http://EXAMPLE.com/"},
      {"http://h?a", noUser("http", "h", "", "a"), ""},
      {"http://host:/", noUser("http", "host:", "/"), ""},
      {"http://[fe80::1%25en0]:8080/", noUser("http", "[fe80::1%en0]:8080", "/"), ""},
      {"http://\xc3\xbc.example/", noUser("http", "\xc3\xbc.example", "/"), "http://%C3%BC.example/"},
      {"//foo/bar", noUser("", "foo", "/bar"), ""},
      {"///foo", noUser("", "", "///foo"), ""},
      {"/foo?q#", noUser("", "", "/foo", "q"), "/foo?q"},
      {"foo/bar", noUser("", "", "foo/bar"), ""},
      {"http://h/#frag%20ment", noUser("http", "h", "/", "", "frag ment"), ""},
      {"http://h/#a!b/c?d", noUser("http", "h", "/", "", "a!b/c?d"), ""},
      {"http://h/#%41", with(noUser("http", "h", "/", "", "A"), [](Want&) {}), ""},
      {"*", noUser("", "", "*"), ""},
      // A raw non-ASCII zone byte is written escaped, and that form reads back.
      {"http://[fe80::1%25\xc3\xa4]/", noUser("http", "[fe80::1%\xc3\xa4]", "/"), "http://[fe80::1%25%C3%A4]/"},
      {"http://[fe80::1%25%C3%A4]/", noUser("http", "[fe80::1%\xc3\xa4]", "/"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Parse(c.in);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const URL& u = *r;
    const Want& w = c.want;
    EXPECT_EQ(u.scheme, w.scheme);
    EXPECT_EQ(u.opaque, w.opaque);
    EXPECT_EQ(u.user.has_value(), w.hasUser);
    if (u.user) {
      EXPECT_EQ(u.user->username(), w.user);
      EXPECT_EQ(u.user->password().has_value(), w.hasPassword);
      EXPECT_EQ(u.user->password().value_or(""), w.password);
    }
    EXPECT_EQ(u.host, w.host);
    EXPECT_EQ(u.path, w.path);
    EXPECT_EQ(u.rawPath, w.rawPath);
    EXPECT_EQ(u.rawQuery, w.rawQuery);
    EXPECT_EQ(u.fragment, w.fragment);
    EXPECT_EQ(u.omitHost, w.omitHost);
    EXPECT_EQ(u.forceQuery, w.forceQuery);
    EXPECT_EQ(u.string(), c.out.empty() ? c.in : c.out);
  }
}

TEST(Parse, RefusesMalformedURLsWithGoSentences) {
  struct Case {
    std::string in, cause;
  };
  const Case cases[] = {
      {":foo", "missing protocol scheme"},
      {"cache_object:foo/bar", "first path segment in URL cannot contain colon"},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/%", "invalid URL escape \"%\""},
      {"http://h/a%4", "invalid URL escape \"%4\""},
      {"http://h/#a%zz", "invalid URL escape \"%zz\""},
      {"http://%41:8080/", "invalid URL escape \"%41\""},  // hosts escape only non-ASCII
      {"http://a b.com/", "invalid character \" \" in host name"},
      {"http://a{b/", "invalid character \"{\" in host name"},
      {"http://[::1", "missing ']' in host"},
      {"http://[::1]x/", "invalid port after host"},
      {"http://host:80x/", "invalid port after host"},
      {"http://a:1:2/", "invalid port after host"},
      {"http://::1/", "invalid port after host"},
      {"http://[fe80::1%25%2F]/", "invalid URL escape \"%2F\""},  // nor escape what a host may not hold
      {"http://us er@host/", "invalid userinfo"},
      {"http://user:p\xc3\xa4ss@host/", "invalid userinfo"},
      {"http://u%zz@host/", "invalid URL escape \"%zz\""},
      {"http://h/\x7f", "invalid control character in URL"},
      {"rtsp://cam/\nx", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_TRUE(r.error().is(InvalidURL));
    EXPECT_EQ(r.error().text(), "parse URL: " + c.cause) << c.in;
  }
}

TEST(Parse, ErrorsNeverRepeatThePassword) {
  // Also when the login lacks its "@" and the password reads as a port.
  for (const char* in : {"rtsp://admin:s3cret@cam:x/", "rtsp://admin:s3cret/live"}) {
    auto r = Parse(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
  }
}

TEST(URL, HostnamePortRequestURIAndRedacted) {
  struct Case {
    std::string in, hostname, port, requestURI, redacted;
  };
  const Case cases[] = {
      {"http://user:p%40ss@[::1]:8554/x?y=1#f", "::1", "8554", "/x?y=1", "http://user:xxxxx@[::1]:8554/x?y=1#f"},
      {"rtsp://admin@192.168.1.10/live", "192.168.1.10", "", "/live", "rtsp://admin@192.168.1.10/live"},
      {"http://host:/", "host", "", "/", "http://host:/"},
      {"http://[fe80::1%25en0]/", "fe80::1%en0", "", "/", "http://[fe80::1%25en0]/"},
      {"http://h", "h", "", "/", "http://h"},
      {"http://h/a%2Fb?", "h", "", "/a%2Fb?", "http://h/a%2Fb?"},
      {"mailto:x@y?s=1", "", "", "x@y?s=1", "mailto:x@y?s=1"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->hostname(), c.hostname) << c.in;
    EXPECT_EQ(r->port(), c.port) << c.in;
    EXPECT_EQ(r->requestURI(), c.requestURI) << c.in;
    EXPECT_EQ(r->redacted(), c.redacted) << c.in;
  }
}

TEST(URL, StringOfBuiltValues) {
  URL u;
  u.scheme = "rtsp";
  u.user = Userinfo::UserPassword("ad:min", "p@ss/w?rd");
  u.host = "192.168.1.64:554";
  u.path = "/h264/ch1/main/av_stream";
  u.rawQuery = "subtype=0";
  EXPECT_EQ(u.string(), "rtsp://ad%3Amin:p%40ss%2Fw%3Frd@192.168.1.64:554/h264/ch1/main/av_stream?subtype=0");
  auto back = Parse(u.string());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->user, u.user);

  URL rel;
  rel.path = "this:that";
  EXPECT_EQ(rel.string(), "./this:that");
  URL doubleSlash;
  doubleSlash.path = "//x:&";
  EXPECT_EQ(doubleSlash.string(), "/.//x:&");
  auto reread = Parse(doubleSlash.string());
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->host, "");
  EXPECT_EQ(reread->string(), "/.//x:&");
  URL noSlash;
  noSlash.scheme = "http";
  noSlash.host = "h";
  noSlash.path = "x y";
  EXPECT_EQ(noSlash.string(), "http://h/x%20y");
}

TEST(ParseRequestURI, KeepsHashAndRefusesRelativeTargets) {
  auto r = ParseRequestURI("/api/clips?after=x#y");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, "/api/clips");
  EXPECT_EQ(r->rawQuery, "after=x#y");
  auto slashes = ParseRequestURI("//x/y");
  ASSERT_TRUE(slashes.ok());
  EXPECT_EQ(slashes->host, "");
  EXPECT_EQ(slashes->path, "//x/y");
  EXPECT_TRUE(ParseRequestURI("*").ok());
  EXPECT_TRUE(ParseRequestURI("http://h/p").ok());
  for (const char* bad : {"", "relative/path", "?x"}) EXPECT_FALSE(ParseRequestURI(bad).ok()) << bad;
}

}  // namespace
}  // namespace vorn::url
