#pragma once
// QR codes of the phone app's store pages, as PNG images.
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "http/handler.hpp"

namespace vorn::backend {

// Answers the QR code of `text` as a PNG kept for an hour unless `cacheControl` says
// otherwise (503 "QR unavailable" when it cannot be encoded); HEAD gets the headers only.
void WriteQRPNG(http::ResponseWriter& w, const http::Request& r, std::string_view text, int size,
                std::string_view cacheControl = "public, max-age=3600");

// The page encoded for a `platform` query value: "android" exactly gives the store page.
std::string_view StoreQRAddress(std::string_view platform);

}  // namespace vorn::backend
