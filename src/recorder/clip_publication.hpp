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
#include "recorder/clip_check.hpp"
#include "recorder/recordings_layout.hpp"

namespace vorn::recorder {

// Only a segment that plays is published (torn fragments cut off first); any other is
// refused with an UnplayableSegment error naming why. The check is handed back.
extern const ErrorKind UnplayableSegment;
Result<ClipCheck> publishClip(const mounted::Root& clips, int directory, const std::string& partial,
                              const std::string& clip);

// Partial files whose names begin with `prefix` (every one for "capture-") that no segment
// list will name any more: each that plays is published under the clip name of its capture
// and sequence, dated by `leftSegmentStart`; each that does not (empty, never finished) is
// removed. Stops at the first failure of the volume.
Status recoverPartials(const mounted::Root& clips, int directory, const std::string& camera, const std::string& prefix);

// A left segment began when its file was made. Where the file system keeps no birth time,
// its last change less its playable seconds stands in; after a power cut that is late by
// whatever the cut lost.
WallTime leftSegmentStart(std::optional<WallTime> born, WallTime changed, double seconds);

// One CSV record (RFC 4180 quoting, as the segment list writes it); an error for a record
// that is not well formed or has other than `fields` fields.
Result<std::vector<std::string>> parseSegmentRecord(std::string_view line, size_t fields = 3);

// end - start when both are numbers 0 < end - start < 86400 apart.
std::optional<double> segmentLength(std::string_view start, std::string_view end);
// The clip's start: `now` less the segment's listed length when both times are numbers
// 0 < end - start < 86400 apart, else `now`.
WallTime segmentStart(WallTime now, std::string_view start, std::string_view end);

// Removes stale partial files (older than 24 h, sparing `activePrefix`) at most once an hour,
// as the live directory's cleanup marker records.
void pruneIncompleteClips(const mounted::Root& clips, const std::string& camera, const std::string& live,
                          const std::string& activePrefix, WallTime now);

}  // namespace vorn::recorder
