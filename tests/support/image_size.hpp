#pragma once
// The width and height of a picture or a video's first stream, as the real ffprobe reads
// them; {0, 0} when it cannot.
#include <string>
#include <utility>

namespace vorn::testing {

std::pair<int, int> ImageSize(const std::string& file);

}  // namespace vorn::testing
