/*
 * Runs the multipart form parser over hand-built bodies and checks values, files, spooling to disk
 * and errors. valuePart and filePart each write an opening delimiter, headers, content and a line
 * break, so parts can simply be joined and closed with "--b0und--". parse feeds the result through
 * a read callback in small steps, and readBack drains a parsed file for comparison. The memory
 * limit steers the outcome: a file beyond it goes to the spool directory, while values beyond it
 * fail the form.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "http/request.hpp"
#include "support/temp_root.hpp"

namespace vorn::http {
namespace {

std::string readBack(const FormFile& f) {
  auto r = f.open();
  EXPECT_TRUE(r);
  // ASSERT macros need a void function, so the failure is recorded above and the early return
  // keeps the bad result from being used.
  if (!r) return "";
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = (*r)->read(buf, sizeof buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Feeds `body` in pieces of `step` bytes so delimiters fall across reads.
Result<MultipartForm> parse(std::string_view body, std::size_t step, const MultipartLimits& limits,
                            std::string_view boundary = "b0und") {
  // Captures the view by reference and shortens it on each call, so successive reads continue
  // where the last one stopped. Once it is empty the callback returns 0, which means the end of
  // the body.
  const BodyRead read = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    std::size_t take = std::min({n, step, body.size()});
    std::copy(body.data(), body.data() + take, buf);
    body.remove_prefix(take);
    return take;
  };
  return ReadMultipartForm(read, boundary, limits);
}

std::string valuePart(std::string_view name, std::string_view value) {
  return "--b0und\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value) +
         "\r\n";
}
std::string filePart(std::string_view name, std::string_view filename, std::string_view content) {
  return "--b0und\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n";
}

TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc").valueOr(""), "abc");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data;BOUNDARY=\"a b:c\"").valueOr(""), "a b:c");
  // Each of these must fail: another media type, a missing, empty or repeated boundary, an
  // unclosed quote, and a boundary ending in a space.
  for (const char* bad : {"multipart/mixed; boundary=abc", "multipart/form-data", "multipart/form-data; boundary=",
                          "multipart/form-data; boundary=a; boundary=b", "application/json",
                          "multipart/form-data; boundary=\"open", "multipart/form-data; boundary=\"trailing \""})
    EXPECT_FALSE(MultipartBoundary(bad)) << bad;
  // RFC 2046 allows at most 70 characters, so 71 is the first length refused.
  EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')));
}

TEST(Multipart, ValuesAndFilesAcrossEveryReadSize) {
  testing::TempRoot spool;
  MultipartLimits limits;
  // Enough for the short values and the 4 bytes of "tiny", far too little for the 4990 bytes of
  // the big file.
  limits.memory = 64;
  limits.spoolDirectory = spool.dir().string();
  std::string big;
  // Each piece ends one letter short of a delimiter and is followed by "c" or a line break. The
  // parser must then give back the bytes it had held as a possible match, or the content would
  // lose them.
  for (int i = 0; i < 300; ++i) big += "chunk-" + std::to_string(i) + "\r\n--b0un";  // near-delimiters inside
  // Also covers text before the first delimiter and after the last, blanks after a boundary, and a
  // part with an empty name, which is dropped.
  const std::string body = "preamble to drop\r\n" + valuePart("username", "admin") + valuePart("confirm", "true") +
                           filePart("firmware", "small.bin", "tiny") + "--b0und \t\r\nContent-Disposition: form-data; "
                           "name=\"firmware\"; filename=\"fw.bin\"\r\n\r\n" + big + "\r\n" + valuePart("", "nameless") +
                           filePart("empty", "e.bin", "") + "--b0und--\r\nepilogue";
  // A step of 1 splits every delimiter at every byte; the last one leaves the size of a read to
  // the parser's own buffer.
  for (std::size_t step : {std::size_t(1), std::size_t(7), std::size_t(4096), body.size()}) {
    auto form = parse(body, step, limits);
    ASSERT_TRUE(form) << step << ": " << form.error().text();
    EXPECT_EQ(form->values("username"), std::vector<std::string>{"admin"});
    EXPECT_EQ(form->values("confirm"), std::vector<std::string>{"true"});
    EXPECT_TRUE(form->values("").empty());
    auto files = form->files("firmware");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->filename, "small.bin");
    EXPECT_EQ(files[0]->contentType, "application/octet-stream");
    EXPECT_FALSE(files[0]->spooled());
    EXPECT_EQ(readBack(*files[0]), "tiny");
    EXPECT_TRUE(files[1]->spooled());
    EXPECT_EQ(files[1]->size, big.size());
    // Each reader starts afresh from the first byte.
    EXPECT_EQ(readBack(*files[1]), big);
    EXPECT_EQ(readBack(*files[1]), big);
    ASSERT_EQ(form->files("empty").size(), 1u);
    EXPECT_EQ(form->files("empty")[0]->size, 0u);
    // Spooled files have no name on disk.
    EXPECT_TRUE(std::filesystem::is_empty(spool.dir()));
  }
}

TEST(Multipart, MalformedAndOversizedForms) {
  testing::TempRoot spool;
  MultipartLimits limits;
  limits.memory = 32;
  limits.maxParts = 3;
  limits.maxPartHeaderBytes = 128;
  limits.spoolDirectory = spool.dir().string();
  const std::string end = "--b0und--\r\n";
  // Each row breaks one rule under the limits above: 40 value bytes against 32, four parts against
  // 3, a 200-byte header against 128. The cut at 30 falls right after "Content-Disposition: ", as
  // the delimiter line takes 9 bytes and that text 21.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty body", ""},
      {"no closing delimiter", valuePart("a", "b")},
      {"cut inside a part", valuePart("a", "b").substr(0, 30)},
      {"values over the budget", valuePart("a", std::string(40, 'v')) + end},
      {"too many parts", valuePart("a", "1") + valuePart("b", "2") + valuePart("c", "3") + valuePart("d", "4") + end},
      {"part header too long", "--b0und\r\nX-Long: " + std::string(200, 'h') + "\r\n\r\nx\r\n" + end},
      {"not form-data", "--b0und\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n" + end},
      {"no disposition", "--b0und\r\nContent-Type: text/plain\r\n\r\nx\r\n" + end},
      {"header line without colon", "--b0und\r\nContent-Disposition form-data\r\n\r\nx\r\n" + end},
      {"junk after the boundary", "--b0undjunk\r\n" + end},
  };
  for (const auto& c : cases) {
    // With 5 bytes a read, the 7-byte delimiter "--b0und" can never arrive whole.
    auto form = parse(c.body, 5, limits);
    ASSERT_FALSE(form) << c.name;
    EXPECT_TRUE(form.error().is(MultipartInvalid)) << c.name << ": " << form.error().text();
  }
  // A file part never counts against the budget beyond what stays in memory.
  auto ok = parse(filePart("f", "f.bin", std::string(1000, 'z')) + end, 5, limits);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->files("f")[0]->spooled());
}

TEST(Multipart, RequestBodyLimitStaysItsOwnError) {
  testing::TempRoot spool;
  MultipartLimits limits;
  limits.spoolDirectory = spool.dir().string();
  Request r("POST", "/upload");
  r.headers().set("Content-Type", "multipart/form-data; boundary=b0und");
  r.setBody(filePart("f", "f.bin", std::string(5000, 'z')) + "--b0und--\r\n");
  // The body is over 5000 bytes, so the limit strikes in the middle of the file part. The error
  // must keep its own kind, so that a caller can tell an oversized upload from a malformed one.
  r.limitBody(1000);
  auto form = ReadMultipartForm(r, limits);
  ASSERT_FALSE(form);
  EXPECT_TRUE(form.error().is(RequestBodyTooLarge)) << form.error().text();

  Request wrongType("POST", "/upload");
  wrongType.headers().set("Content-Type", "application/octet-stream");
  wrongType.setBody("x");
  EXPECT_FALSE(ReadMultipartForm(wrongType, limits));
}

}  // namespace
}  // namespace vorn::http
