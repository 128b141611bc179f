/*
 * Checks ranges, conditional requests and content types by calling ServeContent on an in-memory
 * recorder, ServeFile through a live server with curl, and FileServer over an in-memory tree. The
 * first group goes through serveDigits, which builds one request, runs it and returns the status,
 * body and sent headers. These tests share one modification time, kept both as a clock value and
 * as HTTP date text, so a condition can match it exactly or miss it by a second. The default
 * content is "0123456789", where each digit equals its own offset, so an expected body can be read
 * straight off the range.
 */
#include "http/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "server_harness.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
using testing::RecordingWriter;

// Unix midnight on 1 January 2024 is 1704067200; adding 86400 for a day and 11045 for 3:04:05
// gives this value. It has to be a whole second, since an HTTP date carries no fraction.
const WallTime Modified = std::chrono::system_clock::from_time_t(1704164645);  // Tue, 02 Jan 2024 03:04:05 GMT
// Written out by hand so that date formatting is checked against independent text. Change it
// together with Modified.
constexpr std::string_view ModifiedText = "Tue, 02 Jan 2024 03:04:05 GMT";

struct Served {
  int status;
  std::string body;
  Headers headers;
};

// Headers are added rather than set, so a repeated name would arrive as two values.
Served serveDigits(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET",
                   WallTime mod = Modified, std::string content = "0123456789") {
  Request r(method, "/digits.txt");
  for (auto& [k, v] : headers) r.headers().add(k, v);
  RecordingWriter w;
  // The content type follows this file name and not the request path, hence text/plain in the
  // cases below.
  ServeContent(w, r, "digits.txt", mod, content);
  return {w.status(), w.body, w.sent()};
}

// A suffix range counts from the end: bytes=-3 of ten bytes starts at 10 - 3 = 7 and ends at 9. A
// last position beyond the file is cut to 9. Ranges overlap by the bytes they resolve to, in
// whatever order they come: -2 means 8-9, which shares byte 8 with 7-8.
TEST(ServeContent, AnswersRangesAndConditions) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {{}, 200, "0123456789", ""},
      {{{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      // A last position past 64 bits still means "to the end"; a first one that far is past it.
      {{{"Range", "bytes=5-99999999999999999999999"}}, 206, "56789", "bytes 5-9/10"},
      {{{"Range", "bytes=-99999999999999999999999"}}, 206, "0123456789", "bytes 0-9/10"},
      {{{"Range", "bytes=99999999999999999999999-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {{{"Range", "bytes=+5-7"}}, 416, "invalid range\n", ""},
      {{{"Range", "bytes=20-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {{{"Range", "bytes=abc"}}, 416, "invalid range\n", ""},
      {{{"Range", "bytes=4-2"}}, 416, "invalid range\n", ""},
      {{{"Range", "items=0-1"}}, 416, "invalid range\n", ""},
      {{{"Range", "bytes=0-9,0-9"}}, 200, "0123456789", ""},  // more than the file: ranges ignored
      {{{"Range", "bytes=0-1,1-2"}}, 200, "0123456789", ""},  // overlapping: ranges ignored
      {{{"Range", "bytes=6-8,0-6"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=-2,7-8"}}, 200, "0123456789", ""},
      {{{"If-Modified-Since", std::string(ModifiedText)}}, 304, "", ""},
      {{{"If-Modified-Since", "Tue, 02 Jan 2024 03:04:04 GMT"}}, 200, "0123456789", ""},
      {{{"If-Modified-Since", "garbage"}}, 200, "0123456789", ""},
      {{{"If-Unmodified-Since", "Tue, 02 Jan 2024 03:04:04 GMT"}}, 412, "", ""},
      {{{"If-Unmodified-Since", std::string(ModifiedText)}}, 200, "0123456789", ""},
      {{{"Range", "bytes=0-0"}, {"If-Range", std::string(ModifiedText)}}, 206, "0", "bytes 0-0/10"},
      {{{"Range", "bytes=0-0"}, {"If-Range", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"If-None-Match", "*"}}, 304, "", ""},
  };
  for (const auto& c : cases) {
    // Only the first header is named, so both If-Range rows print as "Range: bytes=0-0".
    std::string label = c.headers.empty() ? "plain" : c.headers[0].first + ": " + c.headers[0].second;
    auto s = serveDigits(c.headers);
    EXPECT_EQ(s.status, c.status) << label;
    EXPECT_EQ(s.body, c.body) << label;
    EXPECT_EQ(s.headers.get("Content-Range"), c.contentRange) << label;
    if (c.status == 200 || c.status == 206) {
      // The length is that of the bytes sent, so bytes=2-4 gives 3 and not the file's 10.
      EXPECT_EQ(s.headers.get("Content-Length"), std::to_string(c.body.size())) << label;
      EXPECT_EQ(s.headers.get("Accept-Ranges"), "bytes") << label;
      EXPECT_EQ(s.headers.get("Content-Type"), "text/plain; charset=utf-8") << label;
    }
    if (c.status == 304) {
      EXPECT_FALSE(s.headers.has("Content-Type")) << label;
      EXPECT_FALSE(s.headers.has("Content-Length")) << label;
    }
    // Checked for every row, the 412 and 416 answers included.
    EXPECT_EQ(s.headers.get("Last-Modified"), ModifiedText) << label;
  }
}

TEST(ServeContent, SendsSeveralRangesAsMultipart) {
  auto s = serveDigits({{"Range", "bytes=0-1,4-5"}});
  ASSERT_EQ(s.status, 206);
  std::string type(s.headers.get("Content-Type"));
  // rfind with position 0 can match only at the start, which makes this a prefix test. It has to
  // hold before the boundary is cut out below.
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  // The boundary is taken from the answer because the test cannot know it beforehand. The line
  // break before a delimiter belongs to the delimiter and not to the part's data, and the first
  // delimiter has none.
  std::string expected = "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                         "\r\n--" + boundary + "\r\nContent-Range: bytes 4-5/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n45" +
                         "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(s.body, expected);
  // The length covers delimiters and part headers too, not just the four data bytes.
  EXPECT_EQ(s.headers.get("Content-Length"), std::to_string(expected.size()));
}

// Many tiny ranges would make an answer far larger than the file: past 100 the whole
// content is served instead.
TEST(ServeContent, ServesTheWholeContentForMoreThanAHundredRanges) {
  const std::string content(1000, 'Q');
  // A step of 2 gives 0-0,2-2,4-4 and so on, single bytes with gaps, so the overlap rule stays out
  // of play. A step of 0 repeats 0-0.
  auto ranges = [](int n, int step) {
    std::string out = "bytes=";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
    return out;
  };
  auto hundred = serveDigits({{"Range", ranges(100, 2)}}, "GET", Modified, content);
  EXPECT_EQ(hundred.status, 206);
  // Counting works only while no boundary or part header contains a capital Q.
  EXPECT_EQ(std::count(hundred.body.begin(), hundred.body.end(), 'Q'), 100);
  EXPECT_EQ(hundred.headers.get("Content-Length"), std::to_string(hundred.body.size()));
  // The 101 ranges ask for 101 separate bytes out of 1000, so neither overlap nor total size
  // explains the 200, only their number. The second header is about a megabyte long: 260000 times
  // "0-0" plus commas.
  for (const std::string& header : {ranges(101, 2), ranges(260000, 0)}) {
    auto all = serveDigits({{"Range", header}}, "GET", Modified, content);
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.body, content);
    EXPECT_FALSE(all.headers.has("Content-Range"));
    EXPECT_EQ(all.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(ServeContent, HandlesHeadEmptyContentAndUnknownTimes) {
  auto head = serveDigits({}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD reports the length a GET would have, although no body is sent.
  EXPECT_EQ(head.headers.get("Content-Length"), "10");

  // An empty file is served whole under any range, a suffix one included.
  for (const char* range : {"bytes=0-", "bytes=-5", "bytes=-1", "bytes=0-0"}) {
    auto empty = serveDigits({{"Range", range}}, "GET", Modified, "");
    EXPECT_EQ(empty.status, 200) << range;
    EXPECT_FALSE(empty.headers.has("Content-Range")) << range;
  }

  // A default-constructed time means "unknown", which switches the date condition off. Taken as a
  // real 1970 date it would be older than the one sent and give 304.
  auto noTime = serveDigits({{"If-Modified-Since", std::string(ModifiedText)}}, "GET", WallTime{});
  EXPECT_EQ(noTime.status, 200);
  EXPECT_FALSE(noTime.headers.has("Last-Modified"));

  Request r("GET", "/frame");
  RecordingWriter w;
  // A type the handler has already set is kept, whatever the file name suggests.
  w.header().set("Content-Type", "image/jpeg");
  ServeContent(w, r, "latest.bin", Modified, "jpeg");
  EXPECT_EQ(w.sent().get("Content-Type"), "image/jpeg");
}

TEST(ContentType, FollowsTheExtension) {
  // The extension is matched without regard to case, as a.JS shows. The dot in dir.d/file belongs
  // to a directory and so starts no extension.
  struct Case {
    std::string name, type;
  } cases[] = {
      {"a.html", "text/html; charset=utf-8"}, {"a.JS", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"}, {"s.css", "text/css; charset=utf-8"},
      {"d.json", "application/json"}, {"i.svg", "image/svg+xml"}, {"p.png", "image/png"},
      {"j.jpg", "image/jpeg"}, {"j.jpeg", "image/jpeg"}, {"f.ico", "image/x-icon"},
      {"app.webmanifest", "application/manifest+json"}, {"live.m3u8", "application/vnd.apple.mpegurl"},
      {"seg.ts", "video/mp2t"}, {"seg.m4s", "video/iso.segment"}, {"v.mp4", "video/mp4"},
      {"f.woff2", "font/woff2"}, {"t.txt", "text/plain; charset=utf-8"}, {"w.wasm", "application/wasm"},
      {"noext", "application/octet-stream"}, {"dir.d/file", "application/octet-stream"},
      {"x.exe", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.name), c.type) << c.name;
}

TEST(ServeFile, ServesAnOpenFileOverTheWire) {
  vorn::testing::TempRoot root;
  std::string path = root.write("/frames/latest.jpg", "JPEGDATA0123456789");
  // The path is captured by reference, so it is declared before the server and outlives it. Each
  // request opens its own descriptor, which the handler keeps until ServeFile has returned and
  // then closes.
  testing::TestServer s([&](ResponseWriter& w, Request& r) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    fstat(fd, &st);
    // The size comes from the open descriptor, but the time is the fixed constant, so the 304
    // below does not depend on when the temporary file was written.
    ServeFile(w, r, fd, "latest.jpg", Modified, st.st_size);
    ::close(fd);
  });
  using vorn::testing::curl;
  auto whole = curl({s.url("/frame")});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(whole.header("Last-Modified"), ModifiedText);
  EXPECT_EQ(whole.body, "JPEGDATA0123456789");

  // Both ends are inclusive: offsets 4 to 7 are the four bytes after "JPEG".
  auto part = curl({"-r", "4-7", s.url("/frame")});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "DATA");
  auto cached = curl({"-H", "If-Modified-Since: " + std::string(ModifiedText), s.url("/frame")});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  auto head = curl({"-I", s.url("/frame")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "18");
}

TEST(FileServer, ServesATreeLikeAStaticFileServer) {
  auto tree = std::make_shared<vorn::testing::MemoryFiles>(Modified);
  tree->add("/index.html", "<html>shell</html>");
  tree->add("/app.js", "console.log(1)");
  tree->add("/sub/index.html", "sub page");
  tree->add("/assets/a.png", "PNG");
  // The directory "b c" exists only through this file. With the odd name below it exercises both
  // escapes in the listing: percent-encoding in the link and HTML entities in the text.
  tree->add("/assets/b c/x.txt", "x");
  tree->add("/assets/<odd>.txt", "odd");
  Handler files = FileServer(tree);

  // Redirect targets are relative, so they still hold when the tree is mounted under a prefix.
  // From /app.js/ the browser is one level down, hence "../app.js". A directory without
  // index.html, such as /assets/, is listed in byte order, which puts "<" before letters.
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string location;
    std::string type;
  } cases[] = {
      {"/", 200, "<html>shell</html>", "", "text/html; charset=utf-8"},
      {"/app.js", 200, "console.log(1)", "", "text/javascript; charset=utf-8"},
      {"/index.html", 301, "", "./", ""},
      {"/sub/index.html?x=1", 301, "", "./?x=1", ""},
      {"/sub", 301, "", "sub/", ""},
      {"/sub/", 200, "sub page", "", "text/html; charset=utf-8"},
      {"/app.js/", 301, "", "../app.js", ""},
      {"/missing.js", 404, "404 page not found\n", "", "text/plain; charset=utf-8"},
      {"/assets/",
       200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"%3Codd%3E.txt\">&lt;odd&gt;.txt</a>\n<a href=\"a.png\">a.png</a>\n<a href=\"b%20c/\">b c/</a>\n</pre>\n",
       "", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Request r("GET", c.target);
    RecordingWriter w;
    files(w, r);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
    EXPECT_EQ(w.sent().get("Location"), c.location) << c.target;
    // An empty type means the row does not check it, as for the redirects.
    if (!c.type.empty()) EXPECT_EQ(w.sent().get("Content-Type"), c.type) << c.target;
  }

  Request ranged("GET", "/app.js");
  ranged.headers().add("Range", "bytes=0-6");
  RecordingWriter w;
  files(w, ranged);
  EXPECT_EQ(w.status(), 206);
  EXPECT_EQ(w.body, "console");
}

}  // namespace
}  // namespace vorn::http
