#pragma once
// What smart setup and device onboarding share about a scanned device: the RTSP paths its
// maker is known to use, the camera name a channel gets, the stream address with the login
// in it, and whether a camera of that name exists already.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/camera.hpp"
#include "http/router.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"
#include "url/url.hpp"

namespace vorn::backend {

class CameraApprovals;

// One stream probe; the ONVIF profiles tried per device; how long a running job's entry answers polls.
inline constexpr std::chrono::seconds StreamProbeLimit{7};
inline constexpr std::size_t OnvifProfilesTried = 3;
inline constexpr std::chrono::seconds OnboardingRunningLife{600};

// The vendor's RTSP paths (with their queries) for `channel`, main streams first; empty for
// a vendor without known paths.
std::vector<std::string> knownCameraStreams(int channel, const discovery::Camera& device);

// Kind "dvr" or "nvr".
bool deviceIsRecorder(const discovery::Camera& device);

// Dotted IPv4 in 10/8, 172.16/12 or 192.168/16.
bool privateIPv4(std::string_view address);

// "camera-" and the address with "-" for "."; a recorder's channel adds "-ch" and its number.
std::string deviceCameraName(const discovery::Camera& device, int channel);

// The device's RTSP port, 554 when it reported none.
int deviceRTSPPort(const discovery::Camera& device);

// The port of the device's own web server: the one its scan reported for its web page at its
// own address (SADP's HttpPort, DHIP's httpPort), else 80. Never the SADP command port.
int deviceHTTPPort(const discovery::Camera& device);

// rtsp://username:password@address:port followed by `pathAndQuery`.
url::URL deviceStreamURL(const discovery::Camera& device, std::string_view pathAndQuery, const std::string& username,
                         const std::string& password);

// True when the recorder unit of camera `name` is enabled ("systemctl is-enabled", 2 s at most).
bool recorderUnitEnabled(const tasks::Context& ctx, const platform::System& sys, const std::string& name);

// The phone's "Connect device" routes on its management router: POST /cameras/onboard and
// POST /cameras/onboard/result, served by `approvals` (the phone's own session set).
void phoneOnboardingRoutes(http::Router& router, std::shared_ptr<CameraApprovals> approvals);

}  // namespace vorn::backend
