/*
 * Percent-encodes and decodes bytes by one shared set of rules: shouldEscape decides for each byte
 * and URL part, the other detail functions consult it, and the public functions only pick the
 * part. Decoding checks the whole input before it builds any output, so malformed text gives an
 * error and no partial result. Since the work is on bytes, a multi-byte UTF-8 character becomes
 * one escape per byte.
 */
#include "url/escape.hpp"

namespace vorn::url {

const ErrorKind InvalidURL{"invalid URL"};

namespace detail {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a digit that isHex has accepted. For 'b' the result is 98 - 97 + 10 = 11.
unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Go quotes these with strconv.Quote; a short printable form is enough here.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out + "\"";
}

Error escapeError(std::string_view s) { return Error("invalid URL escape " + quoted(s), &InvalidURL); }

}  // namespace

bool shouldEscape(unsigned char c, Part part) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;

  if (part == Part::Host || part == Part::Zone) {
    // Sub-delimiters of a registered name, plus ":" and brackets for the port and IPv6
    // literals, and "<>\"" which parsing refuses in a host anyway.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }

  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        case Part::Path: return c == '?';
        // A raw "/" would split the segment in two, so it is escaped here although a whole path
        // keeps it.
        case Part::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        // A raw ":" in a user name would read back as the start of the password, and a raw "/"
        // would end the authority.
        case Part::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::QueryComponent: return true;
        case Part::Fragment: return false;
        // Host and Zone get here only with "/", "?" and "@", the others having returned above;
        // these go on to be escaped.
        default: break;
      }
  }

  if (part == Part::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  // Blanks, control bytes, bytes from 0x80 up and "%" itself end here for every part. Were "%"
  // left alone, a literal "%41" would read back as "A".
  return true;
}

std::string escape(std::string_view s, Part part) {
  static constexpr char upper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, part)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && part == Part::QueryComponent) {
      // unescape turns "+" back into a blank for this part alone; a literal "+" becomes "%2B"
      // here, so the two stay distinct.
      out += '+';
    } else {
      out += '%';
      out += upper[c >> 4];
      out += upper[c & 15];
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The length test comes first, so a "%" in one of the last two positions fails before isHex
      // could read past the end. substr clamps, so the error then quotes just the bytes that are
      // left.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return escapeError(s.substr(i, 3));
      // A host may escape only non-ASCII bytes, except "%25" before an IPv6 zone; a zone
      // may escape what it could also hold unescaped, a blank, and non-ASCII bytes (which
      // string() always escapes, so its own output must read back).
      if (part == Part::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return escapeError(s.substr(i, 3));
      if (part == Part::Zone) {
        // "%5B" gives 5 << 4 | 11 = 0x5B, "[", which a host may hold, and passes; "%2F" gives "/",
        // which it may not, and fails.
        const unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 && shouldEscape(v, Part::Host))
          return escapeError(s.substr(i, 3));
      }
      i += 3;
      continue;
    }
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part))
      return Error("invalid character " + quoted(s.substr(i, 1)) + " in host name", &InvalidURL);
    ++i;
  }

  std::string out;
  out.reserve(s.size());
  // The first pass proved that two hex digits follow each "%", so they are read unchecked here.
  // Decoding happens once: "%2541" becomes "%41", not "A".
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && part == Part::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool validEncoded(std::string_view s, Part part) {
  for (unsigned char c : s) {
    // These pass even where escape would encode them, so a path written with a raw "[" can keep
    // its form. "%" passes without a look at its digits; a caller that needs well-formed escapes
    // must run unescape too, as URL::escapedPath does.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, part)) return false;
    }
  }
  return true;
}

}  // namespace detail

std::string PathEscape(std::string_view s) { return detail::escape(s, detail::Part::PathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return detail::unescape(s, detail::Part::PathSegment); }
std::string EscapeFullPath(std::string_view path) { return detail::escape(path, detail::Part::Path); }
std::string QueryEscape(std::string_view s) { return detail::escape(s, detail::Part::QueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return detail::unescape(s, detail::Part::QueryComponent); }

}  // namespace vorn::url
