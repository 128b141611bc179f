#pragma once
// Clips a browser cannot decode, played as an HLS video-on-demand playlist of 6-second parts
// transcoded on demand into baseline H.264 (one encoder in the process, 12 parts cached),
// and one small JPEG per clip for the thumbnail view (two grabs at a time).
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "http/handler.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

inline constexpr int MaxPlaybackPart = 14399;  // parts of a clip of up to one day
inline constexpr std::size_t MaxPlaybackPartBytes = 2 << 20;

// One MJPEG frame of the open clip at `offset` seconds through `filter` (12 s limit).
Result<std::string> recordingImage(const tasks::Context& ctx, const platform::System& sys, int clip,
                                   std::string_view filter, double offset);
// The clip's length from ffprobe's format.duration (4 s limit).
Result<double> recordingDuration(const tasks::Context& ctx, const platform::System& sys, int clip);
// Reads ffprobe's JSON answer: format.duration as a number.
Result<double> parseProbeDuration(std::string_view json);
// Part `n` as MPEG-TS, seconds 6n to 6n+6 (30 s limit, at most 2 MiB).
Result<std::string> encodePlaybackPart(const tasks::Context& ctx, const platform::System& sys, int clip, int n);

// The part number of a canonical "<n>.ts" name with n up to MaxPlaybackPart.
std::optional<int> playbackPartNumber(std::string_view asset);
// The VOD playlist of a clip of `seconds` (above 0, at most 86400).
std::string playbackPlaylist(double seconds);

http::Handler recordingThumbnail(const platform::System& sys);
http::Handler compatibleRecording(const platform::System& sys);

namespace detail {
// How many parts the process-wide cache holds now (tests).
std::size_t cachedPlaybackParts();
void clearPlaybackCacheForTesting();
}  // namespace detail

}  // namespace vorn::backend
