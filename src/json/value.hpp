#pragma once
// The JSON value type of the appliance and the kinds of JSON errors.
// Objects keep their keys in the order they were added or read.
#include <nlohmann/json.hpp>

#include <optional>
#include <type_traits>

#include "errors/error.hpp"

namespace vorn::json {

using Value = nlohmann::ordered_json;
// A value whose object keys are kept sorted, written like a Go map.
using SortedValue = nlohmann::json;

extern const ErrorKind ErrEmpty;         // no value before the end of the input
extern const ErrorKind ErrTooLarge;      // the value did not end within the byte limit
extern const ErrorKind ErrSyntax;        // not JSON, or cut off before the value ended
extern const ErrorKind ErrType;          // JSON of the wrong shape for the destination
extern const ErrorKind ErrUnknownField;  // a key the strict mode refuses

// True for any of the kinds above.
bool IsDecodeError(const Error& e);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

}  // namespace vorn::json
