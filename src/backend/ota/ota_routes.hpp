#pragma once
// The over-the-air routes of the content set: the status, the manual check (ADMIN only,
// audited) and the event stream that warns open dashboards of a reboot.
#include <memory>
#include <vector>

#include "backend/core/route_table.hpp"
#include "backend/users/rbac.hpp"
#include "http/handler.hpp"

namespace vorn::backend {

class OTAUpdater;

// GET /api/ota/status.
http::Handler otaStatusHandler(std::shared_ptr<OTAUpdater> updater);
// POST /api/ota/check: one cycle on the request's context; 502 when it failed.
http::Handler otaCheckNowHandler(std::shared_ptr<OTAUpdater> updater, Accounts accounts);
// GET /api/ota/events.
http::Handler otaEventsHandler(std::shared_ptr<OTAUpdater> updater);

// Appliance mode only; without an updater the routes answer 503.
std::vector<RouteRow> OTARows();

}  // namespace vorn::backend
