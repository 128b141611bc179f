/*
 * Keeps the fields in one insertion-ordered vector and answers lookups by scanning it with a
 * case-blind compare. Names are respelled when set or add creates a field, yet lookups ignore
 * case, so fields stored through addRaw are found as well. One table of token characters serves
 * the name checks, the respelling and the outside callers of IsTokenChar. The views handed out by
 * get and values point into the stored strings, so they last only until the fields change.
 */
#include "http/headers.hpp"

#include "text/ascii.hpp"
#include <array>

namespace vorn::http {
namespace {


// Characters of a token (RFC 9110 tchar), by byte.
constexpr auto TokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[std::size_t(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[std::size_t(c)] = t[std::size_t(c - 32)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

// The cast keeps a byte of 0x80 or more from becoming a negative index where char is signed.
bool IsTokenChar(char c) { return TokenChars[static_cast<unsigned char>(c)]; }

// Compares whole trimmed items, so "up" does not match in "keep-alive, Upgrade" while "upgrade"
// does.
bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (text::EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!TokenChars[c]) return false;
  }
  return true;
}

std::string Headers::canonicalName(std::string_view name) {
  // One pass tells a token from other text and finds any letter in the wrong case.
  bool up = true, canonical = true;
  for (unsigned char c : name) {
    if (!TokenChars[c]) return std::string(name);
    // A capital is due at the start and after each "-": "x-REQUEST-id" already fails at its "x"
    // and is rewritten below as "X-Request-Id".
    if (up ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) canonical = false;
    up = c == '-';
  }
  std::string out(name);
  if (canonical) return out;
  up = true;
  for (char& c : out) {
    c = up ? text::Upper(c) : text::Lower(c);
    up = c == '-';
  }
  return out;
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (text::EqualFold(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::string_view Headers::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? std::string_view(*v) : std::string_view();
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (text::EqualFold(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (std::size_t i = 0; i < fields_.size();) {
    if (text::EqualFold(fields_[i].first, name)) {
      if (!placed) {
        fields_[i].second.assign(value);
        placed = true;
        ++i;
      } else {
        // The index stays put here, since the erase moves the next field into this slot.
        fields_.erase(fields_.begin() + std::ptrdiff_t(i));
      }
    } else {
      ++i;
    }
  }
  if (!placed) fields_.emplace_back(canonicalName(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(canonicalName(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::EqualFold(f.first, name); });
}

}  // namespace vorn::http
