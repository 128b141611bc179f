#pragma once
// The unicast phases of a scan: an ONVIF capabilities post to every candidate host (ports
// 80, 2020) and an RTSP OPTIONS to ports 554, 8554 and 10554, with the recorder path check
// and channel count; and, after the merge, the vendor stream check.
#include <string>
#include <string_view>
#include <vector>

#include "discovery/camera.hpp"
#include "discovery/scan.hpp"

namespace vorn::discovery {

inline constexpr int RTSPWorkers = 64;
inline constexpr int ONVIFWorkers = 48;
inline constexpr std::array<int, 3> RTSPPorts = {554, 8554, 10554};

// The status code of an RTSP status line ("RTSP/1.0 200 OK"), or 0 when the line is not one.
// Only the status line is read here; the stream prober reads whole answers.
int rtspStatusLine(std::string_view line);

// The status of one RTSP request ("OPTIONS *", "DESCRIBE rtsp://..."), or 0 when there is
// none within 900 ms.
int rtspStatus(const tasks::Context& ctx, const IPv4& address, int port, std::string_view request);

// The host's record when `status` and `body` are an ONVIF GetCapabilities answer whose
// media address names exactly `address`; nothing otherwise.
std::optional<Camera> onvifCapabilitiesAnswer(int status, std::string_view body, const IPv4& address,
                                              std::string_view service);

std::vector<Camera> scanRTSP(const tasks::Context& ctx, const std::vector<Network>& networks);
std::vector<Camera> scanONVIFEndpoints(const tasks::Context& ctx, const std::vector<Network>& networks);

// The record of an RTSP server on one host, probing its ports; nothing when none answers.
std::optional<Camera> probeRTSPHost(const tasks::Context& ctx, const IPv4& host);

// Confirms the RTSP port of every Hikvision and EZVIZ record, one task per record.
void checkVendorStreams(const tasks::Context& ctx, std::vector<Camera>& devices);

}  // namespace vorn::discovery
