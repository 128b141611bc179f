#pragma once
// The portal overview: one summary of the appliance for the Pendrix portal (holding the
// link's API key) or the local dashboard: device identity, the link's settings with secrets
// masked, the AI add-ons, the known faces and the recent AI events. Also the table of the
// overview's, the PPE rules' and the vertical dashboards' routes.
#include <memory>
#include <vector>

#include "backend/core/route_table.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "json/value.hpp"

namespace vorn::backend {

class AddonInstaller;
class pendrixLink;
class aiStage;
struct PendrixConfig;

// The API-key check: the link is on with a key, and the key presented in X-Pendrix-Key (or,
// only when that is blank, "Bearer <key>" in Authorization, the word in any case) equals it.
// The comparison takes the same time wherever the keys differ.
bool pendrixPortalAuthorized(const http::Request& r, const PendrixConfig& config);

// The recent AI events as the overview lists them: newest first, at most 100.
json::Value portalRecentAIEvents(aiStage* stage);

// GET /api/integrations/pendrix/portal: the local dashboard or the key's holder, else 401.
http::Handler pendrixPortalOverviewHandler(pendrixLink& link, std::shared_ptr<aiStage> stage, AddonInstaller& addons);

// The overview, PPE rules, attendance, industrial and hospitality rows (appliance content).
std::vector<RouteRow> PortalDashboardRows();

}  // namespace vorn::backend
