#pragma once
// Clips a browser cannot decode, played as an HLS video-on-demand playlist of 6-second parts
// transcoded on demand into baseline H.264 (one encoder in the process, 12 parts cached),
// and one small JPEG per clip for the thumbnail view (two grabs at a time).
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "http/handler.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"
#include "tasks/slots.hpp"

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

// The dashboard's one encoder and two thumbnail grabs, and the last 12 parts encoded.
class PlaybackCache {
 public:
  tasks::Slots encoder{1};
  tasks::Slots grabs{2};

  std::shared_ptr<const std::string> find(const std::string& key);
  // Keeps the part, dropping the oldest beyond 12.
  void store(const std::string& key, std::shared_ptr<const std::string> part);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> parts_;
  std::deque<std::string> keys_;  // insertion order
};

http::Handler recordingThumbnail(const platform::System& sys, std::shared_ptr<PlaybackCache> cache);
http::Handler compatibleRecording(const platform::System& sys, std::shared_ptr<PlaybackCache> cache);

}  // namespace vorn::backend
