#pragma once
// Management of a scanned ONVIF device from the appliance's own Cameras page: identity,
// stream profiles and addresses, IPv4/gateway/DNS settings, reboot and the ONVIF account's
// password. Changing actions hold the device's mark so that one change at a time reaches it.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/local_admin.hpp"
#include "backend/core/route_table.hpp"
#include "discovery/nearby.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

inline constexpr std::size_t ManageBodyLimit = 4096;
inline constexpr auto ManageDeadline = std::chrono::seconds(13);

// POST /api/cameras/devices/{id}/manage.
http::Handler cameraManagement(const platform::System& sys, discovery::NearbyCache& cache,
                               CameraMutations& mutations);

// True for a dotted IPv4 address without leading zeros that is not 0.0.0.0,
// 255.255.255.255, loopback, link-local or multicast (private addresses qualify).
bool ipv4GlobalUnicast(std::string_view text);

// The router rows of management and firmware upgrade (appliance mode only).
std::vector<RouteRow> CameraManagementRows();

}  // namespace vorn::backend
