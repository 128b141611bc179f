#pragma once
// Proving that a camera's RTSP URL delivers video before it is saved: ffmpeg opens the
// stream over TCP and decodes one video frame; a failure becomes one sentence that says
// what to check. Shared by the dashboard's stream test, smart setup and onboarding.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/route_table.hpp"
#include "errors/error.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"
#include "url/url.hpp"

namespace vorn::backend {

// ffmpeg's arguments for one probe of `source` (in its canonical text form).
std::vector<std::string> probeArguments(const url::URL& source);

// Runs the probe under `ctx` (its deadline is the caller's). "" when a frame was decoded,
// otherwise the sentence for the user.
std::string probeCameraFrame(const tasks::Context& ctx, const platform::System& sys, const url::URL& source);

// How a failed probe run ended.
struct ProbeRunError {
  enum class End {
    Exited,      // the process ran and ended: by its own exit or by a signal
    NotStarted,  // the program file could not be started
    Unknown,     // no exit information at all
  };
  End end = End::Unknown;
  int exitCode = -1;        // 1 to 255, or -1 when a signal ended it
  std::string errorOutput;  // standard error (its first and last 32 KiB)
};

// The sentence for a failed run; `contextErr` is the probe context's error when the run ended.
std::string streamFailure(const std::optional<Error>& contextErr, const ProbeRunError& run);

// "RTSP: OPTIONS 200 → DESCRIBE 401 → ..." from ffmpeg's trace output, at most 8 steps,
// or "No RTSP response was captured."
std::string rtspStatusTrace(std::string_view errorOutput);

// POST /api/cameras/test-stream.
http::Handler localCameraStream(const platform::System& sys);

// The camera check rows (stream test, connection check), appended to the router's rows.
std::vector<RouteRow> CameraProbeRows();

}  // namespace vorn::backend
