#pragma once
// Real JPEG and PNG files of any size for the media tests, made with the system's libraries.
#include <string>
#include <string_view>

namespace vorn::testing {

// A JPEG of width x height, a plain colour field with a gradient so it is not trivially small.
std::string MakeJpeg(int width, int height, int quality = 50);
// A JPEG of the given RGB pixels (3 bytes each, row by row).
std::string MakeJpegFromPixels(int width, int height, std::string_view rgb, int quality = 90);
// An 8-bit RGB PNG; `interlaced` writes Adam7.
std::string MakePng(int width, int height, bool interlaced = false);

}  // namespace vorn::testing
