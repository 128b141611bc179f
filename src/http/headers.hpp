#pragma once
// HTTP header fields: names compared without regard to case, each name may carry several
// values, insertion order kept. Names are stored in canonical form ("content-type" becomes
// "Content-Type") so answers read like any other server's.
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace vorn::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  // The first value of `name`, or nullptr when absent (tells "absent" from "empty").
  const std::string* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Every value of `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;

  // Replaces every value of `name` with one value.
  void set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  // Fields in the order they were added; names canonical.
  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  // "content-type" -> "Content-Type"; names with characters outside a token are kept as given.
  static std::string canonicalName(std::string_view name);
  // Adds a field exactly as given (the request parser uses it for speed).
  void addRaw(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

 private:
  std::vector<Field> fields_;
};

// True for a character of a token (RFC 9110 tchar).
bool IsTokenChar(char c);
// True when `name` is a token (RFC 9110), as field names and methods must be.
bool ValidFieldName(std::string_view name);
// True when the comma-separated header value lists `token` (case-insensitive), as in
// "Connection: keep-alive, Upgrade".
bool HeaderHasToken(std::string_view value, std::string_view token);

}  // namespace vorn::http
