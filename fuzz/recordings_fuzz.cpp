// Any text as a listing cursor, an ffprobe duration answer or a playback asset name: no
// crash, and an accepted cursor names a valid clip and encodes back to a cursor that
// decodes to the same clip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "backend/recordings/compatible_playback.hpp"
#include "backend/recordings/recordings_library.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto clip = vorn::backend::decodeRecordingCursor(text)) {
    auto again = vorn::backend::decodeRecordingCursor(vorn::backend::encodeRecordingCursor(*clip));
    if (!again || !(*again == *clip)) {
      std::fprintf(stderr, "cursor does not survive encoding\n");
      std::abort();
    }
  }
  (void)vorn::backend::parseProbeDuration(text);
  if (auto n = vorn::backend::playbackPartNumber(text); n && (*n < 0 || *n > vorn::backend::MaxPlaybackPart)) std::abort();
  return 0;
}
