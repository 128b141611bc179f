/*
 * Writes JSON values as text in the form Go's encoder uses. A recursive walk appends to one output
 * string and sends strings and floating-point numbers to AppendString and AppendNumber, which can
 * also be called alone. The public encoders around it differ in the value type they take, in
 * indentation, in a closing line break and in whether they append to a given string or return a
 * new one.
 */
#include "json/encode.hpp"

#include <charconv>
#include <cmath>

#include "text/utf8.hpp"

namespace vorn::json {
namespace {

constexpr char Hex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned c) {
  out += "\\u";
  out += Hex[(c >> 12) & 0xF];
  out += Hex[(c >> 8) & 0xF];
  out += Hex[(c >> 4) & 0xF];
  out += Hex[c & 0xF];
}


template <class J>
void appendValue(std::string& out, const J& v, bool pretty, std::string_view indent, int depth);

void newline(std::string& out, std::string_view indent, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += indent;
}

// Calls itself for each nesting level, so stack use grows with the depth of the value. Object
// members come out in the order the value's type iterates them.
template <class J>
void appendValue(std::string& out, const J& v, bool pretty, std::string_view indent, int depth) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    // Kept apart from the signed case, where values above the int64 range would turn negative;
    // neither case needs more than 20 characters.
    case T::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_float:
      AppendNumber(out, v.template get<double>());
      return;
    case T::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return;
    case T::binary:
      // Go writes bytes as base64 text; the appliance never builds binary values.
      out += "null";
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, indent, depth + 1);
        appendValue(out, e, pretty, indent, depth + 1);
      }
      // first is still true for an empty array, which therefore stays "[]" even when pretty is
      // set.
      if (!first && pretty) newline(out, indent, depth);
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, indent, depth + 1);
        AppendString(out, it.key());
        out += ':';
        if (pretty) out += ' ';
        appendValue(out, it.value(), pretty, indent, depth + 1);
      }
      if (!first && pretty) newline(out, indent, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Written as escapes because these characters would start or end a tag or an entity if the
        // text is placed in HTML.
        case '<':
        case '>':
        case '&': appendU(out, c); break;
        default:
          if (c < 0x20) appendU(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    unsigned rune = 0;
    std::size_t n = text::Utf8Length(s, i, rune);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      // Older JavaScript treats these two separators as line ends inside a string literal.
      appendU(out, rune);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded so that it prints without an exponent. 0.000001 stays fixed, while 0.0000001
  // and 1e21 take an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  if (exp) {
    // Go writes e-7, not e-07.
    std::size_t n = t.size();
    // 1e-07 has its 'e' four from the end, so the 0 is dropped and 1e-7 remains; 1e-10 and 1e+21
    // do not match and stay whole.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out += t[n - 1];
      return;
    }
  }
  out.append(t);
}

void AppendEncoded(std::string& out, const Value& v) { appendValue(out, v, false, {}, 0); }

std::string Encode(const Value& v) {
  std::string out;
  appendValue(out, v, false, {}, 0);
  return out;
}

std::string Encode(const nlohmann::json& v) {
  std::string out;
  appendValue(out, v, false, {}, 0);
  return out;
}

// Strings have their line breaks escaped and the compact form adds none, so the one appended here
// is the only one in the output.
std::string EncodeLine(const Value& v) {
  std::string out = Encode(v);
  out += '\n';
  return out;
}

std::string EncodeIndented(const Value& v, std::string_view indent) {
  std::string out;
  appendValue(out, v, true, indent, 0);
  return out;
}

}  // namespace vorn::json
