#pragma once
// The ordered object writer for records: keys come out in the order they are declared,
// each with its rule for when it is written. A record's toJson() reads like its table:
//
//   return json::Object()
//       .always("message", message)
//       .always("ok", ok)
//       .whenTrue("denied", denied)
//       .whenNotEmpty("reconciled", reconciled)
//       .whenPresent("configuration", configuration);
//
// Values may be bools, numbers, strings, std::optional (null when empty), sequences,
// maps with string keys (written in byte order of the keys, like Go maps), json::Value,
// json::Object, and records with a `toJson()` member returning an Object or a Value.
#include <algorithm>
#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/encode.hpp"
#include "json/value.hpp"

namespace vorn::json {

class Object;

template <class T>
Value ToValue(const T& v);

namespace detail {

template <class T>
concept HasToJson = requires(const T& t) { t.toJson(); };

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
} && StringLike<typename T::key_type>;

template <class T>
concept SequenceLike = !StringLike<T> && !MapLike<T> && requires(const T& s) {
  s.begin();
  s.end();
  s.empty();
};


}  // namespace detail

class Object {
 public:
  Object() : v_(Value::object()) {}

  // Written whatever the value; an empty optional is written as null.
  template <class T>
  Object& always(std::string_view key, const T& v) {
    set(key, ToValue(v));
    return *this;
  }
  // Written only when true.
  Object& whenTrue(std::string_view key, bool v) {
    if (v) set(key, true);
    return *this;
  }
  // Left out when empty in Go's sense: false, 0, "", an empty sequence, map or object,
  // an empty optional, and a json::Value that is null, {} or [].
  template <class T>
  Object& whenNotEmpty(std::string_view key, const T& v) {
    if (!isEmpty(v)) set(key, ToValue(v));
    return *this;
  }
  // Written when the optional holds a value (or the pointer is set), also a false or 0 one.
  template <class T>
  Object& whenPresent(std::string_view key, const std::optional<T>& v) {
    if (v) set(key, ToValue(*v));
    return *this;
  }
  template <class T>
  Object& whenPresent(std::string_view key, const T* v) {
    if (v) set(key, ToValue(*v));
    return *this;
  }
  template <class T>
  Object& whenPresent(std::string_view key, const std::unique_ptr<T>& v) {
    return whenPresent(key, v.get());
  }
  template <class T>
  Object& whenPresent(std::string_view key, const std::shared_ptr<T>& v) {
    return whenPresent(key, v.get());
  }

  bool empty() const { return v_.empty(); }
  const Value& value() const& { return v_; }
  Value value() && { return std::move(v_); }
  // Compact text (json.Marshal).
  std::string text() const { return Encode(v_); }
  // Compact text and a line feed (json.Encoder).
  std::string line() const { return EncodeLine(v_); }

  template <class T>
  static bool isEmpty(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
      return v == T{};
    } else if constexpr (detail::StringLike<T>) {
      return std::string_view(v).empty();
    } else if constexpr (detail::IsOptional<T>::value) {
      return !v.has_value();
    } else if constexpr (std::is_pointer_v<T>) {
      return v == nullptr;
    } else if constexpr (std::is_same_v<T, Object>) {
      return v.empty();
    } else if constexpr (std::is_same_v<T, Value>) {
      // Like Go's `any` holding a map or slice: null, {} and [] are empty, scalars are not.
      return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
    } else if constexpr (detail::MapLike<T> || detail::SequenceLike<T>) {
      return v.empty();
    } else {
      static_assert(!sizeof(T*), "a record is never empty: use always or whenPresent");
    }
  }

 private:
  void set(std::string_view key, Value v) { v_[std::string(key)] = std::move(v); }
  Value v_;
};

template <class T>
Value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, Object>) {
    return v.value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    if constexpr (std::is_floating_point_v<T>) return Value(static_cast<double>(v));
    else return Value(v);
  } else if constexpr (detail::StringLike<T>) {
    return Value(std::string(std::string_view(v)));
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? ToValue(*v) : Value(nullptr);
  } else if constexpr (detail::HasToJson<T>) {
    return ToValue(v.toJson());
  } else if constexpr (detail::MapLike<T>) {
    std::vector<std::pair<std::string_view, const typename T::mapped_type*>> items;
    for (const auto& [k, e] : v) items.emplace_back(std::string_view(k), &e);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Value out = Value::object();
    for (const auto& [k, e] : items) out[std::string(k)] = ToValue(*e);
    return out;
  } else if constexpr (detail::SequenceLike<T>) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(ToValue(e));
    return out;
  } else {
    static_assert(!sizeof(T*), "no JSON form for this type: give it a toJson() member");
  }
}

}  // namespace vorn::json
