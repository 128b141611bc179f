#pragma once
// The two preview profiles of a camera's streams and the ffmpeg argument lists that read a
// camera and keep a preview image: every capture process of the recorder is built from them.
#include <string>
#include <string_view>
#include <vector>

namespace vorn::recorder {

struct LiveProfile {
  std::string file;        // preview image in the live directory
  std::string width;       // largest preview width in pixels, decimal text
  int fps = 0;             // preview images per second
  bool widescreen = false; // scale to 16:9 instead of the camera's display aspect ratio

  // The ffmpeg video filter of the preview.
  std::string videoFilter() const;
  bool empty() const { return file.empty(); }
};

// The main stream: single-camera view. The sub stream: camera grid.
const LiveProfile& mainProfile();
const LiveProfile& subProfile();

// "-y" ... "-i", source: RTSP over TCP, video only, 8 s socket time-out, one thread.
std::vector<std::string> cameraInputArgs(std::string_view source);
// "-map" "0:v:0" ... then <live>/<profile file>, replaced atomically with every image.
std::vector<std::string> previewOutputArgs(std::string_view live, const LiveProfile& profile);
// The whole argument list of a capture (program excluded): input, `output` unchanged, then
// the preview image.
std::vector<std::string> cameraArgs(std::string_view source, const std::vector<std::string>& output,
                                    std::string_view live, const LiveProfile& profile);

}  // namespace vorn::recorder
