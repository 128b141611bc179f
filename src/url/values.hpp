#pragma once
// Query parameters as Go's url.Values: each key holds a list of values, and encode() writes
// the keys in sorted byte order, each value escaped as a query component.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace vorn::url {

class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of the key, or "".
  std::string get(std::string_view key) const;
  // True when the key is present, even with no or empty values.
  bool has(std::string_view key) const { return m_.find(key) != m_.end(); }
  void set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }
  void add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }
  void del(std::string_view key);

  // "a=1&a=2&b=x+y": sorted keys, values in the order added; "" when empty.
  std::string encode() const;

  bool empty() const { return m_.empty(); }
  const Map& all() const { return m_; }
  Map& all() { return m_; }

 private:
  Map m_;
};

// Parses "a=1&b=2" into `into` as Go's url.ParseQuery does: pairs are split at "&", a pair
// without "=" has an empty value, empty pairs are skipped; a pair holding ";" or a bad escape
// is skipped and the first such fault is returned after the rest has been read.
Status ParseQuery(std::string_view query, Values& into);

// The same pairs one at a time, decoded, in the order of the text, to `f`; `f` returns
// false to stop. The first fault of a skipped pair is returned.
using QueryPair = std::function<bool(std::string& key, std::string& value)>;
Status EachQueryPair(std::string_view query, const QueryPair& f);

}  // namespace vorn::url
