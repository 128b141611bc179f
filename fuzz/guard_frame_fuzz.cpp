// Guard's preview frame reduction on arbitrary bytes, as a recorder or anything writing in a
// runtime directory could leave them. No crash; an accepted frame is always the 160 x 90
// luma image, and measuring it against itself finds no change.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/guard/guard_frames.hpp"

namespace {

using namespace vorn;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > backend::MaxGuardFrameBytes) return 0;
  const std::string_view jpeg(reinterpret_cast<const char*>(data), size);
  auto luma = backend::guardLuma(jpeg);
  if (!luma) return 0;
  check(luma->size() == backend::GuardReferenceBytes);
  const backend::guardZone whole{0, 0, 1, 1, {}};
  check(backend::guardDifference(*luma, *luma, whole) == 0);
  check(backend::guardDifferenceMasked(*luma, *luma, whole, {}) == 0);
  return 0;
}
