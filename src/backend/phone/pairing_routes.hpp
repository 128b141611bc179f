#pragma once
// The dashboard's pairing routes under /api/pairing: the phone QR code, the desktop code,
// the verification code, the device list and revocation. Registered only while the LAN side
// runs.
#include "backend/core/route_table.hpp"

namespace vorn::backend {

void RegisterPairingRoutes(http::Router& router, RouterState& s);

}  // namespace vorn::backend
