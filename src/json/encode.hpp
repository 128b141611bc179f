#pragma once
// JSON text exactly as Go's encoding/json writes it, so peers and stored files see the
// same bytes: no spaces, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 written
// as U+FFFD, numbers in Go's shortest form. Non-finite numbers, which JSON cannot hold,
// are written as null.
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace vorn::json {

// Compact text (json.Marshal). Object keys keep their order.
std::string Encode(const Value& v);
// Compact text of a sorted-map value: keys in byte order, as Go writes maps.
std::string Encode(const SortedValue& v);
// Compact text and a line feed (json.Encoder.Encode).
std::string EncodeLine(const Value& v);
// Indented text, each level by `indent` (json.MarshalIndent with an empty prefix).
std::string EncodeIndented(const Value& v, std::string_view indent = "  ");

void AppendEncoded(std::string& out, const Value& v);
// One JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s);
// One number in Go's float64 form: 1e21 and above or below 1e-6 in exponent form.
void AppendNumber(std::string& out, double d);

}  // namespace vorn::json
