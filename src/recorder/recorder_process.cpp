/*
 * Prepares one camera's settings, live directory and stream addresses, then works in passes: each
 * pass records or previews on the calling thread while a watcher thread may cancel it when the
 * window or the camera signal changes. Shutdown ends the loop without error; a pass that fails
 * with no such change ends it with one. Cleanup sits in scope guards that run in reverse order, so
 * the side previews stop before their streams are removed from the media server.
 */
#include "recorder/recorder_process.hpp"

#include <cctype>
#include <thread>
#include <utility>

#include "files/read_file.hpp"
#include "recorder/live_markers.hpp"
#include "recorder/preview.hpp"
#include "recorder/recordings_layout.hpp"
#include "recorder/runtime_dir.hpp"
#include "recorder/segment_recorder.hpp"
#include "recorder/stop_signals.hpp"
#include "recorder/stream_profiles.hpp"
#include "text/ascii.hpp"

namespace vorn::recorder {
namespace {

void waitForStop(const tasks::Context& ctx) {
  while (ctx.sleepFor(std::chrono::hours(1))) {
  }
}

// Runs `action` when the scope ends.
template <class F>
struct Deferred {
  F action;
  bool armed = true;
  // Runs on early error returns too. The actions capture by reference, so whatever they use must
  // be declared before the guard.
  ~Deferred() {
    if (armed) action();
  }
};
template <class F>
Deferred(F) -> Deferred<F>;

}  // namespace

Result<url::URL> cameraAddress(std::string_view credential) {
  // Trimming admits a credential file that ends in a newline. The error below is a fixed text and
  // repeats nothing of the address.
  auto u = url::Parse(text::Trim(credential));
  if (!u || u->scheme != "rtsp" || u->hostname().empty()) return Error("camera source must be an RTSP URL");
  return u;
}

void watchWindow(const tasks::Context& ctx, std::stop_source cancel, const RecordingPolicy& policy,
                 const CameraSignal& signal, bool active, const platform::System& sys,
                 std::chrono::milliseconds tick) {
  while (ctx.sleepFor(tick)) {
    // Window and signal count as one state: losing the signal outside the window changes nothing,
    // while losing it during a recording pass turns true into false and cancels that pass.
    bool now = policy.active(sys.now()) && !signal.lost();
    if (now != active) {
      cancel.request_stop();
      return;
    }
  }
}

void runAlternateStream(const tasks::Context& ctx, const Environment& env, const std::string& alternate,
                        const std::string& live, const LiveProfile& profile, std::chrono::milliseconds retry) {
  while (!ctx.done()) {
    (void)liveOnly(ctx, env, alternate, live, profile);
    // Without this the last image would stay in place during the retry wait and look current.
    removeMarker(live, profile.file);
    if (!ctx.sleepFor(retry)) return;
  }
}

Status runRecorder(const tasks::Context& shutdown, const platform::System& sys, const ProcessOptions& options,
                   const std::string& camera) {
  const Getenv& getenv = options.getenv;
  if (!cameraName().fullMatch(camera)) return Error("invalid camera name");
  const std::string credentials = getenv("CREDENTIALS_DIRECTORY");
  if (credentials.empty()) return Error("RTSP credential directory is unavailable");
  auto credential = files::ReadFile(credentials + "/rtsp", 64 * 1024);
  if (!credential) return Wrap("RTSP credential unavailable", credential.error());
  auto address = cameraAddress(*credential);
  if (!address) return address.error();
  // Settings are checked before the live directory is touched, so a bad value fails without
  // changing any marker.
  auto policy = loadPolicy(getenv("VORN_RECORD_WINDOW"), getenv("VORN_RETENTION_DAYS"));
  if (!policy) return policy.error();
  const std::string live = getenv("RUNTIME_DIRECTORY");
  if (live.empty()) return Error("camera live directory is unavailable");

  saveDeviceSource(live, *address);

  if (getenv("VORN_CAMERA_NOT_INSTALLED") == "1") {
    // The camera is not contacted on this path. The process clears what an earlier run may have
    // left and then idles until shutdown, instead of ending and being started again.
    if (auto w = writeMarker(live, NotInstalledMarker); !w) return w.error();
    for (std::string_view name :
         {MainPreviewFile, SubPreviewFile, RecordingMarker, StorageBlockedMarker, VideoLossMarker})
      removeMarker(live, name);
    removeLiveOutput(live, MainOutput);
    removeLiveOutput(live, GridOutput);
    waitForStop(shutdown);
    return {};
  }
  removeMarker(live, NotInstalledMarker);
  CameraSignal signal = startSignalMonitor(shutdown, *address, live, options.videoLoss);

  StreamProfiles streams = streamProfiles(*address);
  // Copies, because the widescreen setting and the swap below change them.
  LiveProfile profile = streams.profile;
  LiveProfile alternateProfile = streams.alternateProfile;
  std::optional<url::URL> alternate = streams.alternate;
  if (getenv("VORN_LIVE_WIDESCREEN") == "1") {
    profile.widescreen = true;
    alternateProfile.widescreen = true;
  }
  const std::string configured = address->string();
  std::string source = configured;

  bool registered = false;
  if (go2rtcReady(shutdown, getenv)) {
    const bool configuredMain = profile.file == MainPreviewFile;
    std::string mainCarries = configured, subCarries = configured;
    // The stream names describe content, not which address was configured. If the configured
    // address is the sub stream, "main" carries the alternate and "sub" the configured one; with
    // no alternate, both carry the configured address.
    if (alternate) (configuredMain ? subCarries : mainCarries) = alternate->string();
    // Only the main registration decides. If it fails, `source` remains the camera's own address;
    // a failed sub registration is ignored.
    if (go2rtcRegisterStream(shutdown, go2rtcStreamName(camera, "main"), mainCarries, getenv)) {
      (void)go2rtcRegisterStream(shutdown, go2rtcStreamName(camera, "sub"), subCarries, getenv);
      source = go2rtcRTSPURL(camera, "main", getenv);
      if (alternate) {
        if (auto sub = url::Parse(go2rtcRTSPURL(camera, "sub", getenv))) alternate = *sub;
        // The main re-stream carries the camera's main stream even when the sub stream
        // was configured: give each re-stream the profile of what it carries, so that
        // latest.jpg and the main view keep showing the main stream.
        if (!configuredMain) std::swap(profile, alternateProfile);
      }
      registered = true;
    }
  }
  Deferred removeStreams{[&] {
    if (registered) go2rtcRemoveStreams(camera, getenv);
  }};

  // Images of an earlier run must go before a capture starts, or they would pass for current ones.
  removeMarker(live, MainPreviewFile);
  removeMarker(live, SubPreviewFile);

  const Environment env{sys, options.timing};
  const bool direct = getenv("VORN_DIRECT_LIVE") == "1";
  StopFunction stopDirect;
  std::stop_source stopAlternate;
  std::thread alternateTask;
  // Covers every later exit, including a failed direct start, when stopDirect is still empty. The
  // join is required: destroying a joinable std::thread terminates the process.
  Deferred endPreviews{[&] {
    if (stopDirect) stopDirect();
    stopAlternate.request_stop();
    if (alternateTask.joinable()) alternateTask.join();
  }};
  if (direct) {
    auto stop = startDirectLive(shutdown, env, live, alternate, PreviewSource{source, profile}, alternateProfile,
                                options.directLive);
    if (!stop) return Wrap("start direct live preview", stop.error());
    stopDirect = std::move(*stop);
  } else if (alternate) {
    auto ctx = shutdown.withStopToken(stopAlternate.get_token());
    // The thread gets its own copies except for `options`, which belongs to the caller and
    // outlives the join in endPreviews.
    alternateTask = std::thread([ctx, env, alt = alternate->string(), live, alternateProfile, &options] {
      runAlternateStream(ctx, env, alt, live, alternateProfile, options.alternateRetry);
    });
  }

  while (true) {
    auto [pass, cancelPass] = shutdown.withCancel();
    // Sampled once per pass and handed to the watcher, so both compare against the same starting
    // state.
    const bool active = policy->active(sys.now()) && !signal.lost();
    std::thread watcher;
    // With no window and no signal monitoring, the state cannot change and no watcher is needed.
    if (policy->scheduled || signal.enabled())
      watcher = std::thread([&, pass = pass, cancelPass = cancelPass, active] {
        watchWindow(pass, cancelPass, *policy, signal, active, sys, options.windowTick);
      });
    Status result;
    if (active) {
      result = recordWithStorageGuard(pass, env, camera, source, live, policy->retention, profile, direct);
    } else {
      removeMarker(live, StorageBlockedMarker);
      result = previewWhilePaused(pass, env, source, live, direct, profile);
    }
    // Must come before request_stop, after which pass.done() would be true whatever happened. The
    // second test catches a change the watcher has not seen yet: if recording fails just after the
    // window closes but before the next tick, the loop moves on to the preview instead of
    // reporting an error.
    const bool changed = pass.done() || (policy->active(sys.now()) && !signal.lost()) != active;
    cancelPass.request_stop();
    if (watcher.joinable()) watcher.join();
    // Tested first, so the error of a capture stopped by shutdown is not reported. Below, a pass
    // that ended without error simply leads to the next one.
    if (shutdown.done()) return {};
    if (!changed && !result) return result.error();
  }
}

Status Run(const std::string& camera) {
  StopSignals signals;
  return runRecorder(signals.context(), platform::System::production(), ProcessOptions{}, camera);
}

}  // namespace vorn::recorder
