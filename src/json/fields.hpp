#pragma once
// Decoding JSON into records the way Go's encoding/json does: each key of an object goes
// to the field of the same name, else to one whose name matches without regard to case;
// the last of several matching keys wins. Unknown keys are ignored (Mode::Lenient) or
// refused (Mode::Strict, like DisallowUnknownFields). Null leaves a field as it was
// (it empties optionals, sequences and maps). A value of the wrong type is an error,
// decoding goes on and the first error is reported.
//
// A record binds its fields in a member `void fromJson(json::Fields& f)`:
//   f.get("name", name).get("rtsp", rtsp).get("retentionDays", retentionDays);
// and is decoded with json::Decode(value, record, mode). Fields can also be used by
// hand: json::Fields f(value, mode); f.get(...); Status s = f.finish(); the value and
// the bound fields must outlive finish().
//
// Supported fields: bool, integers (range-checked, no fractions), floating point,
// std::string, std::optional, std::vector, std::map with string keys, json::Value, and
// records with fromJson (a member, or a free `fromJson(json::Fields&, T&)`).
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/read.hpp"
#include "json/value.hpp"

namespace vorn::json {

enum class Mode {
  Lenient,  // keys matched without regard to case, unknown keys ignored
  Strict,   // the same, unknown keys refused
};

class Fields;

namespace detail {

struct DecodeState {
  Mode mode;
  std::optional<Error> first;
  void fail(Error e) {
    if (!first) first = std::move(e);
  }
};

void typeError(DecodeState& st, const Value& got, const std::string& path, std::string_view want);
std::string intTypeName(bool isSigned, std::size_t bytes);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept MemberFromJson = requires(T& t, Fields& f) { t.fromJson(f); };
template <class T>
concept FreeFromJson = requires(T& t, Fields& f) { fromJson(f, t); };

template <class T>
void decodeValue(const Value& v, T& dest, DecodeState& st, const std::string& path);

}  // namespace detail

class Fields {
 public:
  Fields(const Value& v, Mode mode) : v_(v), own_{mode, std::nullopt}, st_(&own_) {}
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  // Binds `dest` to the key `name`; it is filled by finish().
  template <class T>
  Fields& get(std::string_view name, T& dest) {
    bindings_.push_back(Binding{std::string(name), &dest, &decodeInto<T>});
    return *this;
  }

  // Decodes the bound fields and returns the first error.
  Status finish();

  Mode mode() const { return st_->mode; }

 private:
  template <class T>
  friend void detail::decodeValue(const Value&, T&, detail::DecodeState&, const std::string&);

  Fields(const Value& v, detail::DecodeState& st, std::string path)
      : v_(v), own_{st.mode, std::nullopt}, st_(&st), path_(std::move(path)) {}

  using Decoder = void (*)(const Value&, void*, detail::DecodeState&, const std::string&);
  struct Binding {
    std::string name;
    void* dest;
    Decoder decode;
  };

  template <class T>
  static void decodeInto(const Value& v, void* dest, detail::DecodeState& st, const std::string& path) {
    detail::decodeValue(v, *static_cast<T*>(dest), st, path);
  }

  void run();

  const Value& v_;
  detail::DecodeState own_;
  detail::DecodeState* st_;
  std::string path_;
  std::vector<Binding> bindings_;
};

namespace detail {

template <class T>
void decodeValue(const Value& v, T& dest, DecodeState& st, const std::string& path) {
  if constexpr (std::is_same_v<T, Value>) {
    dest = v;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      dest.reset();
      return;
    }
    if (!dest) dest.emplace();
    decodeValue(v, *dest, st, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return typeError(st, v, path, "bool");
    dest = v.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_null()) return;
    std::string want = intTypeName(std::is_signed_v<T>, sizeof(T));
    if (!v.is_number_integer()) return typeError(st, v, path, want);
    if (v.is_number_unsigned()) {
      std::uint64_t u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return typeError(st, v, path, want);
      dest = static_cast<T>(u);
    } else {
      std::int64_t i = v.template get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return typeError(st, v, path, want);
      } else {
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return typeError(st, v, path, want);
      }
      dest = static_cast<T>(i);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_null()) return;
    const char* want = sizeof(T) == 4 ? "float32" : "float64";
    if (!v.is_number()) return typeError(st, v, path, want);
    double d = v.template get<double>();
    if (d > std::numeric_limits<T>::max() || d < -std::numeric_limits<T>::max()) return typeError(st, v, path, want);
    dest = static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) return;
    if (!v.is_string()) return typeError(st, v, path, "string");
    dest = v.template get_ref<const std::string&>();
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      dest.clear();
      return;
    }
    if (!v.is_array()) return typeError(st, v, path, "array");
    dest.clear();
    dest.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type item{};
      decodeValue(e, item, st, path);
      dest.push_back(std::move(item));
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (v.is_null()) {
      dest.clear();
      return;
    }
    if (!v.is_object()) return typeError(st, v, path, "object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type item{};
      decodeValue(it.value(), item, st, path);
      dest[it.key()] = std::move(item);
    }
  } else if constexpr (MemberFromJson<T> || FreeFromJson<T>) {
    Fields f(v, st, path);
    if constexpr (MemberFromJson<T>) dest.fromJson(f);
    else fromJson(f, dest);
    f.run();
  } else {
    static_assert(!sizeof(T*), "no JSON decoding for this type: give it a fromJson(json::Fields&) member");
  }
}

}  // namespace detail

// Decodes `v` into `dest` (which keeps what the JSON does not mention).
template <class T>
Status Decode(const Value& v, T& dest, Mode mode) {
  detail::DecodeState st{mode, std::nullopt};
  detail::decodeValue(v, dest, st, std::string());
  if (st.first) return *st.first;
  return {};
}

// The first JSON value of `data` (at most `limit` bytes looked at), decoded into `dest`.
template <class T>
Status DecodeFirst(std::string_view data, std::size_t limit, T& dest, Mode mode) {
  Result<Value> v = ParseFirst(data, limit);
  if (!v) return v.error();
  return Decode(*v, dest, mode);
}

}  // namespace vorn::json
