// The reader of a DVR's ISAPI video-input list on arbitrary answers: no crash, and a lost
// input is always a known one and never an unsupported answer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "recorder/video_loss.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the channel asked about.
  const int channel = int(data[0] % 8) + 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto reading = vorn::recorder::parseInputSignal(body, channel);
  check(!reading.unsupported);
  check(!reading.lost || reading.known);
  return 0;
}
