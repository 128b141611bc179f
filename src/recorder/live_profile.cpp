/*
 * Assembles the ffmpeg argument list of a capture as separate strings. A profile supplies the
 * filter text and image name for the preview output, and cameraArgs joins input, caller's output
 * and preview in that order, because ffmpeg applies options to the next file named.
 */
#include "recorder/live_profile.hpp"

#include <fmt/format.h>

#include "recorder/live_directory.hpp"

namespace vorn::recorder {

std::string LiveProfile::videoFilter() const {
  const char* ratio = widescreen ? "16/9" : "dar";
  // The quotes keep the commas inside min() and max() from ending the filter. Halving, truncating
  // and doubling gives even sizes, and max(2,...) prevents zero. With width 1280 and 16/9, a
  // 480-line input gives 853.3, so 852 wide, then 479.25, so 478 high: small pictures are not
  // enlarged.
  return fmt::format("fps={},scale='max(2,trunc(min(ih*({}),{})/2)*2)':'max(2,trunc(ow/({})/2)*2)',setsar=1",
                     fps, ratio, width, ratio);
}

const LiveProfile& mainProfile() {
  static const LiveProfile p{std::string(MainPreviewFile), "1280", 10, true};
  return p;
}

const LiveProfile& subProfile() {
  static const LiveProfile p{std::string(SubPreviewFile), "480", 8, true};
  return p;
}

std::vector<std::string> cameraInputArgs(std::string_view source) {
  return {"-y",      "-nostdin", "-hide_banner", "-loglevel", "error",   "-filter_threads",
          "1",       "-rtsp_transport", "tcp",  "-allowed_media_types", "video", "-timeout",
          "8000000", "-threads", "1",           "-f",        "rtsp",    "-i",
          std::string(source)};
}

std::vector<std::string> previewOutputArgs(std::string_view live, const LiveProfile& profile) {
  std::string target(live);
  target += "/";
  target += profile.file;
  return {"-map", "0:v:0",   "-an",     "-vf",     profile.videoFilter(), "-c:v",      "mjpeg",
          "-q:v", "6",       "-threads", "1",      "-f",                  "image2",    "-update",
          "1",    "-atomic_writing", "1", target};
}

std::vector<std::string> cameraArgs(std::string_view source, const std::vector<std::string>& output,
                                    std::string_view live, const LiveProfile& profile) {
  auto args = cameraInputArgs(source);
  // An empty `output` leaves the preview as the only output; otherwise both share one camera
  // connection.
  args.insert(args.end(), output.begin(), output.end());
  auto preview = previewOutputArgs(live, profile);
  args.insert(args.end(), preview.begin(), preview.end());
  return args;
}

}  // namespace vorn::recorder
