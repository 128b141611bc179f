/*
 * Feeds literal RTSP text to two status-line parsers and a reply reader, and compares the results
 * with fixed tables. RtspStatus and CheckRtspLine judge a single line, while RtspReplyReader pulls
 * bytes through the callback made by Source and builds one whole reply per next(). Source counts
 * what it hands over, so the tests can check how much input was consumed as well as what was
 * parsed.
 */
#include "discovery/rtsp_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::discovery {
namespace {

// A reader over `bytes`, handing out at most `chunk` bytes per read.
struct Source {
  std::string bytes;
  std::size_t chunk;
  std::size_t offered = 0;
  // The lambda keeps a pointer to this Source, so the Source must stay alive and in place while a
  // reader uses it. A return of 0 means the input has run out.
  RtspReplyReader::ReadSome read() {
    return [this](char* buf, std::size_t n) -> Result<std::size_t> {
      std::size_t take = std::min({n, chunk, bytes.size() - offered});
      bytes.copy(buf, take, offered);
      offered += take;
      return take;
    };
  }
};

// The code is judged by value, not by digit count: 0599 gives 599, while 099 is 99 and is refused,
// as is 600. The version may even be empty and repeated spaces are skipped, but the prefix is
// case-sensitive.
TEST(RtspStatus, StatusLineRules) {
  struct Case {
    const char* line;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"RTSP/1.0 200 OK", 200}, {"RTSP/2.0 401", 401}, {"RTSP/1.1  454  Session", 454}, {"RTSP/ 0599", 599},
      {"RTSP/1.0 099 x", std::nullopt}, {"RTSP/1.0 2000 x", std::nullopt}, {"RTSP/1.0 600", std::nullopt},
      {"HTTP/1.1 200 OK", std::nullopt}, {"RTSP/1.0", std::nullopt}, {"", std::nullopt}, {"RTSP/1.0 2x0", std::nullopt},
      {"rtsp/1.0 200", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RtspStatus(c.line), c.want) << c.line;
}

// Stricter than RtspStatus: version 1.1 counts as NotRtsp, and +20 is refused although it fills
// three places. The status stays 0 unless the verdict is Ok.
TEST(CheckRtspLine, StrictVersionAndThreeDigits) {
  struct Case {
    const char* line;
    RtspLineCheck::Verdict verdict;
    int status;
  };
  const Case cases[] = {
      {"RTSP/1.0 200 OK\r\n", RtspLineCheck::Ok, 200},
      {"RTSP/2.0 401 Unauthorized\n", RtspLineCheck::Ok, 401},
      {"RTSP/1.1 200 OK\r\n", RtspLineCheck::NotRtsp, 0},
      {"HTTP/1.1 200 OK\r\n", RtspLineCheck::NotRtsp, 0},
      {"RTSP/1.0\r\n", RtspLineCheck::NotRtsp, 0},
      {"RTSP/1.0 2000 OK\r\n", RtspLineCheck::InvalidStatus, 0},
      {"RTSP/1.0 099 x\r\n", RtspLineCheck::InvalidStatus, 0},
      {"RTSP/1.0 +20 x\r\n", RtspLineCheck::InvalidStatus, 0},
      {"RTSP/1.0 600 x\r\n", RtspLineCheck::InvalidStatus, 0},
  };
  for (const Case& c : cases) {
    auto got = CheckRtspLine(c.line);
    EXPECT_EQ(got.verdict, c.verdict) << c.line;
    EXPECT_EQ(got.status, c.status) << c.line;
  }
}

TEST(RtspReplyReader, RepliesSplitAnywhere) {
  const std::string two =
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"a\"\r\n"
      "www-authenticate:  Digest realm=\"a\",\r\n  nonce=\"n\"\r\n\r\n"
      "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 5\r\n\r\nv=0\r\n";
  // One byte per read splits each CRLF and header name; a large chunk may carry bytes of the
  // second reply along with the first, and the reader must keep those for the next call.
  for (std::size_t chunk : {1u, 3u, 7u, 4096u}) {
    Source src{two, chunk};
    RtspReplyReader reader(src.read(), 32768, 16);
    auto first = reader.next();
    ASSERT_TRUE(first) << chunk << ": " << first.error().text();
    EXPECT_EQ(first->status, 401);
    // Lookup ignores case and keeps repeated headers apart in arrival order. The folded line joins
    // its header with one space in place of the line break and indent.
    EXPECT_EQ(first->values("WWW-Authenticate"),
              (std::vector<std::string>{"Basic realm=\"a\"", "Digest realm=\"a\", nonce=\"n\""}));
    EXPECT_EQ(first->body, "");
    auto second = reader.next();
    ASSERT_TRUE(second) << chunk << ": " << second.error().text();
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->value("cseq"), "2");
    EXPECT_EQ(second->body, "v=0\r\n");
    EXPECT_FALSE(reader.next());
  }
}

// An oversized or unreadable Content-Length still gives a good reply with an empty body, whereas a
// body that is cut short or passes the cap fails. For "body past the cap" the head takes 17 + 21 +
// 2 = 40 bytes, so 100 more would reach 140 against a cap of 80.
TEST(RtspReplyReader, LimitsAndMalformedReplies) {
  const std::string big(16001, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t cap;
    bool ok;
    std::size_t bodySize;
  };
  const Case cases[] = {
      {"body of 16000", "RTSP/1.0 200 OK\r\nContent-Length: 16000\r\n\r\n" + big.substr(1), 32768, true, 16000},
      {"body above 16000 is not read", "RTSP/1.0 200 OK\r\nContent-Length: 16001\r\n\r\n" + big, 32768, true, 0},
      {"length 0", "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 32768, true, 0},
      {"length not a number", "RTSP/1.0 200 OK\r\nContent-Length: ten\r\n\r\nabc", 32768, true, 0},
      {"short body", "RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", 32768, false, 0},
      {"body past the cap", "RTSP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + big, 80, false, 0},
      {"headers past the cap", "RTSP/1.0 200 OK\r\nX: " + big + "\r\n\r\n", 4096, false, 0},
      {"no empty line", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 32768, false, 0},
      {"header without colon", "RTSP/1.0 200 OK\r\nCSeq 1\r\n\r\n", 32768, false, 0},
      {"space in a name", "RTSP/1.0 200 OK\r\nC Seq: 1\r\n\r\n", 32768, false, 0},
      {"fold first", "RTSP/1.0 200 OK\r\n folded\r\n\r\n", 32768, false, 0},
      {"bad status", "RTSP/1.0 2000 OK\r\n\r\n", 32768, false, 0},
      {"nothing", "", 32768, false, 0},
      {"line feeds only", "RTSP/1.0 200 OK\nCSeq: 1\n\n", 32768, true, 0},
  };
  for (const Case& c : cases) {
    Source src{c.bytes, 4096};
    RtspReplyReader reader(src.read(), c.cap);
    auto r = reader.next();
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->body.size(), c.bodySize) << c.name;
    }
    // Holds for failed replies too: the reader must limit its requests beforehand, not notice the
    // excess after reading it.
    EXPECT_LE(src.offered, c.cap) << c.name;
  }
}

}  // namespace
}  // namespace vorn::discovery
