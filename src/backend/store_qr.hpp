#pragma once
// QR codes of the phone app's store pages, as PNG images.
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::backend {

// A square PNG of `size` pixels, medium error correction, with a quiet zone.
Result<std::string> EncodeQRPNG(std::string_view text, int size);

// The page encoded for a `platform` query value: "android" exactly gives the store page.
std::string_view StoreQRAddress(std::string_view platform);

}  // namespace vorn::backend
