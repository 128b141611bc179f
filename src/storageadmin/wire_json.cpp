/*
 * Decodes JSON objects field by field and words the type errors. Each get looks its key up through
 * member, checks the JSON type and then either writes the target or calls fail. Only the first
 * error is kept, and reading goes on after it, so targets may be partly filled and callers need to
 * check finish before using them.
 */
#include "storageadmin/wire_json.hpp"
#include "text/ascii.hpp"

#include <limits>

#include <fmt/format.h>

#include "json/encode.hpp"

namespace vorn::storageadmin::wire {
namespace {

const char* kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

std::string dump(const Json& value) { return json::encode(value); }

Error typeError(const Json& value, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindOf(value), field, type));
}

// Only a reference to the value is kept, so the JSON must outlive this object and the pointers
// member returns. A null record is no error and reads as one without members.
Fields::Fields(const Json& value, std::string_view record)
    : value_(value), record_(record), object_(value.is_object()) {
  if (!object_ && !value.is_null()) first_ = typeError(value, record, "object");
}

const Json* Fields::member(std::string_view key) {
  if (!object_) return nullptr;
  const Json* found = nullptr;
  // The last key that matches wins, as it would when the members are applied in order.
  for (const auto& [k, v] : value_.items())
    if (text::EqualFold(k, key)) found = &v;
  // This runs after the duplicates are settled: {"a":1,"A":null} reads as absent, not as 1.
  if (found && found->is_null()) return nullptr;
  return found;
}

void Fields::fail(std::string_view key, std::string_view type) {
  // member(key) is dereferenced here, so the key must be present and not null unless an error is
  // already kept.
  if (!first_) first_ = typeError(*member(key), record_ + "." + std::string(key), type);
}

void Fields::keep(Status st) {
  if (!st && !first_) first_ = st.error();
}

void Fields::get(std::string_view key, bool& out) {
  if (const Json* m = member(key)) {
    if (m->is_boolean()) out = m->get<bool>();
    else fail(key, "bool");
  }
}

void Fields::get(std::string_view key, std::string& out) {
  if (const Json* m = member(key)) {
    if (m->is_string()) out = m->get<std::string>();
    else fail(key, "string");
  }
}

void Fields::get(std::string_view key, int64_t& out) {
  if (const Json* m = member(key)) {
    // An unsigned value above the int64 maximum, such as 9223372036854775808, would turn negative
    // in the conversion, so it is reported as a type error.
    if (m->is_number_integer() && !(m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())))
      out = m->get<int64_t>();
    else fail(key, "int64");
  }
}

void Fields::get(std::string_view key, int& out) {
  // Starting from the current value means a failed int64 read writes the same value back.
  // 3000000000 passes that read but fails the int range check below.
  int64_t v = out;
  if (const Json* m = member(key)) {
    get(key, v);
    if (m->is_number_integer() && (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()))
      fail(key, "int");
    else out = static_cast<int>(v);
  }
}

void Fields::get(std::string_view key, std::optional<bool>& out) {
  if (const Json* m = member(key)) {
    bool v = false;
    // Checked here first, so a wrong type leaves the optional as it was instead of setting it to
    // false.
    if (m->is_boolean()) {
      get(key, v);
      out = v;
    } else fail(key, "bool");
  }
}

void Fields::get(std::string_view key, std::optional<int>& out) {
  if (const Json* m = member(key)) {
    if (!m->is_number_integer()) return fail(key, "int");
    int v = 0;
    get(key, v);
    out = v;
  }
}

void Fields::get(std::string_view key, std::optional<std::vector<std::string>>& out) {
  if (const Json* m = member(key)) {
    if (!m->is_array()) return fail(key, "[]string");
    // Filled separately, so one bad item leaves the target untouched. A null item becomes an empty
    // string: ["a",null] gives "a" and "".
    std::vector<std::string> list;
    for (const auto& item : *m) {
      if (item.is_string()) list.push_back(item.get<std::string>());
      else if (item.is_null()) list.emplace_back();
      else return fail(key, "[]string");
    }
    out = std::move(list);
  }
}

Status Fields::finish() const {
  if (first_) return *first_;
  return {};
}

}  // namespace vorn::storageadmin::wire
