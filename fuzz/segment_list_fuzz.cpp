// The reader of ffmpeg's segment list on arbitrary lines: a record it takes has exactly
// the fields asked for, a clip's start is never after now nor a day before it, and a
// clip name made from a listed segment stays one name in the folder.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "recorder/clip_publication.hpp"
#include "recorder/recordings_layout.hpp"

namespace {

using namespace vorn::recorder;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t fields = std::size_t(data[0] % 5) + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const WallTime now = WallTime(std::chrono::seconds(1700000000));
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);

    auto record = parseSegmentRecord(line, fields);
    if (!record) continue;
    check(record->size() == fields);
    std::size_t length = 0;
    for (const auto& f : *record) length += f.size();
    check(length <= line.size());
    if (fields != 3) continue;

    const WallTime start = segmentStart(now, (*record)[1], (*record)[2]);
    check(start <= now && start > now - std::chrono::hours(24));
    const std::string& name = (*record)[0];
    // The recorder's own test before it names a clip.
    const std::string_view suffix = ".partial";
    if (name.find('/') != std::string::npos || name.rfind("capture-", 0) != 0 || name.size() < 8 + suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string clip = clipName(start, "cam", name, "capture");
    check(clip.find('/') == std::string::npos);
  }
  return 0;
}
