// The portal's roster answer and roster photos, read as the roster sync reads them. No
// crash; a photo taken as usable is within the caps of pictures from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/portal/portal_roster.hpp"
#include "images/media_images.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto roster = backend::ReadPendrixRoster(text)) {
    std::size_t urls = 0;
    for (const backend::pendrixRosterPerson& p : roster->roster) urls += p.photo_urls.size();
    check(urls <= size);
  }
  if (backend::UsableRosterPhoto(text)) {
    auto s = images::ReadImageSize(images::MemoryRead(text));
    check(s && s->width > 0 && s->height > 0 && s->width <= images::DecodeMaxSide && s->height <= images::DecodeMaxSide);
  }
  return 0;
}
