/*
 * Answers requests for content with preconditions, byte ranges and directory listings. Descriptors
 * and in-memory bytes both go through serveCore, which differs between them only in the copy
 * function it is given. It settles the preconditions first, then the ranges, then the headers, and
 * writes the body last, because the status and length must be known before the first byte goes
 * out. The entity tag is read from the answer's own Etag header, so a handler has to set it
 * beforehand. The tree handler sits on top: it redirects to the canonical path, looks for an index
 * page, and then serves a file or a listing.
 */
#include "http/file_server.hpp"

#include <cstdint>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <functional>

#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "http/status.hpp"
#include "http/url_path.hpp"
#include "url/escape.hpp"
#include "http/writers.hpp"
#include "text/ascii.hpp"

namespace vorn::http {

const ErrorKind NotExist{"file does not exist"};
const ErrorKind Permission{"permission denied"};

namespace {

// Optional white space of header values.
std::string_view httpTrim(std::string_view s) { return text::Trim(s, " \t\r\n"); }

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// The count must cover every entry or the table does not compile. Spare slots would hold an empty
// extension, which matches nothing, as the looked-up extension starts with a dot.
constexpr std::array<TypeEntry, 19> Types = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".webmanifest", "application/manifest+json"},
    {".m3u8", "application/vnd.apple.mpegurl"},
    {".ts", "video/mp2t"},
    {".m4s", "video/iso.segment"},
    {".mp4", "video/mp4"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".htm", "text/html; charset=utf-8"},
}};

// The outcome of one precondition. None means that the header is absent or does not apply, so the
// next check may decide; False means that the condition failed, which each caller turns into its
// own answer.
enum class Cond { None, True, False };

bool isZeroTime(WallTime t) { return t.time_since_epoch().count() == 0; }

// HTTP dates carry whole seconds. Without rounding down, a file changed at 10.7 s would look newer
// than the 10 s date that a client sends back.
std::int64_t unixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An entity tag at the start of s ("\"x\"" or "W/\"x\""), and the text after it.
std::string_view scanETag(std::string_view s, std::string_view* rest) {
  s = httpTrim(s);
  std::size_t start = 0;
  if (s.substr(0, 2) == "W/") start = 2;
  // The shortest tag is the two quotes alone, so at least two characters must follow the optional
  // prefix.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // These are the characters allowed inside a tag; 0x22 is missing from the ranges because it is
    // the closing quote. A space or control character makes the whole tag invalid.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80) continue;
    if (c == '"') {
      *rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    return {};
  }
  return {};
}

// Both tags must be equal and neither weak: since they are equal, looking at the first character
// of one is enough. A missing Etag matches nothing.
bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}
// Ignores the weakness mark, so W/"a" matches "a".
bool weakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// Walks the comma-separated list until one tag strongly matches the answer's Etag. A malformed tag
// ends the walk, so what follows it is not looked at and the result is False. "*" holds without
// looking at the Etag.
Cond checkIfMatch(ResponseWriter& w, const Request& r) {
  std::string_view im = r.header("If-Match");
  if (im.empty()) return Cond::None;
  for (;;) {
    im = httpTrim(im);
    if (im.empty()) break;
    if (im.front() == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im.front() == '*') return Cond::True;
    std::string_view rest;
    auto tag = scanETag(im, &rest);
    if (tag.empty()) break;
    if (strongMatch(tag, w.header().get("Etag"))) return Cond::True;
    im = rest;
  }
  return Cond::False;
}

Cond checkIfUnmodifiedSince(const Request& r, WallTime mod) {
  std::string_view ius = r.header("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(mod)) return Cond::None;
  auto t = ParseHttpTime(ius);
  if (!t) return Cond::None;
  // The same second counts as unmodified.
  return unixSeconds(mod) <= unixSeconds(*t) ? Cond::True : Cond::False;
}

// The sense is reversed from If-Match: False means that the client already has this version. A
// malformed tag ends the walk with True, so the content is sent in full rather than withheld.
Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string_view inm = r.header("If-None-Match");
  if (inm.empty()) return Cond::None;
  for (;;) {
    inm = httpTrim(inm);
    if (inm.empty()) break;
    if (inm.front() == ',') {
      inm.remove_prefix(1);
      continue;
    }
    if (inm.front() == '*') return Cond::False;
    std::string_view rest;
    auto tag = scanETag(inm, &rest);
    if (tag.empty()) break;
    if (weakMatch(tag, w.header().get("Etag"))) return Cond::False;
    inm = rest;
  }
  return Cond::True;
}

// False means not modified since the given date. Other methods, an unreadable date or an unknown
// modification time give None, and the request goes on as if the header were absent.
Cond checkIfModifiedSince(const Request& r, WallTime mod) {
  if (r.method() != "GET" && r.method() != "HEAD") return Cond::None;
  std::string_view ims = r.header("If-Modified-Since");
  if (ims.empty() || isZeroTime(mod)) return Cond::None;
  auto t = ParseHttpTime(ims);
  if (!t) return Cond::None;
  return unixSeconds(mod) <= unixSeconds(*t) ? Cond::False : Cond::True;
}

// Decides whether the client's partial copy is of this same version. A tag is tried first and must
// match strongly; otherwise the value is read as a date, which must be equal to the second, not
// merely later. Anything that cannot be confirmed is False, so the client gets the whole content
// instead of a piece that may not fit.
Cond checkIfRange(ResponseWriter& w, const Request& r, WallTime mod) {
  if (r.method() != "GET" && r.method() != "HEAD") return Cond::None;
  std::string_view ir = r.header("If-Range");
  if (ir.empty()) return Cond::None;
  std::string_view rest;
  auto tag = scanETag(ir, &rest);
  if (!tag.empty()) return strongMatch(tag, w.header().get("Etag")) ? Cond::True : Cond::False;
  if (isZeroTime(mod)) return Cond::False;
  auto t = ParseHttpTime(ir);
  if (!t) return Cond::False;
  return unixSeconds(*t) == unixSeconds(mod) ? Cond::True : Cond::False;
}

// A 304 has no body, so the fields describing one are removed. Last-Modified goes too when there
// is an Etag, which is the stronger validator.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (!h.get("Etag").empty()) h.del("Last-Modified");
  w.writeHeader(StatusNotModified);
}

void setLastModified(ResponseWriter& w, WallTime mod) {
  if (!isZeroTime(mod)) w.header().set("Last-Modified", FormatHttpTime(mod));
}

// True when the answer is complete; otherwise *range is the Range header still in force.
bool checkPreconditions(ResponseWriter& w, const Request& r, WallTime mod, std::string_view* range) {
  // Tags take precedence over dates: If-Unmodified-Since is consulted only when If-Match is
  // absent, and likewise If-Modified-Since only without If-None-Match.
  Cond ch = checkIfMatch(w, r);
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, mod);
  if (ch == Cond::False) {
    w.writeHeader(StatusPreconditionFailed);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      if (r.method() == "GET" || r.method() == "HEAD") {
        writeNotModified(w);
      } else {
        w.writeHeader(StatusPreconditionFailed);
      }
      return true;
    case Cond::None:
      if (checkIfModifiedSince(r, mod) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  *range = r.header("Range");
  if (!range->empty() && checkIfRange(w, r, mod) == Cond::False) *range = {};
  return false;
}

// One satisfiable piece of the content. As parseRange builds it, start lies below the size and
// length is at least 1. The header form names the last byte inclusively: start 0 and length 100 of
// 1000 give "bytes 0-99/1000".
struct ByteRange {
  std::int64_t start;
  std::int64_t length;
  std::string contentRange(std::int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

enum class RangeError { None, Invalid, NoOverlap };

// More ranges than this are answered with the whole content, as a server may: a Range header
// of many tiny ranges would otherwise make an answer far larger than the file.
constexpr std::size_t MaxRanges = 100;

// Decimal digits only; a position past 64 bits counts as the largest one, since a range may
// name any position beyond the end (it then reaches to the end).
bool parseInt(std::string_view s, std::int64_t* out) {
  // The digit check comes first because from_chars would accept a minus sign.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (r.ec == std::errc::result_out_of_range) *out = INT64_MAX;
  else if (r.ec != std::errc()) return false;
  return true;
}

// Turns a Range header into pieces clipped to the content, in the order requested. With size 1000,
// "bytes=-100,950-2000" gives start 900 length 100 and start 950 length 50. An empty header gives
// None and no pieces. After Invalid, `out` may hold the pieces parsed so far and must not be used.
RangeError parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>* out) {
  if (s.empty()) return RangeError::None;
  constexpr std::string_view prefix = "bytes=";
  if (s.substr(0, prefix.size()) != prefix) return RangeError::Invalid;
  s.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    auto comma = s.find(',');
    std::string_view ra = httpTrim(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view a = httpTrim(ra.substr(0, dash)), b = httpTrim(ra.substr(dash + 1));
      ByteRange r{};
      if (a.empty()) {
        // "-N": the last N bytes.
        std::int64_t n;
        if (b.empty() || !parseInt(b, &n)) return RangeError::Invalid;
        if (n == 0 || size == 0) {
          noOverlap = true;  // nothing to name; an empty file is then served whole
        } else {
          if (n > size) n = size;
          r.start = size - n;
          r.length = size - r.start;
          out->push_back(r);
        }
      } else {
        std::int64_t first;
        if (!parseInt(a, &first)) return RangeError::Invalid;
        // A range beyond the end is only noted: the header as a whole fails only if no other range
        // can be served.
        if (first >= size) {
          noOverlap = true;
        } else {
          r.start = first;
          if (b.empty()) {
            r.length = size - first;
          } else {
            std::int64_t last;
            if (!parseInt(b, &last) || first > last) return RangeError::Invalid;
            if (last >= size) last = size - 1;
            r.length = last - first + 1;
          }
          out->push_back(r);
        }
      }
    }
    // Checked after each element, so the vector stops growing at 101 entries however long the
    // header is. ignoreRanges then sees more than the limit and drops them.
    if (out->size() > MaxRanges) return RangeError::None;  // the caller ignores them all
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out->empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

// True when the ranges are answered with the whole content instead: too many of them,
// overlapping ones, or more bytes than the content holds.
bool ignoreRanges(const std::vector<ByteRange>& ranges, std::int64_t size) {
  if (ranges.size() > MaxRanges) return true;
  std::int64_t total = 0;
  for (const auto& ra : ranges) total += ra.length;
  if (total > size) return true;
  if (ranges.size() < 2) return false;
  // A copy is sorted because the parts must go out in the order the client asked for.
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // With the starts in order, comparing neighbours finds any overlap. 0-99 and 50-149 overlap
    // (50 < 100); 0-99 and 100-199 only touch and are kept.
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return true;
  }
  return false;
}

// Sixty random hex digits, so that the separator is very unlikely to occur in the content itself.
std::string randomBoundary() { return crypto::HexEncode(crypto::RandomBytes(30)); }

// Writes `length` bytes of the content from `offset`.
using CopyRange = std::function<Status(std::int64_t offset, std::int64_t length)>;

// The common path of both public serving functions. `size` is the full length of the content, and
// `copy` is called only with pieces inside it, after the header has been written. `name` is used
// just for the content type.
void serveCore(ResponseWriter& w, Request& r, std::string_view name, WallTime mod, std::int64_t size,
               const CopyRange& copy) {
  setLastModified(w, mod);
  std::string_view rangeHeader;
  if (checkPreconditions(w, r, mod, &rangeHeader)) return;

  int code = StatusOK;
  std::string ctype;
  // A type set by the handler wins. It is kept in ctype because the multipart case replaces the
  // header while each part still states the original type.
  if (const std::string* set = w.header().find("Content-Type")) {
    ctype = *set;
  } else {
    ctype = std::string(ContentTypeFor(name));
    w.header().set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  switch (parseRange(rangeHeader, size, &ranges)) {
    case RangeError::None:
      break;
    case RangeError::NoOverlap:
      if (size == 0) {
        // Some clients send a Range with every request: an empty file is simply served.
        ranges.clear();
        break;
      }
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      WriteError(w, StatusRequestedRangeNotSatisfiable, "invalid range: failed to overlap");
      return;
    case RangeError::Invalid:
      WriteError(w, StatusRequestedRangeNotSatisfiable, "invalid range");
      return;
  }
  // With no ranges left, the code stays 200 and the whole content is sent.
  if (ignoreRanges(ranges, size)) ranges.clear();

  std::int64_t sendSize = size;
  std::string boundary;
  // A part's head is made when the part is written: a hundred of them are never held at once.
  auto partHead = [&](std::size_t i) {
    // The line break before a later boundary ends the previous part's data; the first part has
    // nothing to end.
    std::string head = i == 0 ? "--" : "\r\n--";
    head += boundary;
    head += "\r\nContent-Range: " + ranges[i].contentRange(size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
    return head;
  };
  std::string closing;
  if (ranges.size() == 1) {
    sendSize = ranges[0].length;
    code = StatusPartialContent;
    w.header().set("Content-Range", ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    code = StatusPartialContent;
    boundary = randomBoundary();
    closing = "\r\n--" + boundary + "--\r\n";
    sendSize = std::int64_t(closing.size());
    // The heads are built here just to be measured and again when written. Both times must give
    // the same bytes, or Content-Length would be wrong.
    for (std::size_t i = 0; i < ranges.size(); ++i) sendSize += std::int64_t(partHead(i).size()) + ranges[i].length;
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  w.header().set("Accept-Ranges", "bytes");
  // With a Content-Encoding set, the body may differ in length from the bytes counted here, so no
  // length is promised.
  if (w.header().get("Content-Encoding").empty()) w.header().set("Content-Length", std::to_string(sendSize));
  w.writeHeader(code);
  // HEAD stops here, after the same status and headers that GET would get.
  if (r.method() == "HEAD") return;

  if (ranges.empty()) {
    (void)copy(0, size);
  } else if (ranges.size() == 1) {
    (void)copy(ranges[0].start, ranges[0].length);
  } else {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The status is already out, so a failed write can only end the body early.
      if (!w.write(partHead(i))) return;
      if (!copy(ranges[i].start, ranges[i].length)) return;
    }
    (void)w.write(closing);
  }
}

// Maps a file system error to a status and a fixed text. The error's own message is not sent to
// the client; any kind other than the two tested becomes a 500.
Error toHttpError(const Error& e, int* code) {
  if (e.is(NotExist)) {
    *code = StatusNotFound;
    return Error("404 page not found");
  }
  if (e.is(Permission)) {
    *code = StatusForbidden;
    return Error("403 Forbidden");
  }
  *code = StatusInternalServerError;
  return Error("500 Internal Server Error");
}

// Redirects with a relative location and carries the query along, which a relative reference would
// otherwise lose.
void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.rawQuery().empty()) location += "?" + r.rawQuery();
  w.header().set("Location", location);
  w.writeHeader(StatusMovedPermanently);
}

// The last path element, ignoring trailing slashes: "/a/b/" gives "b", "/" gives "/", and an empty
// path gives ".".
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  std::string_view b = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return b.empty() ? "." : std::string(b);
}

void dirList(ResponseWriter& w, const FileSystem& fs, std::string_view dir) {
  auto list = fs.list(dir);
  if (!list) {
    WriteError(w, StatusInternalServerError, "Error reading directory");
    return;
  }
  auto entries = std::move(*list);
  std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  w.header().set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.name;
    if (e.isDir) name += "/";
    // The link is escaped twice for two readers: percent-escaped here for the URL, then
    // HTML-escaped below for the attribute.
    std::string href = url::EscapeFullPath(name);
    // A name like "a:b" would read as a scheme.
    auto colon = href.find(':');
    if (colon != std::string::npos && colon < href.find('/')) href = "./" + href;
    out += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  out += "</pre>\n";
  (void)w.write(out);
}

// Works with two forms of the path: redirects are decided on the request's own path, where a
// trailing slash still shows, while lookups use the cleaned `name`. The index page redirect comes
// before the lookup, so it happens whether or not such a file exists.
void serveFromFs(ResponseWriter& w, Request& r, const FileSystem& fs, const std::string& name) {
  constexpr std::string_view IndexPage = "/index.html";
  const std::string& url = r.path();
  if (url.size() >= IndexPage.size() && url.compare(url.size() - IndexPage.size(), IndexPage.size(), IndexPage) == 0) {
    localRedirect(w, r, "./");
    return;
  }
  auto f = fs.open(name);
  if (!f) {
    int code;
    auto msg = toHttpError(f.error(), &code);
    WriteError(w, code, msg.message());
    return;
  }
  FileSystem::File file = std::move(*f);
  if (file.entry.isDir) {
    // Without the final slash, the browser would resolve the page's relative links against the
    // parent directory. "/docs" is sent to "docs/", which resolves to "/docs/".
    if (url.empty() || url.back() != '/') {
      localRedirect(w, r, baseName(url) + "/");
      return;
    }
  } else if (!url.empty() && url.back() == '/') {
    std::string base = baseName(url);
    if (base == "/" || base == ".") base.clear();
    // A file has no trailing slash: for "/a.txt/" the location "../a.txt" resolves to "/a.txt".
    localRedirect(w, r, "../" + base);
    return;
  }
  if (file.entry.isDir) {
    // The root must not contribute its own slash, or the result would be "//index.html"; "/docs"
    // gives "/docs/index.html".
    std::string index = (name.size() > 1 && name.back() == '/' ? name.substr(0, name.size() - 1) : (name == "/" ? "" : name)) +
                        std::string(IndexPage);
    // If the index is missing or is itself a directory, `file` stays the directory and the listing
    // below is used.
    if (auto idx = fs.open(index); idx && !idx->entry.isDir) file = std::move(*idx);
  }
  if (file.entry.isDir) {
    // serveCore is not involved in a listing, so the date is checked here by itself.
    if (checkIfModifiedSince(r, file.entry.modTime) == Cond::False) {
      writeNotModified(w);
      return;
    }
    setLastModified(w, file.entry.modTime);
    dirList(w, fs, name);
    return;
  }
  ServeContent(w, r, file.entry.name, file.entry.modTime, file.content);
}

}  // namespace

// Only a dot after the last slash starts an extension: "app.min.js" is looked up as ".js", while
// "/v1.2/readme" has none and gets the default.
std::string_view ContentTypeFor(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = name.substr(dot);
  for (const auto& t : Types) {
    if (text::EqualFold(t.ext, ext)) return t.type;
  }
  return "application/octet-stream";
}

void ServeFile(ResponseWriter& w, Request& r, int fd, std::string_view name, WallTime modTime, std::int64_t size) {
  serveCore(w, r, name, modTime, size, [&](std::int64_t offset, std::int64_t length) -> Status {
    // One buffer per thread, reused between calls, so serving a file does not allocate 64 KiB each
    // time.
    thread_local std::vector<char> buf(64 * 1024);
    while (length > 0) {
      std::size_t want = std::size_t(std::min<std::int64_t>(length, std::int64_t(buf.size())));
      ssize_t got = ::pread(fd, buf.data(), want, offset);
      if (got < 0) {
        if (errno == EINTR) continue;
        return SystemError("read", errno);
      }
      // The file is shorter than the size given by the caller. The header has already promised
      // that length, so the copy fails instead of ending quietly.
      if (got == 0) return Error("unexpected EOF");
      if (auto s = w.write(std::string_view(buf.data(), std::size_t(got))); !s) return s;
      // A read may return less than was asked for, so the position advances by what actually
      // arrived.
      offset += got;
      length -= got;
    }
    return {};
  });
}

// The pieces lie within `content`, so substr does not throw; an empty content gives one empty
// write.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, WallTime modTime, std::string_view content) {
  serveCore(w, r, name, modTime, std::int64_t(content.size()), [&](std::int64_t offset, std::int64_t length) {
    return w.write(content.substr(std::size_t(offset), std::size_t(length)));
  });
}

Handler FileServer(std::shared_ptr<const FileSystem> files) {
  return [files = std::move(files)](ResponseWriter& w, Request& r) {
    // The slash is stored back in the request because serveFromFs reads the path from there for
    // its redirects, so this must precede the call.
    if (r.path().empty() || r.path().front() != '/') r.setPath("/" + r.path());
    serveFromFs(w, r, *files, detail::cleanPath(r.path()));
  };
}

}  // namespace vorn::http
