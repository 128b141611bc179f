/*
 * Encodes the text before touching the response, so a failed encoding can still be answered with a
 * 503, and picks which store address a platform word stands for.
 */
#include "backend/core/store_qr.hpp"

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "images/qr_png.hpp"

namespace vorn::backend {
// The match is case-sensitive: "Android" or an empty word gets the download address.
std::string_view StoreQRAddress(std::string_view platform) {
  if (platform == "android") return VORN_STORE_ANDROID_URL;
  return VORN_STORE_DOWNLOAD_URL;
}

void WriteQRPNG(http::ResponseWriter& w, const http::Request& r, std::string_view text, int size,
                std::string_view cacheControl) {
  auto png = images::EncodeQRPNG(text, size);
  if (!png) {
    http::WriteError(w, 503, "QR unavailable");
    return;
  }
  w.header().set("Content-Type", "image/png");
  w.header().set("Cache-Control", std::string(cacheControl));
  w.header().set("Content-Length", std::to_string(png->size()));
  w.writeHeader(200);
  if (r.method() != "HEAD") (void)w.write(*png);
}

}  // namespace vorn::backend
