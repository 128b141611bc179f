/*
 * Cuts the first JSON value out of a buffer or byte source and builds a Value from it. The Scanner
 * decides where the value ends and whether its grammar holds; only the bytes it consumed reach
 * parseScanned, which repairs strings and then runs the nlohmann parser. ParseFirst scans one
 * buffer, Parse also refuses anything but white space after the value, and ReadFirst feeds the
 * scanner read by read.
 */
#include "json/read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "json/scanner.hpp"
#include "text/utf8.hpp"

namespace vorn::json {
namespace {

constexpr std::size_t Chunk = 4096;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at text[i], or -1.
int escapedUnit(std::string_view text, std::size_t i) {
  // The length test comes first, so an index at or near the end of the text gives -1 without
  // reading past it.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

std::size_t utf8Valid(std::string_view s, std::size_t i) {
  unsigned rune;
  return text::Utf8Length(s, i, rune);
}

// Rewrites strings the way Go reads them; empty when nothing needed changing.
bool repairStrings(std::string_view text, std::string& out) {
  // out receives the full text either way; this flag tells the caller whether it differs from the
  // input.
  bool changed = false;
  bool inString = false;
  std::size_t i = 0;
  auto emit = [&](std::string_view piece) { out.append(piece); };
  out.reserve(text.size());
  while (i < text.size()) {
    char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
    } else if (c == '\\') {
      // Reading text[i + 1] relies on the scanner having accepted the text: a backslash in a
      // string then has an escape character after it.
      int u = text[i + 1] == 'u' ? escapedUnit(text, i) : -1;
      if (u >= 0xD800 && u <= 0xDBFF) {
        int low = escapedUnit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          emit(text.substr(i, 12));
          i += 12;
        } else {
          emit("\\ufffd");
          changed = true;
          i += 6;
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        emit("\\ufffd");
        changed = true;
        i += 6;
      } else {
        // Taking both characters of a short escape keeps the quote in \" from ending the string.
        std::size_t n = u >= 0 ? 6 : 2;
        emit(text.substr(i, n));
        i += n;
      }
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t n = utf8Valid(text, i);
      if (n == 0) {
        emit("\xEF\xBF\xBD");
        changed = true;
        // Stepping a single byte gives each invalid byte its own U+FFFD.
        ++i;
      } else {
        emit(text.substr(i, n));
        i += n;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return changed;
}

Error syntaxError(std::string text) { return Error("json: " + std::move(text), &ErrSyntax); }

Error tooLarge(std::size_t limit) {
  return Error("json: value larger than " + std::to_string(limit) + " bytes", &ErrTooLarge);
}

Error failure(const Scanner& sc) { return syntaxError(sc.error()); }

// The exact text of one value, as the scanner found it.
Result<Value> parseScanned(std::string_view text) {
  std::string repaired;
  bool changed = repairStrings(text, repaired);
  std::string_view input = changed ? std::string_view(repaired) : text;
  try {
    return Value::parse(input.begin(), input.end());
  } catch (const nlohmann::json::out_of_range&) {
    return syntaxError("number out of range");
  } catch (const nlohmann::json::exception& e) {
    return syntaxError(e.what());
  }
}

}  // namespace

Result<Value> ParseFirst(std::string_view data, std::size_t limit, std::size_t* end) {
  bool cut = data.size() > limit;
  std::string_view view = cut ? data.substr(0, limit) : data;
  Scanner sc;
  std::size_t used = 0;
  Scanner::Step st = sc.feed(view, used);
  if (st == Scanner::Step::More) {
    // More on a cut view means the limit was hit inside the value. On an uncut view the input is
    // really over, and end() can still complete a bare number such as 42.
    if (cut) return tooLarge(limit);
    st = sc.end();
    used = view.size();
  }
  if (st == Scanner::Step::Fail) {
    if (!sc.started()) return Error("json: no value in the input", &ErrEmpty);
    return failure(sc);
  }
  if (end) *end = used;
  return parseScanned(view.substr(0, used));
}

Result<Value> Parse(std::string_view data) {
  std::size_t end = 0;
  Result<Value> v = ParseFirst(data, NoLimit, &end);
  if (!v) return v;
  std::size_t rest = data.find_first_not_of(" \t\r\n", end);
  if (rest != std::string_view::npos) {
    return syntaxError("invalid character " + Scanner::quoted(static_cast<unsigned char>(data[rest])) +
                       " after top-level value");
  }
  return v;
}

Result<Value> ReadFirst(const ReadSome& read, std::size_t limit, std::string* extra) {
  Scanner sc;
  std::string buf;
  char chunk[Chunk];
  for (;;) {
    std::size_t want = std::min(Chunk, limit - buf.size());
    if (want == 0) return tooLarge(limit);
    Result<std::size_t> n = read(chunk, want);
    if (!n) return Wrap("json: read", n.error());
    if (*n == 0) {
      Scanner::Step st = sc.end();
      if (st == Scanner::Step::Done) return parseScanned(buf);
      if (!sc.started()) return Error("json: no value in the input", &ErrEmpty);
      return failure(sc);
    }
    std::string_view got(chunk, *n);
    std::size_t used = 0;
    Scanner::Step st = sc.feed(got, used);
    // Only consumed bytes are kept. For "12 " the space that ended the number stays out of buf and
    // goes to extra.
    buf.append(got.substr(0, used));
    if (st == Scanner::Step::Fail) return failure(sc);
    if (st == Scanner::Step::Done) {
      if (extra) extra->assign(got.substr(used));
      return parseScanned(buf);
    }
  }
}

}  // namespace vorn::json
