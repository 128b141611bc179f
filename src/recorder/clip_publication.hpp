#pragma once
// A finished segment becomes a clip only once its data are on stable storage: flush the
// file, rename it to its clip name, flush the directory. The segment list that ffmpeg
// writes on its standard output says which segments are finished.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "mounted/confined_root.hpp"
#include "recorder/recordings_layout.hpp"

namespace vorn::recorder {

Status publishClip(const mounted::Root& clips, int directory, const std::string& partial, const std::string& clip);

// One CSV record (RFC 4180 quoting, as the segment list writes it); an error for a record
// that is not well formed or has other than `fields` fields.
Result<std::vector<std::string>> parseSegmentRecord(std::string_view line, size_t fields = 3);

// The clip's start: `now` less the segment's listed length when both times are numbers
// 0 < end - start < 86400 apart, else `now`.
WallTime segmentStart(WallTime now, std::string_view start, std::string_view end);

// Removes stale partial files (older than 24 h, sparing `activePrefix`) at most once an hour,
// as the live directory's cleanup marker records.
void pruneIncompleteClips(const mounted::Root& clips, const std::string& camera, const std::string& live,
                          const std::string& activePrefix, WallTime now);

}  // namespace vorn::recorder
