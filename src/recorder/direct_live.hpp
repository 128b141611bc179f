#pragma once
// Direct live mode: instead of decoding the camera for previews all the time, the recorder
// keeps a low-resolution HLS stream ("grid") running, starts the full-resolution one
// ("main") and the preview images only while the dashboard asks for them on the preview
// socket, and makes the images from the HLS streams rather than from the camera.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "recorder/environment.hpp"
#include "recorder/live_profile.hpp"
#include "recorder/preview_socket.hpp"
#include "tasks/context.hpp"
#include "url/url.hpp"

namespace vorn::recorder {

// Intervals of direct live; tests shorten them.
struct DirectLiveTiming {
  std::chrono::milliseconds previewIdle{15000};    // a request is live this long
  std::chrono::milliseconds requestPoll{250};      // looking for a request while idle
  std::chrono::milliseconds requestCheck{1000};    // looking at the clock while running
  std::chrono::milliseconds restartDelay{400};     // after a worker's run ends
  std::chrono::milliseconds gridRestart{2000};     // after the grid stream's ffmpeg ends
  std::chrono::milliseconds playlistFresh{12000};  // an image worker's playlist must be this new
  std::chrono::milliseconds playlistPoll{250};
  std::chrono::milliseconds socketReadDeadline{1000};
};

// A source's URL text and its preview profile.
struct PreviewSource {
  std::string url;
  LiveProfile profile;
};

// Cancels everything, waits for every worker (and its ffmpeg) and removes the socket:
// nothing is written into the live directory after it returns.
using StopFunction = std::function<void()>;

Result<StopFunction> startDirectLive(const tasks::Context& ctx, const Environment& env, const std::string& live,
                                     const std::optional<url::URL>& alternate, const PreviewSource& source,
                                     const LiveProfile& alternateProfile, const DirectLiveTiming& timing = {});

// Runs `run` while the clock holds a live request, restarting it after it ends.
void runWhileRequested(const tasks::Context& ctx, const DemandClock& clock,
                       const std::function<void(const tasks::Context&)>& run, const DirectLiveTiming& timing);
// True when `d` elapsed, false when the context ended first.
bool waitPreview(const tasks::Context& ctx, std::chrono::milliseconds d);

// The HLS output of `source` as <live>/<prefix>.m3u8 with its segments, until ffmpeg ends.
void runHLS(const tasks::Context& ctx, const Environment& env, const std::string& live, std::string_view prefix,
            const PreviewSource& source);
std::vector<std::string> hlsArgs(const std::string& live, std::string_view prefix, const PreviewSource& source);
// An image file made from <live>/<prefix>.m3u8 at 2 images a second.
std::vector<std::string> hlsImageArgs(const std::string& live, std::string_view prefix, std::string_view file,
                                      const LiveProfile& profile);

}  // namespace vorn::recorder
