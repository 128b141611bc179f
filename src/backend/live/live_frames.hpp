#pragma once
// Live pictures for the browser: single JPEG frames and the live HLS of direct-video
// cameras. A direct-video recorder makes these only on demand, so the handlers ask through
// the camera's preview socket and then look again every 125 ms until a fresh file appears
// or their time runs out. A client that leaves ends every wait at once.
#include <chrono>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "patterns/pattern.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

// "^(grid|main)(\.m3u8|-init\.mp4|-[0-9]{1,20}\.m4s)$": the only names served from a
// runtime directory by the video route.
const patterns::Pattern& liveAssetName();

// How long the handlers wait; tests shorten them.
struct LiveWaits {
  std::chrono::milliseconds step{125};           // one look at the directory
  std::chrono::milliseconds frame{2200};         // longest wait for a fresh frame
  std::chrono::milliseconds playlist{6000};      // longest wait for a ready playlist
  std::chrono::milliseconds previewRequest{100}; // connect limit and write deadline of a request
};

// Sends `word` as one datagram to the directory's preview.sock within 100 ms (and the
// context). A missing socket, a refused connection or a failed write are all ignored.
void requestPreview(const tasks::Context& ctx, const std::string& dir, std::string_view word,
                    std::chrono::milliseconds limit = LiveWaits{}.previewRequest);
// Waits one step; false when the context ended first.
bool waitForPreview(const tasks::Context& ctx, std::chrono::milliseconds step = LiveWaits{}.step);

// GET /api/cameras/{camera}/frame?view=main|grid
http::Handler liveCameraFrame(const platform::System& sys, LiveWaits waits = {});
// GET /api/cameras/{camera}/video/{asset}
http::Handler liveVideoAsset(const platform::System& sys, LiveWaits waits = {});

}  // namespace vorn::backend
