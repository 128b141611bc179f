#pragma once
// Luma images for the Guard tests and JPEGs that decode back to exactly them: each luma
// pixel becomes a grey 8 x 8 block of a 1280 x 720 picture at quality 100, which the JPEG
// round trip keeps, and the 160 x 90 reduction samples one pixel of each block.
#include <string>

#include "backend/guard/guard_store.hpp"
#include "support/test_images.hpp"

namespace vorn::backend::guard_testing {

inline std::string flatLuma(int v) { return std::string(GuardReferenceBytes, static_cast<char>(v)); }

inline std::string gradientLuma() {
  std::string out(GuardReferenceBytes, '\0');
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 160; ++x) out[y * 160 + x] = static_cast<char>((x + 2 * y) % 256);
  return out;
}

// `luma` with the rectangle of w x h pixels at (x, y) set to v.
inline std::string withBlock(std::string luma, int x, int y, int w, int h, int v) {
  for (int row = y; row < y + h; ++row)
    for (int col = x; col < x + w; ++col) luma[row * 160 + col] = static_cast<char>(v);
  return luma;
}

inline std::string lumaJpeg(const std::string& luma, int width = 1280, int height = 720) {
  std::string rgb(std::size_t(width) * height * 3, '\0');
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const char v = luma[(y * 90 / height) * 160 + x * 160 / width];
      char* p = &rgb[(std::size_t(y) * width + x) * 3];
      p[0] = p[1] = p[2] = v;
    }
  return testing::MakeJpegFromPixels(width, height, rgb, 100);
}

}  // namespace vorn::backend::guard_testing
