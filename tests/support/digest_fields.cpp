#include "support/digest_fields.hpp"

namespace vorn::testing {

std::map<std::string, std::string> DigestFields(std::string_view v) {
  std::map<std::string, std::string> out;
  if (v.substr(0, 7) != "Digest ") return out;
  v.remove_prefix(7);
  while (!v.empty()) {
    while (!v.empty() && (v.front() == ' ' || v.front() == ',')) v.remove_prefix(1);
    auto eq = v.find('=');
    if (eq == std::string_view::npos) break;
    std::string name(v.substr(0, eq));
    v.remove_prefix(eq + 1);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      v.remove_prefix(1);
      while (!v.empty() && v.front() != '"') {
        if (v.front() == '\\') v.remove_prefix(1);
        if (v.empty()) break;
        value += v.front();
        v.remove_prefix(1);
      }
      if (!v.empty()) v.remove_prefix(1);
    } else {
      auto end = v.find(',');
      value = std::string(v.substr(0, end));
      v.remove_prefix(end == std::string_view::npos ? v.size() : end);
    }
    out[name] = value;
  }
  return out;
}

}  // namespace vorn::testing
