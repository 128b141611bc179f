#pragma once
// The check for operations reserved to the appliance itself (its own browser on loopback),
// on top of the router's local-only guard that covers the whole loopback API.
#include "http/request.hpp"

namespace vorn::backend {

// True only when the host part of the remote address is a loopback IP address (127.0.0.0/8,
// also IPv4-mapped, or ::1) and Origin is exactly "http://" followed by Host, port included.
// A missing Origin fails. Each caller answers its own 403 text.
bool localCameraAdmin(const http::Request& r);

}  // namespace vorn::backend
