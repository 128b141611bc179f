/*
 * Tests reading JSON from text, from a read callback and from a socket. The "first" readers stop
 * at the end of one value and can report where it ended or what was read beyond it, while Parse
 * also demands that only white space follows. Failures fall into kinds, for empty, oversized and
 * malformed input, and a failed read or an ended context is kept apart from these. The last test
 * ties the kinds to HTTP status codes.
 */
#include "json/read.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "json/encode.hpp"
#include "json/http_body.hpp"
#include "json/scanner.hpp"
#include "net/net.hpp"

namespace vorn::json {
namespace {

// Turns an error into the address of the kind it matches, so a table can name its expected kind as
// a pointer and compare it directly. Gives null if it is none of the three.
const ErrorKind* kindOf(const Error& e) {
  for (const ErrorKind* k : {&ErrEmpty, &ErrTooLarge, &ErrSyntax})
    if (e.is(*k)) return k;
  return nullptr;
}

// The end is an offset into the whole input just after the value, so leading spaces count: "  [1,
// 2]\n" gives 2 + 6 = 8. Values are compared after encoding again, which is why -0.5e+3 is
// expected as -500.
TEST(JsonParseFirst, TakesOnlyTheFirstValue) {
  struct Case {
    std::string in, want;
    std::size_t end;
  } cases[] = {
      {R"({"a":1} {"b":2})", R"({"a":1})", 7},
      {"  [1, 2]\n", "[1,2]", 8},
      {R"({"a":1}garbage)", R"({"a":1})", 7},
      {"\"str\"x", R"("str")", 5},
      {"true false", "true", 4},
      {"null", "null", 4},
      {"12 34", "12", 2},
      {"-0.5e+3]", "-500", 7},
      {"7", "7", 1},
      {"01", "0", 1},  // what follows the first value is not looked at
      {R"({"k":[{"x":"}]"}]})", R"({"k":[{"x":"}]"}]})", 18},
      {R"(["\"\\\/\b\u00e9"])", "[\"\\\"\\\\/\\b\xC3\xA9\"]", 18},
  };
  for (const auto& c : cases) {
    std::size_t end = 0;
    Result<Value> v = ParseFirst(c.in, NoLimit, &end);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().text();
    EXPECT_EQ(Encode(*v), c.want) << c.in;
    EXPECT_EQ(end, c.end) << c.in;
  }
}

// White space alone is empty input, but text that stops inside a value is a syntax error. At the
// limit the size error wins: "1234" with a limit of 3 is too large because the number is still
// open after three bytes.
TEST(JsonParseFirst, RefusesEmptyMalformedAndOversized) {
  struct Case {
    std::string in;
    std::size_t limit;
    const ErrorKind* kind;
    std::string text;
  } cases[] = {
      {"", NoLimit, &ErrEmpty, ""},
      {" \n\t ", NoLimit, &ErrEmpty, ""},
      {"{\"a\":", NoLimit, &ErrSyntax, "json: unexpected end of JSON input"},
      {"{\"a\" 1}", NoLimit, &ErrSyntax, "json: invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", NoLimit, &ErrSyntax, "json: invalid character '\"' after object key:value pair"},
      {"[1 2]", NoLimit, &ErrSyntax, "json: invalid character '2' after array element"},
      {"{a:1}", NoLimit, &ErrSyntax, "json: invalid character 'a' looking for beginning of object key string"},
      {"[1,]", NoLimit, &ErrSyntax, "json: invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", NoLimit, &ErrSyntax, "json: invalid character '}' looking for beginning of object key string"},
      {"tru", NoLimit, &ErrSyntax, "json: unexpected end of JSON input"},
      {"trux", NoLimit, &ErrSyntax, "json: invalid character 'x' in literal true (expecting 'e')"},
      {"-", NoLimit, &ErrSyntax, "json: unexpected end of JSON input"},
      {"1.", NoLimit, &ErrSyntax, "json: unexpected end of JSON input"},
      {"1.e", NoLimit, &ErrSyntax, "json: invalid character 'e' after decimal point in numeric literal"},
      {"\"a\nb\"", NoLimit, &ErrSyntax, "json: invalid character '\\n' in string literal"},
      {"\"\\x\"", NoLimit, &ErrSyntax, "json: invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", NoLimit, &ErrSyntax, "json: invalid character 'g' in \\u hexadecimal character escape"},
      {"\xEF\xBB\xBF{}", NoLimit, &ErrSyntax, "json: invalid character '\\xef' looking for beginning of value"},
      {"[1e400]", NoLimit, &ErrSyntax, "json: number out of range"},
      // The limit: a value still open when it is reached is too large, even if the rest follows.
      {R"({"a":"bcd"})", 10, &ErrTooLarge, "json: value larger than 10 bytes"},
      {"1234", 3, &ErrTooLarge, ""},
      {"{}", 0, &ErrTooLarge, ""},
  };
  for (const auto& c : cases) {
    Result<Value> v = ParseFirst(c.in, c.limit);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(kindOf(v.error()), c.kind) << c.in << ": " << v.error().text();
    // An empty text in the table means that only the kind is checked for that row.
    if (!c.text.empty()) {
      EXPECT_EQ(v.error().text(), c.text) << c.in;
    }
  }
}

TEST(JsonParseFirst, LimitCountsTheBytesUpToTheValueEnd) {
  std::string body = R"({"a":"bcd"})";  // 11 bytes
  EXPECT_TRUE(ParseFirst(body, 11).ok());
  // Bytes after the value do not count, so the input may be longer than the limit.
  EXPECT_TRUE(ParseFirst(body + "   trailing junk", 11).ok());
  EXPECT_TRUE(ParseFirst("123", 3).ok());
  // Leading spaces do count: 262142 of them and "{}" make exactly 262144, and one more space is
  // too large.
  EXPECT_TRUE(ParseFirst(std::string(262144 - 2, ' ') + "{}", 262144).ok());
  EXPECT_TRUE(ParseFirst(std::string(262144 - 1, ' ') + "{}", 262144).error().is(ErrTooLarge));
}

// MaxDepth nested arrays are accepted and one more is refused. Both inputs are properly closed, so
// depth is the only thing that can fail.
TEST(JsonParseFirst, DepthIsBounded) {
  std::string deep(Scanner::MaxDepth, '[');
  EXPECT_TRUE(ParseFirst(deep + std::string(deep.size(), ']')).ok());
  std::string tooDeep = deep + "[";
  Result<Value> v = ParseFirst(tooDeep + std::string(tooDeep.size(), ']'));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "json: exceeded max depth");
}

TEST(JsonParseFirst, StringsAreRepairedAsGoReadsThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("x\ud83dy")", "x\xEF\xBF\xBDy"},
      {R"("\ude00\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\u0000")", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    Result<Value> v = ParseFirst(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  // Object keys are repaired in the same way as string values.
  Result<Value> key = ParseFirst("{\"k\xC0\":1}");
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->contains("k\xEF\xBF\xBD"));
}

TEST(JsonParse, TakesExactlyOneValue) {
  struct Case {
    const char* in;
    const char* value;  // compact text, or null for an error
    const char* error;
  } cases[] = {
      {" {\"a\":1}\n", R"({"a":1})", ""},
      {"7 ", "7", ""},
      {R"({"a":1} {"b":2})", nullptr, "json: invalid character '{' after top-level value"},
      {"[1]x", nullptr, "json: invalid character 'x' after top-level value"},
      {"", nullptr, "json: no value in the input"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    // A null value marks a row that must fail, and then the error column is used.
    if (c.value) {
      ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().text();
      EXPECT_EQ(Encode(*v), c.value);
    } else {
      ASSERT_FALSE(v.ok()) << c.in;
      EXPECT_EQ(v.error().text(), c.error) << c.in;
      // Empty input and trailing text both count as decode errors, meaning the fault is in the
      // data and not in the reading of it.
      EXPECT_TRUE(IsDecodeError(v.error())) << c.in;
    }
  }
}

TEST(JsonReadFirst, StopsAtTheValueWhateverTheChunking) {
  std::string input = R"(  {"camera":{"name":"front","rtsp":"rtsp://10.0.0.2/s"},"list":[1,2.5,"x"]}{"next":1})";
  // The small sizes split strings, numbers and brackets across reads, so the scanner has to carry
  // its state from one chunk to the next; 4096 delivers everything at once.
  for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(4096)}) {
    std::size_t pos = 0;
    // Hands out at most one piece per call, and returns 0 when the data is used up, which the
    // reader takes as the end of input.
    ReadSome src = [&](char* p, std::size_t n) -> Result<std::size_t> {
      std::size_t k = std::min({n, piece, input.size() - pos});
      std::copy_n(input.data() + pos, k, p);
      pos += k;
      return k;
    };
    std::string extra;
    Result<Value> v = ReadFirst(src, 262144, &extra);
    ASSERT_TRUE(v.ok()) << piece << ": " << v.error().text();
    EXPECT_EQ((*v)["camera"]["name"], "front");
    // Nothing is read past the chunk that ended the value.
    EXPECT_LE(pos - input.find("{\"next\""), piece);
    // extra holds what was read beyond the value, in order, so the caller can go on from there
    // without losing bytes.
    EXPECT_EQ(input.substr(input.find("{\"next\""), extra.size()), extra);
  }
}

TEST(JsonReadFirst, LimitEndOfInputAndReadErrors) {
  auto from = [](std::string data) {
    // The position sits behind a shared pointer because the lambda's captures are const, and
    // copies of the callback then advance one common position.
    auto pos = std::make_shared<std::size_t>(0);
    return ReadSome([data, pos](char* p, std::size_t n) -> Result<std::size_t> {
      std::size_t k = std::min(n, data.size() - *pos);
      std::copy_n(data.data() + *pos, k, p);
      *pos += k;
      return k;
    });
  };
  // 20000 spaces and "{}" make 20002 bytes, so this limit just fits and the next one is a byte
  // short.
  EXPECT_TRUE(ReadFirst(from(std::string(20000, ' ') + "{}"), 20002).ok());
  EXPECT_TRUE(ReadFirst(from(std::string(20000, ' ') + "{}"), 20001).error().is(ErrTooLarge));
  EXPECT_TRUE(ReadFirst(from("{\"a\":"), 100).error().is(ErrSyntax));
  EXPECT_TRUE(ReadFirst(from("  "), 100).error().is(ErrEmpty));
  // A number has no closing character, so here it is the end of input that completes it.
  EXPECT_TRUE(ReadFirst(from("42"), 100).ok());
  // A failing source keeps its own message behind "json: read: ". It must not look like a decode
  // error, or a broken connection would pass for bad JSON.
  ReadSome broken = [](char*, std::size_t) -> Result<std::size_t> { return Error("connection reset"); };
  Result<Value> v = ReadFirst(broken, 100);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "json: read: connection reset");
  EXPECT_FALSE(IsDecodeError(v.error()));
}

// Owns two connected sockets and closes both at the end of the test. send() writes to fd[1], and
// the tests read from fd[0].
struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  void send(std::string_view s) { ASSERT_EQ(::write(fd[1], s.data(), s.size()), ssize_t(s.size())); }
};

// Both ends stay open throughout, so no end of input ever arrives and the reader has to return on
// the closing brace itself.
TEST(JsonReadFirstFd, AnswersWithoutWaitingForThePeerToClose) {
  SocketPair sp;
  std::thread writer([&] {
    sp.send(R"({"role":"media",)");
    // The pause makes it likely that the reader finds half a value and has to wait for the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sp.send("\"volume\":\"x\"}\n");
  });
  std::string extra;
  // The 20 seconds are only a guard against hanging; the value is complete long before that.
  Result<Value> v = ReadFirst(net::Reader(sp.fd[0], tasks::Context().withTimeout(std::chrono::seconds(20))), 262144, &extra);
  // Joined before any ASSERT, since a failed one leaves the function and destroying a thread that
  // is still joinable ends the program.
  writer.join();
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ((*v)["volume"], "x");
  EXPECT_EQ(extra, "\n");
  // Without a context the read blocks in the kernel and still returns at the value's end.
  sp.send("[1]");
  Result<Value> w = ReadFirst(net::Reader(sp.fd[0]), 100);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(Encode(*w), "[1]");
}

TEST(JsonReadFirstFd, EndsWithTheContext) {
  SocketPair sp;
  // Leaves the value open, so the reader has to keep waiting until its context ends.
  sp.send("{\"a\":");
  Result<Value> v = ReadFirst(net::Reader(sp.fd[0], tasks::Context().withTimeout(std::chrono::milliseconds(30))), 100);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().is(tasks::DeadlineExceeded)) << v.error().text();

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  // The earlier read has already taken the bytes sent, so this one waits on a silent socket until
  // the stop request. It must report Canceled, not DeadlineExceeded.
  Result<Value> c = ReadFirst(net::Reader(sp.fd[0], tasks::Context::fromToken(stop.get_token())), 100);
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(tasks::Canceled)) << c.error().text();
}

// The comparison is exact: a charset parameter, other letter case or a leading space is enough to
// be refused.
TEST(JsonHttpBody, ContentTypeMustBeExactlyJson) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {{"application/json", true}, {"application/json; charset=utf-8", false}, {"Application/JSON", false},
               {" application/json", false}, {"", false}, {"text/json", false}};
  for (const auto& c : cases) EXPECT_EQ(IsJsonContentType(c.value), c.ok) << c.value;
  // An oversized body maps to 413 and a malformed one to 400. The first input is 7 bytes against a
  // limit of 3, and the second fits its limit but ends early.
  EXPECT_EQ(DecodeErrorStatus(ParseFirst("[1,2,3]", 3).error()), 413);
  EXPECT_EQ(DecodeErrorStatus(ParseFirst("[1,", 30).error()), 400);
}

}  // namespace
}  // namespace vorn::json
