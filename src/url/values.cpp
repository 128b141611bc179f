/*
 * Splits a query string into decoded pairs and writes one back from a map of keys to value lists.
 * ParseQuery collects what EachQueryPair delivers; a bad pair is skipped there and the first error
 * kept, so a failed status can still come with usable pairs.
 */
#include "url/values.hpp"

#include "url/escape.hpp"

namespace vorn::url {

std::string Values::get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

void Values::del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

std::string Values::encode() const {
  std::string out;
  for (const auto& [key, values] : m_) {
    const std::string k = QueryEscape(key);
    // A key with two values is written twice, and a key with an empty list not at all.
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Status EachQueryPair(std::string_view query, const QueryPair& f) {
  Status first;
  auto fail = [&](Error e) {
    if (first.ok()) first = std::move(e);
  };
  while (!query.empty()) {
    std::string_view pair;
    const auto amp = query.find('&');
    if (amp == std::string_view::npos) {
      pair = query;
      query = {};
    } else {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    }
    // Tested before decoding, so a raw ";" rejects the pair while "%3B" is accepted as data.
    if (pair.find(';') != std::string_view::npos) {
      fail(Error("invalid semicolon separator in query", &InvalidURL));
      continue;
    }
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key.ok()) {
      fail(key.error());
      continue;
    }
    // "a" and "a=" both give an empty value. The first "=" splits, so "a=b=c" has the value "b=c".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.ok()) {
      fail(value.error());
      continue;
    }
    // Pairs after this stop are not examined, so their errors go unreported.
    if (!f(*key, *value)) break;
  }
  return first;
}

Status ParseQuery(std::string_view query, Values& into) {
  return EachQueryPair(query, [&](std::string& key, std::string& value) {
    into.add(std::move(key), std::move(value));
    return true;
  });
}

}  // namespace vorn::url
