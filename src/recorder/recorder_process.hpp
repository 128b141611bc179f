#pragma once
// The `record-camera` process: one per configured camera, started by its systemd unit. It
// records the camera into clips while the recording policy allows it, keeps a preview
// running at all times, and keeps the camera's live directory current, until SIGTERM or
// SIGINT (no error) or a failure of the stream (an error, so the unit starts it again).
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "errors/error.hpp"
#include "platform/system.hpp"
#include "recorder/direct_live.hpp"
#include "recorder/environment.hpp"
#include "recorder/media_server.hpp"
#include "recorder/recording_policy.hpp"
#include "recorder/video_loss.hpp"
#include "tasks/context.hpp"
#include "url/url.hpp"

namespace vorn::recorder {

// What the process takes from outside beside its camera name; tests shorten the intervals.
struct ProcessOptions {
  Getenv getenv = processEnvironment();
  Timing timing{};
  VideoLossTiming videoLoss{};
  DirectLiveTiming directLive{};
  std::chrono::milliseconds windowTick{1000};       // watchWindow's ticker
  std::chrono::milliseconds alternateRetry{20000};  // after the alternate preview ends
};

// The sub-command body: the process's own environment and signals, the real machine.
Status Run(const std::string& camera);
// The same under `shutdown` instead of the signals.
Status runRecorder(const tasks::Context& shutdown, const platform::System& sys, const ProcessOptions& options,
                   const std::string& camera);

// The camera address from the credential file's content: an rtsp URL with a host.
Result<url::URL> cameraAddress(std::string_view credential);

// Cancels the pass once (the window admits now, and the input is not lost) differs from
// `active`; ends without cancelling when the pass ends first.
void watchWindow(const tasks::Context& ctx, std::stop_source cancel, const RecordingPolicy& policy,
                 const CameraSignal& signal, bool active, const platform::System& sys,
                 std::chrono::milliseconds tick = std::chrono::seconds(1));

// The preview of the camera's other stream, restarted `retry` after each end.
void runAlternateStream(const tasks::Context& ctx, const Environment& env, const std::string& alternate,
                        const std::string& live, const LiveProfile& profile,
                        std::chrono::milliseconds retry = std::chrono::seconds(20));

}  // namespace vorn::recorder
