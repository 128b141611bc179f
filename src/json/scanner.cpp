/*
 * A byte-at-a-time state machine that finds where the first JSON value ends without building it.
 * s_ holds the state and stack_ the open brackets; both survive between feed() calls, so a value
 * may be split across chunks at any byte. step() handles one byte, and valueEnded() returns to the
 * enclosing container or to Done. Callers feed chunks until Done or Fail and call end() if the
 * input runs out first; neither final state is left again.
 */
#include "json/scanner.hpp"

#include <cstdio>

namespace vorn::json {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string Scanner::quoted(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '\n') return "'\\n'";
  if (c == '\r') return "'\\r'";
  if (c == '\t') return "'\\t'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + char(c) + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

Scanner::Step Scanner::feed(std::string_view chunk, std::size_t& used) {
  used = 0;
  while (used < chunk.size()) {
    if (s_ == S::Done) return Step::Done;
    if (s_ == S::Fail) return Step::Fail;
    // step() returns false when the byte ended a number but is not part of it. The byte is then
    // seen again in the new state: in [12,3] the comma first closes 12, then separates the
    // elements. At top level the loop returns Done with that byte not counted in used.
    if (step(static_cast<unsigned char>(chunk[used]))) ++used;
  }
  // The last byte of the chunk may itself have closed the value or broken it, which the checks
  // inside the loop no longer see.
  if (s_ == S::Done) return Step::Done;
  if (s_ == S::Fail) return Step::Fail;
  return Step::More;
}

Scanner::Step Scanner::end() {
  if (s_ == S::Done) return Step::Done;
  if (s_ == S::Fail) return Step::Fail;
  // Numbers have no closing byte, so only the end of input can finish one at top level. These
  // states are complete numbers; "-", "1." and "1e" are not and fail.
  bool number = s_ == S::Zero || s_ == S::Int || s_ == S::Frac || s_ == S::ExpDigits;
  if (number && stack_.empty()) {
    s_ = S::Done;
    return Step::Done;
  }
  s_ = S::Fail;
  error_ = "unexpected end of JSON input";
  return Step::Fail;
}

void Scanner::fail(unsigned char c, std::string_view context) {
  s_ = S::Fail;
  error_ = "invalid character " + quoted(c) + " " + std::string(context);
}

// On false the state is already Fail, so a caller must not set s_ afterwards.
bool Scanner::push(char kind) {
  if (stack_.size() >= MaxDepth) {
    s_ = S::Fail;
    error_ = "exceeded max depth";
    return false;
  }
  stack_.push_back(kind);
  return true;
}

void Scanner::valueEnded() {
  s_ = stack_.empty() ? S::Done : S::AfterValue;
}

void Scanner::beginValue(unsigned char c) {
  // Set before the byte is judged, so bad input such as "x" counts as started while white space
  // alone does not.
  started_ = true;
  switch (c) {
    case '{':
      if (push('{')) s_ = S::ObjectFirst;
      return;
    case '[':
      if (push('[')) s_ = S::ArrayFirst;
      return;
    case '"':
      // Keys and string values share the Str states; key_ decides whether the closing quote leads
      // to Colon or ends a value.
      key_ = false;
      s_ = S::Str;
      return;
    case '-': s_ = S::Neg; return;
    case '0': s_ = S::Zero; return;
    // lit_ points at the letters still expected after the first one.
    case 't': lit_ = "rue"; litName_ = "true"; s_ = S::Lit; return;
    case 'f': lit_ = "alse"; litName_ = "false"; s_ = S::Lit; return;
    case 'n': lit_ = "ull"; litName_ = "null"; s_ = S::Lit; return;
    default:
      if (c >= '1' && c <= '9') {
        s_ = S::Int;
        return;
      }
      fail(c, "looking for beginning of value");
  }
}

bool Scanner::step(unsigned char c) {
  switch (s_) {
    case S::Top:
    case S::Value:
      if (!isSpace(c)) beginValue(c);
      return true;
    // A state of its own because ']' may directly follow '[' but not a comma: [] passes, [1,]
    // fails in Value.
    case S::ArrayFirst:
      if (isSpace(c)) return true;
      if (c == ']') {
        stack_.pop_back();
        valueEnded();
      } else {
        beginValue(c);
      }
      return true;
    case S::ObjectFirst:
    case S::Key:
      if (isSpace(c)) return true;
      if (c == '"') {
        key_ = true;
        // Both states accept a key, but '}' only right after '{', so {"a":1,} fails.
        s_ = S::Str;
      } else if (c == '}' && s_ == S::ObjectFirst) {
        stack_.pop_back();
        valueEnded();
      } else {
        fail(c, "looking for beginning of object key string");
      }
      return true;
    case S::Colon:
      if (isSpace(c)) return true;
      if (c == ':') s_ = S::Value;
      else fail(c, "after object key");
      return true;
    case S::AfterValue:
      if (isSpace(c)) return true;
      // The stack cannot be empty here: valueEnded() picks AfterValue only while a container is
      // open.
      if (stack_.back() == '{') {
        if (c == ',') s_ = S::Key;
        else if (c == '}') { stack_.pop_back(); valueEnded(); }
        else fail(c, "after object key:value pair");
      } else {
        if (c == ',') s_ = S::Value;
        else if (c == ']') { stack_.pop_back(); valueEnded(); }
        else fail(c, "after array element");
      }
      return true;
    case S::Str:
      if (c == '"') {
        if (key_) s_ = S::Colon;
        else valueEnded();
      } else if (c == '\\') {
        s_ = S::StrEsc;
      } else if (c < 0x20) {
        fail(c, "in string literal");
      }
      return true;
    case S::StrEsc:
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          s_ = S::Str;
          break;
        case 'u':
          hex_ = 0;
          s_ = S::StrU;
          break;
        default:
          fail(c, "in string escape code");
      }
      return true;
    case S::StrU:
      if (!isHex(c)) {
        fail(c, "in \\u hexadecimal character escape");
      } else if (++hex_ == 4) {
        s_ = S::Str;
      }
      return true;
    case S::Neg:
      if (c == '0') s_ = S::Zero;
      else if (c >= '1' && c <= '9') s_ = S::Int;
      else fail(c, "in numeric literal");
      return true;
    case S::Zero:
    case S::Int:
      // Zero takes no further digit, so 01 ends after the 0. Inside an array the 1 then fails as a
      // character after the element.
      if (s_ == S::Int && isDigit(c)) return true;
      if (c == '.') { s_ = S::Dot; return true; }
      if (c == 'e' || c == 'E') { s_ = S::Exp; return true; }
      valueEnded();
      return false;
    case S::Dot:
      if (isDigit(c)) s_ = S::Frac;
      else fail(c, "after decimal point in numeric literal");
      return true;
    case S::Frac:
      if (isDigit(c)) return true;
      if (c == 'e' || c == 'E') { s_ = S::Exp; return true; }
      valueEnded();
      return false;
    case S::Exp:
      if (c == '+' || c == '-') s_ = S::ExpSign;
      else if (isDigit(c)) s_ = S::ExpDigits;
      else fail(c, "in exponent of numeric literal");
      return true;
    case S::ExpSign:
      if (isDigit(c)) s_ = S::ExpDigits;
      else fail(c, "in exponent of numeric literal");
      return true;
    case S::ExpDigits:
      if (isDigit(c)) return true;
      valueEnded();
      return false;
    case S::Lit:
      if (static_cast<unsigned char>(*lit_) != c) {
        fail(c, std::string("in literal ") + litName_ + " (expecting " + quoted(static_cast<unsigned char>(*lit_)) + ")");
      } else if (*++lit_ == '\0') {
        valueEnded();
      }
      return true;
    case S::Done:
    case S::Fail:
      return false;
  }
  return false;
}

}  // namespace vorn::json
