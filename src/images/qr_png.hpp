#pragma once
// QR codes drawn as PNG images.
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::images {

// A square PNG of `size` pixels, medium error correction, with a quiet zone.
Result<std::string> EncodeQRPNG(std::string_view text, int size);

}  // namespace vorn::images
