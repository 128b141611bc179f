#pragma once
// Two quick network checks for a camera that delivers no video, without ffmpeg: whether an
// RTSP server answers on an address and port, and how far a DESCRIBE of a stream URL gets.
#include <string>

#include "http/handler.hpp"
#include "tasks/context.hpp"
#include "url/url.hpp"

namespace vorn::backend {

// POST /api/cameras/connection: cameraConnection behind the exact same-origin rule.
http::Handler localCameraConnection();
// The check itself: body {"ip": ..., "port": ...}, plain-text answers.
void cameraConnection(http::ResponseWriter& w, http::Request& r);

// One sentence beginning "Direct check:". `stream` carries a host with a port; its user
// name and password, when given, answer a login challenge once.
std::string diagnoseRTSP(const tasks::Context& ctx, const url::URL& stream);

}  // namespace vorn::backend
