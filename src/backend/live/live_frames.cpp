/*
 * Serves a camera's current JPEG frame and its HLS playlists, init files and segments out of the
 * camera's runtime directory. For a direct-preview camera the frame handler first sends a request
 * word, then polls for the file under a time limit tied to the request's context. The video
 * handler polls only for playlists; init files and segments are opened once and must already be
 * there. Both handlers keep a reference to `sys`, which must outlive them.
 */
#include "backend/live/live_frames.hpp"

#include <sys/stat.h>

#include "backend/cameras/camera_inventory.hpp"
#include "files/unique_fd.hpp"
#include "http/file_server.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "net/net.hpp"
#include "recorder/live_directory.hpp"

namespace vorn::backend {
namespace {

// Seconds and nanoseconds are added first and then cast to the clock's own unit, which may be
// coarser than a nanosecond.
std::chrono::system_clock::time_point modTime(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

void serveOpen(http::ResponseWriter& w, http::Request& r, const OpenFile& f, std::string_view name) {
  http::ServeFile(w, r, f.fd.get(), name, modTime(f.info), f.info.st_size);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The asset name comes from the URL and is joined to a directory path, so the pattern is anchored
// at both ends and admits no slash: "grid-17.m4s" matches, "grid-17.m4s/x" does not.
const patterns::Pattern& liveAssetName() {
  static const patterns::Pattern p(R"(^(grid|main)(\.m3u8|-init\.mp4|-[0-9]{1,20}\.m4s)$)");
  return p;
}

// The outcome is dropped because callers judge success by the file that appears, not by the send.
void requestPreview(const tasks::Context& ctx, const std::string& dir, std::string_view word,
                    std::chrono::milliseconds limit) {
  if (dir.empty() || ctx.done()) return;
  (void)net::SendDatagram(dir + "/" + std::string(recorder::PreviewSocketFile), word, ctx, limit);
}

bool waitForPreview(const tasks::Context& ctx, std::chrono::milliseconds step) { return ctx.sleepFor(step); }

http::Handler liveCameraFrame(const platform::System& sys, LiveWaits waits) {
  return [&sys, waits](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    std::string camera(r.pathValue("camera"));
    bool main = r.query("view") == "main";
    std::string dir = cameraRuntime(sys, camera);
    bool direct = directPreview(dir);
    const tasks::Context& ctx = r.context();
    if (direct) requestPreview(ctx, dir, main ? recorder::MainJpegWord : recorder::GridJpegWord, waits.previewRequest);
    auto frame = openLiveFrame(sys, camera, main);
    // Without direct preview there is one look and no waiting. Otherwise one deadline covers the
    // whole loop, so the default 2200 ms leaves room for about 17 steps of 125 ms.
    if (!frame && direct) {
      tasks::Context wait = ctx.withTimeout(waits.frame);
      while (!frame && waitForPreview(wait, waits.step)) frame = openLiveFrame(sys, camera, main);
    }
    if (!frame) {
      http::NotFound(w);
      return;
    }
    w.header().set("Content-Type", "image/jpeg");
    serveOpen(w, r, *frame, recorder::MainPreviewFile);
  };
}

http::Handler liveVideoAsset(const platform::System& sys, LiveWaits waits) {
  return [&sys, waits](http::ResponseWriter& w, http::Request& r) {
    std::string camera(r.pathValue("camera"));
    std::string asset(r.pathValue("asset"));
    if (cameraRuntimeFlag(sys, camera, recorder::NotInstalledMarker) || cameraRuntimeFlag(sys, camera, recorder::VideoLossMarker)) {
      http::WriteError(w, 503, "Camera video is unavailable.");
      return;
    }
    std::string dir = cameraRuntime(sys, camera);
    // The name has to pass before it is used in a path below.
    if (!liveAssetName().matches(asset) || !directPreview(dir)) {
      http::NotFound(w);
      return;
    }
    w.header().set("Cache-Control", "no-store");
    if (endsWith(asset, ".m3u8")) {
      // With a single stream the name is switched before the wait, so the readiness test, the open
      // and the served name all refer to the grid playlist. Otherwise the main video has to be
      // requested before waiting for it.
      if (asset == recorder::MainPlaylistFile) {
        // One stream only: the grid playlist is the main view.
        if (entryExists(dir + "/" + std::string(recorder::SingleStreamMarker))) asset = recorder::GridPlaylistFile;
        else requestPreview(r.context(), dir, recorder::MainVideoWord, waits.previewRequest);
      }
      // The playlist is tested before the first sleep, so one that is ready is served without
      // delay.
      tasks::Context wait = r.context().withTimeout(waits.playlist);
      while (!livePlaylistReady(sys, dir, asset)) {
        if (!waitForPreview(wait, waits.step)) {
          http::WriteError(w, 503, "Live video is starting.");
          return;
        }
      }
      w.header().set("Content-Type", "application/vnd.apple.mpegurl");
    } else {
      // Past the pattern and the playlist branch only ".mp4" and ".m4s" remain.
      w.header().set("Content-Type", endsWith(asset, ".mp4") ? "video/mp4" : "video/iso.segment");
    }
    auto f = openRegular(dir + "/" + asset);
    // An empty file is answered like a missing one.
    if (!f || f->info.st_size <= 0) {
      http::NotFound(w);
      return;
    }
    serveOpen(w, r, *f, asset);
  };
}

}  // namespace vorn::backend
