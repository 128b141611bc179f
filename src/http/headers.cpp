#include "http/headers.hpp"

#include "text/ascii.hpp"

namespace vorn::http {
namespace {


bool tokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Already canonical: the common case for names written in code.
bool isCanonical(std::string_view name) {
  bool up = true;
  for (char c : name) {
    if (up ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    up = c == '-';
  }
  return true;
}

}  // namespace

bool headerHasToken(std::string_view value, std::string_view token) {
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

std::string Headers::canonicalName(std::string_view name) {
  for (unsigned char c : name) {
    if (!tokenChar(c)) return std::string(name);
  }
  std::string out(name);
  if (isCanonical(name)) return out;
  bool up = true;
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
