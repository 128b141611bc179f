#pragma once
// The bridge to the local media server that the recorders register their streams with:
// whether it is reachable, the WebRTC offer passed through, and the MSE WebSocket relayed
// both ways. Only these two upstream operations are ever reachable through the dashboard;
// the rest of the media server's API (its stream table holds camera logins) never is.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

// The media server's base URL from the VORN_GO2RTC_URL setting: blanks around it and every
// trailing "/" removed; "http://127.0.0.1:1984" when that leaves nothing.
std::string go2rtcAPIURL(std::string_view setting);
// The camera's stream: every character outside A-Z, a-z, 0-9, "-" and "_" replaced by "_",
// then "_main" for the profile "main" exactly and "_sub" for anything else.
std::string go2rtcStreamName(std::string_view camera, std::string_view profile);
// A TCP connection to the base URL's host and port as written opens within 250 ms (and the
// context); a URL without a host or without a port is unreachable.
bool go2rtcAvailable(const tasks::Context& ctx, const std::string& baseURL);

struct MediaBridgeLimits {
  std::chrono::milliseconds capabilitiesTest{500};
  std::chrono::milliseconds offerExchange{8000};
  std::size_t offerBytes = 256 * 1024;
  std::size_t answerBytes = 512 * 1024;
  // Connecting to the media server's MSE WebSocket and its handshake; the answer's write
  // deadline is moved past it, so a silent media server still gets the browser its 503.
  std::chrono::milliseconds relayHandshake{10000};
  // Largest WebSocket message taken from either side of the MSE relay.
  std::size_t relayMessageBytes = 16 * 1024 * 1024;
};

// GET /api/live/capabilities
http::Handler liveCapabilities(std::string baseURL, MediaBridgeLimits limits = {});
// POST /api/cameras/{camera}/webrtc?profile=
http::Handler liveWebRTCProxy(const platform::System& sys, std::string baseURL, MediaBridgeLimits limits = {});
// GET /api/cameras/{camera}/mse?profile= (WebSocket)
http::Handler liveMSEProxy(const platform::System& sys, std::string baseURL, MediaBridgeLimits limits = {});

}  // namespace vorn::backend
