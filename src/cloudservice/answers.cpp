/*
 * Turns a loosely typed JSON quota into plain digits, so a number and a digit string read alike.
 */
#include "cloudservice/answers.hpp"

namespace vorn::cloudservice {

std::string QuotaText(const json::Value& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::to_string(v.get<std::int64_t>());
  if (!v.is_string()) return "";
  const auto& s = v.get_ref<const std::string&>();
  // Twenty digits are enough for 18446744073709551615, the largest unsigned 64-bit value.
  if (s.empty() || s.size() > 20) return "";
  for (char c : s)
    if (c < '0' || c > '9') return "";
  return s;
}

}  // namespace vorn::cloudservice
