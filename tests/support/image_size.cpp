/*
 * Runs ffprobe for at most 30 seconds and parses its one line of output.
 */
#include "support/image_size.hpp"

#include <chrono>
#include <cstdio>

#include "process/command.hpp"

namespace vorn::testing {

std::pair<int, int> ImageSize(const std::string& file) {
  auto out = process::Command("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                   "stream=width,height", "-of", "csv=p=0", file})
                 .stderrTo(process::Output::Discard)
                 .timeout(std::chrono::seconds(30))
                 .run(tasks::Context::background());
  int w = 0, h = 0;
  // The line "1920,1080" gives {1920, 1080}; a failed run or text without a leading number leaves
  // both at 0.
  if (out && out->success()) std::sscanf(out->out.c_str(), "%d,%d", &w, &h);
  return {w, h};
}

}  // namespace vorn::testing
