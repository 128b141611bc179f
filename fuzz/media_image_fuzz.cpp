// The thumbnail decoders (JPEG and PNG headers and pixels) over arbitrary files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "images/media_images.hpp"

namespace {
vorn::images::ImageRead reader(const std::uint8_t* data, std::size_t size) {
  auto at = std::make_shared<std::size_t>(0);
  return [data, size, at](unsigned char* buf, std::size_t n) {
    std::size_t k = std::min(n, size - *at);
    std::memcpy(buf, data + *at, k);
    *at += k;
    return k;
  };
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dims = vorn::images::ReadImageSize(reader(data, size));
  // The handler refuses large images from the header first; keep the fuzzer as fast.
  if (dims && std::uint64_t(dims->width) * std::uint64_t(dims->height) <= 4'000'000)
    (void)vorn::images::MakeThumbnail(reader(data, size));
  return 0;
}
