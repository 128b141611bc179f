/*
 * Matches the members of a JSON object to the fields bound with get() and runs each binding's
 * decoder on its member. get() only records a binding, so run() needs them all in place before it
 * starts. Decoding a nested record builds another Fields over the same DecodeState, which is how
 * finish() can return the first error from any depth.
 */
#include "json/fields.hpp"

#include "json/encode.hpp"
#include "text/ascii.hpp"

namespace vorn::json {
namespace {

// Go folds the Kelvin sign onto K and the long s onto S when it matches names.
std::string fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // compare() clamps at the end of s, so a cut-off sequence just differs. i += 2 and the loop's
    // own ++i step over the three bytes.
    if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'K';
      i += 2;
    } else if (s.compare(i, 2, "\xC5\xBF") == 0) {
      out += 'S';
      i += 1;
    } else {
      out += text::Upper(s[i]);
    }
  }
  return out;
}

std::string kindOf(const Value& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::string: return "string";
    case nlohmann::detail::value_t::boolean: return "bool";
    case nlohmann::detail::value_t::array: return "array";
    case nlohmann::detail::value_t::object: return "object";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float: return "number " + Encode(v);
    default: return "null";
  }
}

}  // namespace

namespace detail {

void typeError(DecodeState& st, const Value& got, const std::string& path, std::string_view want) {
  std::string where = path.empty() ? "value" : "field " + path;
  st.fail(Error("json: cannot unmarshal " + kindOf(got) + " into " + where + " of type " + std::string(want), &ErrType));
}

// The width comes from the byte count: (false, 2) gives "uint16".
std::string intTypeName(bool isSigned, std::size_t bytes) {
  return std::string(isSigned ? "int" : "uint") + std::to_string(bytes * 8);
}

}  // namespace detail

void Fields::run() {
  if (v_.is_null()) return;
  if (!v_.is_object()) return detail::typeError(*st_, v_, path_, "object");
  std::vector<std::string> folded;
  folded.reserve(bindings_.size());
  for (const auto& b : bindings_) folded.push_back(fold(b.name));
  for (auto it = v_.begin(); it != v_.end(); ++it) {
    const std::string& key = it.key();
    const Binding* match = nullptr;
    for (const auto& b : bindings_)
      if (b.name == key) {
        match = &b;
        break;
      }
    // An exact name on any binding beats a folded one; among folded matches the first bound wins.
    if (!match) {
      std::string k = fold(key);
      for (std::size_t i = 0; i < bindings_.size(); ++i)
        if (folded[i] == k) {
          match = &bindings_[i];
          break;
        }
    }
    if (!match) {
      if (st_->mode == Mode::Strict) {
        std::string quoted;
        AppendString(quoted, key);
        st_->fail(Error("json: unknown field " + quoted, &ErrUnknownField));
      }
      // Even in strict mode the remaining members are still decoded.
      continue;
    }
    // The path uses the bound name, not the key's spelling: "id" inside "camera" becomes
    // "camera.id".
    match->decode(it.value(), match->dest, *st_, path_.empty() ? match->name : path_ + "." + match->name);
  }
}

Status Fields::finish() {
  run();
  if (st_->first) return *st_->first;
  return {};
}

}  // namespace vorn::json
