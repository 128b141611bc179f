#pragma once
// Real JPEG and PNG files of any size for the media tests, made with the system's libraries.
#include <string>

namespace vorn::testing {

// A JPEG of width x height, a plain colour field with a gradient so it is not trivially small.
std::string MakeJpeg(int width, int height, int quality = 50);
// An 8-bit RGB PNG; `interlaced` writes Adam7.
std::string MakePng(int width, int height, bool interlaced = false);

}  // namespace vorn::testing
