// The segment file check on arbitrary bytes (files left on a disk): no crash, and what it
// keeps of a playable file is within the file and scans as playable again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "recorder/clip_check.hpp"

namespace {

vorn::recorder::ClipCheck scan(std::string_view bytes) {
  return vorn::recorder::checkClip(bytes.size(), [&](void* buf, size_t n, uint64_t at) -> long {
    if (at >= bytes.size()) return 0;
    size_t k = n < bytes.size() - at ? n : bytes.size() - at;
    std::memcpy(buf, bytes.data() + at, k);
    return long(k);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = scan(bytes);
  if (!first.playable) return 0;
  if (first.playableEnd > size || first.playableEnd == 0) std::abort();
  auto kept = scan(bytes.substr(0, first.playableEnd));
  if (!kept.playable || kept.playableEnd != first.playableEnd) std::abort();
  return 0;
}
