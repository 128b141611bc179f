// The upload sniffer and the media path rules over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "images/media_images.hpp"
#include "backend/media/media_library.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view type = vorn::images::SniffMediaType(in);
  (void)vorn::images::UploadFormat(type, in);
  (void)vorn::backend::mediaPath(in);
  (void)vorn::backend::mediaType(in);
  (void)vorn::backend::validUploadPath(in);
  return 0;
}
