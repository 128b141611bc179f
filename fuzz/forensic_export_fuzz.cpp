// The evidence export's request body and download identifiers on arbitrary bytes: no crash,
// a decoded body carries finite numbers, and an accepted identifier is a plain file name.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/recordings/forensic_export.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto body = vorn::backend::parseForensicExportBody(in)) {
    if (!std::isfinite(body->startSec) || !std::isfinite(body->durationSec)) __builtin_trap();
    if (in.size() > vorn::backend::MaxForensicBody) __builtin_trap();
  }
  if (vorn::backend::validForensicExportID(in) &&
      (in.size() < 8 || in.size() > 64 || in.find_first_of("./\\\0", 0, 4) != std::string_view::npos))
    __builtin_trap();
  if (vorn::backend::validForensicName(in) && (in.find('/') != std::string_view::npos || in.find("..") != std::string_view::npos))
    __builtin_trap();
  return 0;
}
