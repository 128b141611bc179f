#pragma once
// The recorder's client of the local media server: it registers the camera's two streams
// there, reads the camera through the media server's re-stream, and removes the streams
// when it stops. Only the readiness check, PUT and DELETE on /api/streams and the RTSP
// re-streams are relied on.
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "tasks/context.hpp"

namespace vorn::recorder {

// The unit's environment: the value of a variable, "" when it is not set.
using Getenv = std::function<std::string(std::string_view)>;
// The process's own environment.
const Getenv& processEnvironment();

// A VORN_GO2RTC_URL value trimmed, without trailing "/"; "http://127.0.0.1:1984" when blank.
// The dashboard's media bridge reads the same setting the same way.
std::string go2rtcBaseURL(std::string_view setting);
// go2rtcBaseURL of the environment's VORN_GO2RTC_URL.
std::string go2rtcAPIURL(const Getenv& env = processEnvironment());
// VORN_GO2RTC_RTSP trimmed; "127.0.0.1:8554" when blank.
std::string go2rtcRTSPHost(const Getenv& env = processEnvironment());

// The camera name with every character other than "-", "_", digits and ASCII letters
// replaced by "_", then "_" and the role ("main" or "sub").
std::string go2rtcStreamName(std::string_view camera, std::string_view role);
std::string go2rtcRTSPURL(std::string_view camera, std::string_view role, const Getenv& env = processEnvironment());

// The API port accepts a TCP connection within 250 ms.
bool go2rtcReady(const tasks::Context& ctx, const Getenv& env = processEnvironment());
// Asks the media server to serve `src` under `name`. Only a 2xx answer registers the
// stream: an error status means the re-stream may not exist, and reading it would fail.
Status go2rtcRegisterStream(const tasks::Context& ctx, std::string_view name, std::string_view src,
                            const Getenv& env = processEnvironment());
// Removes the camera's two streams; within about 2 s, failures ignored.
void go2rtcRemoveStreams(std::string_view camera, const Getenv& env = processEnvironment());

}  // namespace vorn::recorder
